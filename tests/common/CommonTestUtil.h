// What the common library's tests share: a temporary tree with a settings file in it (the
// library is pointed at it through VANTO_SETTINGS and re-reads it on every change), and a
// capture of the log's lines through a sink.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vanto/LumoFunction.h>

#include "ScopedEnv.h"
#include "common/Settings.h"

namespace vanto::commontest {

inline std::string Utf8(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// A fresh directory; removed with everything in it by the destructor.
class CTempTree {
  public:
    CTempTree() {
        const char* pszTmp = ::getenv("TMPDIR");
        std::string strTemplate =
            std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/vanto-common-XXXXXX";
        if (::mkdtemp(strTemplate.data())) m_strPath = strTemplate;
    }
    ~CTempTree() {
        std::error_code ec;
        // A test may have made a part read-only; give the owner back its rights first.
        for (auto it = std::filesystem::recursive_directory_iterator(m_strPath, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        std::filesystem::permissions(m_strPath, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_strPath, ec);
    }
    CTempTree(const CTempTree&) = delete;
    CTempTree& operator=(const CTempTree&) = delete;

    const std::string& Path() const { return m_strPath; }
    std::string File(const std::string& strName) const { return m_strPath + "/" + strName; }

  private:
    std::string m_strPath;
};

// Returns once a change made to the settings file (or the log file's place) before the call
// is seen by the next read of this process: past the interval at which they are looked at.
inline void WaitPastFileRecheck() {
    std::this_thread::sleep_for(vanto::common::kFileRecheckInterval + std::chrono::milliseconds(1));
}

// Writes a whole file by rename, as an editor or installer would: a new inode every time.
inline void WriteByRename(const std::string& strPath, const std::string& strText) {
    const std::string strTemp = strPath + ".new";
    {
        std::ofstream out(strTemp, std::ios::binary | std::ios::trunc);
        out << strText;
    }
    ASSERT_EQ(0, ::rename(strTemp.c_str(), strPath.c_str())) << strPath;
}

inline std::string ReadFile(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using CEnvVar = vanto::test::CScopedEnv;

// A settings file in its own tree, with the log kept in the tree too, so no test writes to
// the user's real places: VANTO_SETTINGS points at the file, and the XDG state and data
// places (where the log and data go when the file names none) into the tree.
class CSettingsFile {
  public:
    CSettingsFile()
        : m_settings("VANTO_SETTINGS", Path().c_str()),
          m_state("XDG_STATE_HOME", m_tree.File("state").c_str()),
          m_data("XDG_DATA_HOME", m_tree.File("xdg-data").c_str()) {
        Write("");
    }

    // strMembers: JSON members without braces (may be empty); "LogFile" is added unless the
    // text names one itself.
    void Write(const std::string& strMembers) {
        std::string strText = "{";
        if (strMembers.find("\"LogFile\"") == std::string::npos)
            strText += "\"LogFile\": \"" + LogPath() + "\"" + (strMembers.empty() ? "" : ",");
        strText += strMembers + "}";
        WriteRaw(strText);
    }
    // Returns once the process reads the new file.
    void WriteRaw(const std::string& strText) {
        WriteByRename(Path(), strText);
        WaitPastFileRecheck();
    }

    std::string Path() const { return m_tree.File("settings.json"); }
    std::string LogPath() const { return m_tree.File("vanto.log"); }
    const CTempTree& Tree() const { return m_tree; }

  private:
    CTempTree m_tree;
    CEnvVar m_settings;
    CEnvVar m_state;
    CEnvVar m_data;
};

// The log lines written while it lives, the text alone.
class CLogLines {
  public:
    CLogLines() {
        m_nId = LumoFunction::AddLogSink([this](std::u16string_view strLine) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_arrLines.emplace_back(strLine);
        });
    }
    ~CLogLines() { LumoFunction::RemoveLogSink(m_nId); }
    CLogLines(const CLogLines&) = delete;
    CLogLines& operator=(const CLogLines&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& s : m_arrLines) out.push_back(Utf8(s));
        return out;
    }
    std::vector<std::u16string> Raw() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_arrLines;
    }
    // How many lines hold strPart.
    int Count(const std::string& strPart) const {
        int n = 0;
        for (const auto& s : Lines()) n += s.find(strPart) != std::string::npos;
        return n;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::u16string> m_arrLines;
    int m_nId = 0;
};

}  // namespace vanto::commontest
