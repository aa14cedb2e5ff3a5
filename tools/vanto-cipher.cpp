// vanto-cipher encode|decode: enciphers or deciphers standard input with the service key.
//
// The key comes only from the settings file ("ServiceKey"): never from the command line or
// the environment, where other users and shell histories could see it.
//
// Exit codes: 0 done; 1 the input could not be deciphered (or is too large); 2 usage, or a
// settings file that is bad or has no usable key.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <vanto/LumoFunction.h>

#include "SettingsCheck.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Far above any answer or cache file, and inside the cipher calls' int lengths.
constexpr std::size_t kMaxInput = 64u << 20;

constexpr char kUsage[] =
    "Usage: vanto-cipher encode|decode\n"
    "Enciphers or deciphers standard input with the service key, in the service's cipher text\n"
    "form.\n"
    "\n"
    "Commands:\n"
    "  encode     enciphers standard input; writes the cipher text (no line end) to standard\n"
    "             output\n"
    "  decode     deciphers standard input (one trailing line end is ignored) to standard output\n"
    "\n"
    "Options:\n"
    "  -h, --help  this text\n"
    "  --version   the program's version\n"
    "\n"
    "The service key is the \"ServiceKey\" setting (16 ASCII characters) of the settings file:\n"
    "$VANTO_SETTINGS, else $XDG_CONFIG_HOME/vanto/settings.json, else\n"
    "~/.config/vanto/settings.json.\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  the input can't be deciphered\n"
    "  2  usage or settings error\n";

bool ReadAll(int fd, std::string& strOut) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (strOut.size() + static_cast<std::size_t>(n) > kMaxInput) return false;
        strOut.append(buf, static_cast<std::size_t>(n));
    }
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int Fail(int nCode, const std::string& strMessage) {
    std::fprintf(stderr, "vanto-cipher: %s\n", strMessage.c_str());
    return nCode;
}

// The key's 16 bytes, or an exit code with the reason printed. The settings file is judged and
// worded as vanto-host judges it.
int LoadKey(std::string& strKey) {
    std::string strError;
    if (!vanto::hostapp::CheckSettingsPresent("VANTO_SETTINGS", &strError))
        return Fail(kExitUsage, strError);
    const std::string strPath = LumoFunction::SettingsFilePath();
    std::u16string strValue;
    if (!LumoFunction::GetVantoSetting(u"ServiceKey", strValue))
        return Fail(kExitUsage,
                    strPath + ": no ServiceKey: set \"ServiceKey\" (16 ASCII characters)");
    // The settings check has made sure it is 16 ASCII characters.
    strKey.assign(strValue.begin(), strValue.end());
    if (strKey.size() != 16)
        return Fail(kExitUsage, strPath + ": the \"ServiceKey\" is not 16 ASCII characters");
    return kExitOk;
}

int Run(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("vanto-cipher %s\n", VANTO_VERSION);
        return kExitOk;
    }
    if (argc != 2 || (std::strcmp(argv[1], "encode") != 0 && std::strcmp(argv[1], "decode") != 0)) {
        // Never echoes a further argument: it may be a key someone tried to pass.
        const std::string strWhat =
            argc < 2   ? std::string("no command given")
            : argc > 2 ? std::string(
                             "one command and nothing after it (the key comes from the "
                             "settings file only)")
                       : "unknown command \"" + std::string(argv[1]) + "\"";
        std::fprintf(stderr, "vanto-cipher: %s (see vanto-cipher --help)\n", strWhat.c_str());
        return kExitUsage;
    }
    const bool bEncode = std::strcmp(argv[1], "encode") == 0;

    std::string strKey;
    if (const int nCode = LoadKey(strKey); nCode != kExitOk) return nCode;
    const auto* pKey = reinterpret_cast<const unsigned char*>(strKey.data());

    std::string strInput;
    if (!ReadAll(STDIN_FILENO, strInput))
        return Fail(kExitFailed, "cannot read standard input (or it is larger than 64 MiB)");

    std::string strOutput;
    if (bEncode) {
        if (!LumoFunction::BlowFishEncode(strOutput,
                                          reinterpret_cast<const unsigned char*>(strInput.data()),
                                          static_cast<int>(strInput.size()), pKey, 16))
            return Fail(kExitFailed, "enciphering failed");
    } else {
        // A text pasted or saved by an editor usually ends in a line end; it is no cipher text.
        if (!strInput.empty() && strInput.back() == '\n') strInput.pop_back();
        if (!strInput.empty() && strInput.back() == '\r') strInput.pop_back();
        if (!LumoFunction::BlowFishDecode(strOutput, strInput.data(),
                                          static_cast<int>(strInput.size()), pKey, 16))
            return Fail(
                kExitFailed,
                "the input is not a cipher text of this service key (malformed, or another key)");
    }
    if (!WriteAll(STDOUT_FILENO, strOutput))
        return Fail(kExitFailed, "cannot write standard output");
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (...) {
        return Fail(kExitFailed, "out of memory");
    }
}
