// Locales for tests of 8-bit text: a thread put under a locale for a scope, and a locale of a
// code set the machine may not have generated, compiled for the test into a temporary
// LOCPATH (glibc's localedef and the charmaps of Debian's "locales" package).
//
// glibc keeps the LOCPATH list of a loaded locale for the life of the process, as it keeps
// the locale; a test that loads one suppresses that one leak in its own main file:
//   extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }
#pragma once

#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <system_error>

namespace vanto::test {

// Puts the calling thread under a locale until destroyed. Valid() false when the machine
// has no such locale.
class CThreadLocale {
  public:
    explicit CThreadLocale(const char* pszName)
        : m_loc(::newlocale(LC_ALL_MASK, pszName, nullptr)) {
        if (m_loc) m_old = ::uselocale(m_loc);
    }
    ~CThreadLocale() {
        if (!m_loc) return;
        ::uselocale(m_old);
        ::freelocale(m_loc);
    }
    CThreadLocale(const CThreadLocale&) = delete;
    CThreadLocale& operator=(const CThreadLocale&) = delete;
    bool Valid() const { return m_loc != nullptr; }

  private:
    locale_t m_loc;
    locale_t m_old = nullptr;
};

// The calling thread under a locale of the code set: one of the machine's names first, else
// one compiled from the input locale and the charmap. Valid() false when neither works.
class CCodeSetLocale {
  public:
    CCodeSetLocale(std::initializer_list<const char*> names, const char* pszInput,
                   const char* pszCharmap) {
        for (const char* pszName : names) {
            m_pLocale = std::make_unique<CThreadLocale>(pszName);
            if (m_pLocale->Valid()) return;
        }
        m_pLocale.reset();
        const std::string strCharmap =
            std::string("/usr/share/i18n/charmaps/") + pszCharmap + ".gz";
        if (::access(strCharmap.c_str(), R_OK) != 0) return;
        std::string strTemplate =
            (std::filesystem::temp_directory_path() / "vanto-locale-XXXXXX").string();
        if (!::mkdtemp(strTemplate.data())) return;
        m_strDir = strTemplate;
        const std::string strName = std::string(pszInput) + "." + pszCharmap;
        const std::string strCommand = std::string("localedef -i ") + pszInput + " -f " +
                                       pszCharmap + " " + m_strDir + "/" + strName +
                                       " >/dev/null 2>&1";
        // localedef may warn and still write the locale (exit 1): the load below decides.
        (void)std::system(strCommand.c_str());
        ::setenv("LOCPATH", m_strDir.c_str(), 1);
        m_pLocale = std::make_unique<CThreadLocale>(strName.c_str());
        ::unsetenv("LOCPATH");  // the locale is loaded; nothing else should look there
        if (!m_pLocale->Valid()) m_pLocale.reset();
    }
    ~CCodeSetLocale() {
        m_pLocale.reset();
        std::error_code ec;
        if (!m_strDir.empty()) std::filesystem::remove_all(m_strDir, ec);
    }
    CCodeSetLocale(const CCodeSetLocale&) = delete;
    CCodeSetLocale& operator=(const CCodeSetLocale&) = delete;
    bool Valid() const { return m_pLocale != nullptr; }

  private:
    std::string m_strDir;
    std::unique_ptr<CThreadLocale> m_pLocale;
};

}  // namespace vanto::test
