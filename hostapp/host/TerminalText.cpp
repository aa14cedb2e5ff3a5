#include "TerminalText.h"

#include <cstdio>

namespace vanto::hostapp {

namespace {

bool NeedsEscape(unsigned long nCode) {
    return nCode < 0x20 || nCode == 0x7F || (nCode >= 0x80 && nCode <= 0x9F) || nCode == 0x2028 ||
           nCode == 0x2029 || (nCode >= 0x202A && nCode <= 0x202E) ||
           (nCode >= 0x2066 && nCode <= 0x2069) || nCode == 0x200E || nCode == 0x200F ||
           nCode == 0x061C;
}

}  // namespace

std::size_t DecodeUtf8(std::string_view strText, std::size_t i, unsigned long* pCode) {
    const unsigned char c = static_cast<unsigned char>(strText[i]);
    const std::size_t nLen = c < 0x80         ? 1
                             : (c >> 5) == 6  ? 2
                             : (c >> 4) == 14 ? 3
                             : (c >> 3) == 30 ? 4
                                              : 0;
    if (nLen == 0 || i + nLen > strText.size()) return 0;
    unsigned long nCode = nLen == 1   ? c
                          : nLen == 2 ? (c & 0x1F)
                          : nLen == 3 ? (c & 0x0F)
                                      : (c & 0x07);
    for (std::size_t k = 1; k < nLen; ++k) {
        const unsigned char cc = static_cast<unsigned char>(strText[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        nCode = (nCode << 6) | (cc & 0x3F);
    }
    if ((nLen == 2 && nCode < 0x80) || (nLen == 3 && nCode < 0x800) ||
        (nLen == 4 && (nCode < 0x10000 || nCode > 0x10FFFF)) ||
        (nCode >= 0xD800 && nCode <= 0xDFFF))
        return 0;
    *pCode = nCode;
    return nLen;
}

std::string EscapeForTerminal(std::string_view strText) {
    std::string strOut;
    strOut.reserve(strText.size());
    char szEscape[16];
    std::size_t i = 0;
    while (i < strText.size()) {
        unsigned long nCode = 0;
        const std::size_t nLen = DecodeUtf8(strText, i, &nCode);
        if (nLen == 0) {
            std::snprintf(szEscape, sizeof szEscape, "\\x%02x",
                          static_cast<unsigned>(static_cast<unsigned char>(strText[i])));
            strOut += szEscape;
            ++i;
            continue;
        }
        if (!NeedsEscape(nCode)) {
            strOut.append(strText.substr(i, nLen));
        } else if (nCode == '\n') {
            strOut += "\\n";
        } else if (nCode == '\r') {
            strOut += "\\r";
        } else if (nCode == '\t') {
            strOut += "\\t";
        } else if (nCode == 0x1B) {
            strOut += "\\e";
        } else if (nCode < 0x80) {
            std::snprintf(szEscape, sizeof szEscape, "\\x%02lx", nCode);
            strOut += szEscape;
        } else {
            std::snprintf(szEscape, sizeof szEscape, "\\u%04x", static_cast<unsigned>(nCode));
            strOut += szEscape;
        }
        i += nLen;
    }
    return strOut;
}

std::string EscapeForJsonRecord(std::string_view strJson) {
    std::string strOut;
    strOut.reserve(strJson.size());
    char szEscape[16];
    std::size_t i = 0;
    while (i < strJson.size()) {
        unsigned long nCode = 0;
        const std::size_t nLen = DecodeUtf8(strJson, i, &nCode);
        if (nLen == 0) {
            strOut += "\\ufffd";
            ++i;
            continue;
        }
        if (NeedsEscape(nCode)) {
            std::snprintf(szEscape, sizeof szEscape, "\\u%04x", static_cast<unsigned>(nCode));
            strOut += szEscape;
        } else {
            strOut.append(strJson.substr(i, nLen));
        }
        i += nLen;
    }
    return strOut;
}

}  // namespace vanto::hostapp
