// The cipher text form: the block cipher against published known answers, the CBC chaining
// and padding against the block cipher, round trips through the exported calls, and every
// kind of malformed text.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <vanto/LumoFunction.h>

#include "CipherText.h"
#include "CommonTestUtil.h"

namespace {

using vanto::common::CBlowfish;

constexpr char kKey[] = "VantoTestKey0001";
const auto* const kKeyBytes = reinterpret_cast<const unsigned char*>(kKey);

std::string FromHex(const std::string& strHex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < strHex.size(); i += 2)
        out += static_cast<char>(std::stoi(strHex.substr(i, 2), nullptr, 16));
    return out;
}

std::string ToHex(const std::string& strBytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : strBytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string EncryptBlock(const CBlowfish& cipher, const std::string& strBlock) {
    std::string out(8, '\0');
    cipher.EncryptBlock(reinterpret_cast<const uint8_t*>(strBlock.data()),
                        reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

std::string Encode(const std::string& strPlain) {
    std::string strOut;
    EXPECT_NE(0, LumoFunction::BlowFishEncode(
                     strOut, reinterpret_cast<const unsigned char*>(strPlain.data()),
                     static_cast<int>(strPlain.size()), kKeyBytes, 16));
    return strOut;
}

// Decodes from a buffer of exactly the text's length, with nothing after it, so reading past
// the given length is caught by the address sanitizer.
int Decode(const std::string& strText, std::string& strOut, const unsigned char* pKey = kKeyBytes,
           int nKeyLen = 16) {
    std::unique_ptr<char[]> pTight(new char[strText.size()]);
    std::copy(strText.begin(), strText.end(), pTight.get());
    return LumoFunction::BlowFishDecode(strOut, strText.empty() ? nullptr : pTight.get(),
                                        static_cast<int>(strText.size()), pKey, nKeyLen);
}

class CipherTest : public ::testing::Test {
  protected:
    // Keeps the log inside a temporary tree; optional so a child process can clean it up
    // before it exits.
    std::optional<vanto::commontest::CSettingsFile> m_settings{std::in_place};
};

// Eric Young's Blowfish test vectors: ECB with 8-byte keys, and the 16-byte prefix of the
// variable-key-length set.
struct tagKnownAnswer {
    const char* pszKey;
    const char* pszPlain;
    const char* pszCipher;
};

constexpr tagKnownAnswer kKnownAnswers[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F", "FEDCBA9876543210", "93142887EE3BE15C"},
};

TEST(BlowfishBlockTest, PublishedKnownAnswers) {
    for (const auto& kat : kKnownAnswers) {
        SCOPED_TRACE(std::string("key ") + kat.pszKey + " plain " + kat.pszPlain);
        const std::string strKey = FromHex(kat.pszKey);
        const CBlowfish cipher(reinterpret_cast<const unsigned char*>(strKey.data()),
                               strKey.size());
        ASSERT_TRUE(cipher.IsValid());
        const std::string strCipher = EncryptBlock(cipher, FromHex(kat.pszPlain));
        EXPECT_EQ(kat.pszCipher, ToHex(strCipher));
        std::string strBack(8, '\0');
        cipher.DecryptBlock(reinterpret_cast<const uint8_t*>(strCipher.data()),
                            reinterpret_cast<uint8_t*>(strBack.data()));
        EXPECT_EQ(kat.pszPlain, ToHex(strBack));
    }
}

// IV || E(IV ^ P1) || E(C1 ^ P2) ..., the last block padded with its pad length, computed
// block by block independently of the library's chaining loop.
TEST(CipherTextFormTest, ChainsBlocksAndPadsAsCbcWithPkcs5) {
    const CBlowfish cipher(kKeyBytes, 16);
    const std::string strIv = FromHex("0011223344556677");
    for (const std::string& strPlain :
         {std::string(""), std::string("abc"), std::string("12345678"),
          std::string("{\"im\":[\"127.0.0.1\"]}")}) {
        SCOPED_TRACE("plain of " + std::to_string(strPlain.size()) + " bytes");
        const std::size_t nPad = 8 - strPlain.size() % 8;
        const std::string strPadded = strPlain + std::string(nPad, static_cast<char>(nPad));
        std::string strExpected = strIv;
        std::string strPrev = strIv;
        for (std::size_t nOff = 0; nOff < strPadded.size(); nOff += 8) {
            std::string strBlock = strPadded.substr(nOff, 8);
            for (int k = 0; k < 8; ++k) strBlock[k] ^= strPrev[k];
            strPrev = EncryptBlock(cipher, strBlock);
            strExpected += strPrev;
        }
        const std::string strText = vanto::common::SealText(
            cipher, reinterpret_cast<const uint8_t*>(strIv.data()), strPlain);
        std::string strBytes;
        ASSERT_TRUE(vanto::common::Base64UrlDecode(strText, strBytes));
        EXPECT_EQ(ToHex(strExpected), ToHex(strBytes));
        EXPECT_EQ(strText, vanto::common::Base64UrlEncode(strExpected));
    }
}

TEST(CipherTextFormTest, Base64UrlMatchesRfc4648WithoutPadding) {
    // RFC 4648 section 10's vectors, with "=" dropped; and the two url-safe characters.
    const std::pair<std::string, std::string> kCases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
    };
    for (const auto& [strBytes, strText] : kCases) {
        SCOPED_TRACE(strText);
        EXPECT_EQ(strText, vanto::common::Base64UrlEncode(strBytes));
        std::string strBack;
        ASSERT_TRUE(vanto::common::Base64UrlDecode(strText, strBack));
        EXPECT_EQ(strBytes, strBack);
    }
}

// The decoder against the plain bit-by-bit reading of RFC 4648 section 5 (no padding, unused
// bits zero), for every text of up to 3 characters from a set that holds the alphabet's edges,
// characters outside it and the unused-bit cases, and for each one after a sound prefix.
TEST(CipherTextFormTest, Base64UrlDecodeAgreesWithTheBitwiseReading) {
    const auto reference = [](std::string_view text) -> std::optional<std::string> {
        static const std::string kAlphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        if (text.size() % 4 == 1) return std::nullopt;
        std::string out;
        unsigned nAccum = 0;
        int nBits = 0;
        for (const char ch : text) {
            const std::size_t n = kAlphabet.find(ch);
            if (ch == '\0' || n == std::string::npos) return std::nullopt;
            nAccum = (nAccum << 6 | static_cast<unsigned>(n)) & 0xFFFF;
            nBits += 6;
            if (nBits >= 8) {
                nBits -= 8;
                out += static_cast<char>((nAccum >> nBits) & 0xFF);
            }
        }
        if (nBits > 0 && (nAccum & ((1u << nBits) - 1)) != 0) return std::nullopt;
        return out;
    };
    const std::string kChars = std::string("AQgwBEZaz09-_=+/. \x80\xff") + '\0';
    std::vector<std::string> vecTexts{""};
    for (std::size_t nLen = 1; nLen <= 3; ++nLen) {
        const std::size_t nFrom = vecTexts.size();
        for (std::size_t i = 0; i < nFrom; ++i)
            if (vecTexts[i].size() == nLen - 1)
                for (const char ch : kChars) vecTexts.push_back(vecTexts[i] + ch);
    }
    for (const std::string& strTail : vecTexts) {
        for (const std::string& strText : {strTail, "Zm9vYmFy" + strTail}) {
            SCOPED_TRACE(ToHex(strText));
            std::string strBytes = "stale";
            const std::optional<std::string> expected = reference(strText);
            ASSERT_EQ(expected.has_value(), vanto::common::Base64UrlDecode(strText, strBytes));
            EXPECT_EQ(expected ? *expected : std::string("stale"), strBytes);
        }
    }
}

TEST_F(CipherTest, RoundTripsEveryLengthAndByte) {
    for (int nLen = 0; nLen <= 40; ++nLen) {
        SCOPED_TRACE("length " + std::to_string(nLen));
        std::string strPlain;
        for (int i = 0; i < nLen; ++i)
            strPlain += static_cast<char>(1 + (i * 37 + nLen) % 255);  // no NUL
        const std::string strText = Encode(strPlain);
        // IV plus whole blocks, as base64url without padding, from the URL-safe alphabet only.
        const std::size_t nBytes = 8 + (nLen / 8 + 1) * 8;
        EXPECT_EQ((nBytes * 4 + 2) / 3, strText.size());
        EXPECT_EQ(std::string::npos,
                  strText.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
        std::string strBack;
        ASSERT_NE(0, Decode(strText, strBack));
        EXPECT_EQ(strPlain, strBack);
    }
}

TEST_F(CipherTest, EveryMessageHasAFreshIv) {
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i)
        seen.insert(Encode("same text").substr(0, 11));  // the IV's characters
    EXPECT_EQ(16u, seen.size());
}

TEST_F(CipherTest, PlainTextEndsAtItsFirstNul) {
    const std::string strPlain("ab\0cd", 5);
    std::string strBack = "stale";
    ASSERT_NE(0, Decode(Encode(strPlain), strBack));
    EXPECT_EQ("ab", strBack);
    // No input at all is a message too: the empty text.
    std::string strText;
    ASSERT_NE(0, LumoFunction::BlowFishEncode(strText, nullptr, 0, kKeyBytes, 16));
    ASSERT_NE(0, Decode(strText, strBack));
    EXPECT_EQ("", strBack);
}

// IV || one block, where the block deciphers to strLast.
std::string TextWithLastBlock(const std::string& strLast) {
    const CBlowfish cipher(kKeyBytes, 16);
    const std::string strIv(8, '\x5a');
    std::string strBlock = strLast;
    for (int k = 0; k < 8; ++k) strBlock[k] ^= strIv[k];
    return vanto::common::Base64UrlEncode(strIv + EncryptBlock(cipher, strBlock));
}

TEST_F(CipherTest, MalformedTextsDecodeToNothing) {
    const std::string strGood = Encode("{\"api\":[\"127.0.0.1:8080\"]}");
    std::string strBytes;
    ASSERT_TRUE(vanto::common::Base64UrlDecode(strGood, strBytes));
    ASSERT_NE(0, Decode(TextWithLastBlock(std::string("1234567\x01", 8)),
                        strBytes));  // the frame is sound

    // The last character of a 16-byte text carries 4 unused bits; a different last character
    // with the same 2 used bits is a text no encoder makes.
    const std::string strSixteen = TextWithLastBlock(std::string("1234567\x01", 8));
    std::string strNonCanonical = strSixteen;
    strNonCanonical.back() = strNonCanonical.back() == 'A' ? 'B' : 'A';

    std::string strNoPadBytes;
    ASSERT_TRUE(vanto::common::Base64UrlDecode(strGood, strNoPadBytes));
    const struct {
        const char* pszWhy;
        std::string strText;
    } kCases[] = {
        {"empty", ""},
        {"only an IV", vanto::common::Base64UrlEncode(std::string(8, 'x'))},
        {"IV and part of a block", vanto::common::Base64UrlEncode(strNoPadBytes.substr(0, 15))},
        {"a block too many bytes", vanto::common::Base64UrlEncode(strNoPadBytes + "x")},
        {"one character short", strGood.substr(0, strGood.size() - 1)},
        {"'=' padding", strGood + "=="},
        {"'+' of the other alphabet", "+" + strGood.substr(1)},
        {"'/' of the other alphabet", strGood.substr(0, 5) + "/" + strGood.substr(6)},
        {"a NUL inside", strGood.substr(0, 8) + std::string(1, '\0') + strGood.substr(9)},
        {"a line end after it", strGood + "\n"},
        {"a space inside", strGood.substr(0, 4) + " " + strGood.substr(5)},
        {"a byte above ASCII", strGood.substr(0, 4) + "\xc3" + strGood.substr(5)},
        {"non-zero unused bits", strNonCanonical},
        {"pad length 0", TextWithLastBlock(std::string("1234567\x00", 8))},
        {"pad length 9", TextWithLastBlock(std::string("1234567\x09", 8))},
        {"pad bytes that disagree", TextWithLastBlock(std::string("12345\x02\x03\x03", 8))},
        {"whole block of pad 8 but one",
         TextWithLastBlock(std::string("\x08\x08\x08\x07\x08\x08\x08\x08", 8))},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszWhy);
        std::string strOut = "stale";
        EXPECT_EQ(0, Decode(c.strText, strOut));
        EXPECT_EQ("", strOut);
    }
    // A whole block of padding is sound (an 8-byte multiple of plain text ends in one).
    std::string strOut;
    EXPECT_NE(0, Decode(TextWithLastBlock(std::string(8, '\x08')), strOut));
    EXPECT_EQ("", strOut);
}

TEST_F(CipherTest, NegativeOrNullInputFails) {
    std::string strOut = "stale";
    EXPECT_EQ(0, LumoFunction::BlowFishEncode(strOut, nullptr, 5, kKeyBytes, 16));
    EXPECT_EQ("", strOut);
    EXPECT_EQ(0, LumoFunction::BlowFishEncode(strOut, reinterpret_cast<const unsigned char*>("x"),
                                              -1, kKeyBytes, 16));
    EXPECT_EQ(0, LumoFunction::BlowFishDecode(strOut, "AAAA", -4, kKeyBytes, 16));
    EXPECT_EQ(0, LumoFunction::BlowFishDecode(strOut, nullptr, 22, kKeyBytes, 16));
}

// Every call with a bad key fails, and only one log line says so. The exit code tells.
int BadKeyCalls() {
    vanto::commontest::CLogLines log;
    const std::string strGood = Encode("text");
    const unsigned char kLong[17] = "VantoTestKey0001";
    const struct {
        const unsigned char* pKey;
        int nLen;
    } kKeys[] = {{nullptr, 16}, {kKeyBytes, 0}, {kKeyBytes, 15}, {kLong, 17}, {nullptr, 0}};
    for (const auto& key : kKeys) {
        std::string strOut = "stale";
        if (LumoFunction::BlowFishEncode(strOut, kKeyBytes, 4, key.pKey, key.nLen) != 0 ||
            !strOut.empty())
            return 2;
        strOut = "stale";
        if (Decode(strGood, strOut, key.pKey, key.nLen) != 0 || !strOut.empty()) return 3;
    }
    const auto lines = log.Lines();
    for (const auto& strLine : lines) std::fprintf(stderr, "logged: %s\n", strLine.c_str());
    return lines.size() == 1 && lines[0] == "service key missing or not 16 characters" ? 0 : 4;
}

// In a process of its own (re-executed), since the warning is once per process.
TEST_F(CipherTest, BadKeyFailsEveryCallWithOneLogLinePerProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const int nExit = BadKeyCalls();
            m_settings.reset();
            std::exit(nExit);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
