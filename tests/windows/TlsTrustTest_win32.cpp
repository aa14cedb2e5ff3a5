// The HTTP client's trust under Schannel, against HTTPS servers on the Linux side of loopback
// that tests/windows/wine-tls-test starts (their ports and the authority's folder come in the
// environment): with a TlsCaFile, an authority it holds is trusted, a self-signed peer is
// refused at once with Schannel's reason, and so is a certificate for another name or one that
// has expired; the outcome record gives each its kind.
//
// Under Wine only the TlsCaFile path checks anything: Wine's Schannel accepts every peer
// certificate unchecked when it is asked to check it against the Windows store itself (see
// docs/operating.md), so that path is left out here.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "HttpGet.h"
#include "httpclient/HttpClient.h"

namespace {

std::string Env(const char* pszName) {
    const char* psz = std::getenv(pszName);
    return psz ? psz : "";
}

// The settings file of this test, rewritten for each case and looked at again after a moment.
void WriteSettings(const std::string& strPath, const std::string& strCaFile) {
    {
        std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
        out << "{";
        if (!strCaFile.empty()) {
            std::string strJson;
            for (char c : strCaFile) strJson += c == '\\' ? std::string("\\\\") : std::string(1, c);
            out << "\"TlsCaFile\": \"" << strJson << "\"";
        }
        out << "}";
    }
    ::SetEnvironmentVariableA("VANTO_SETTINGS", strPath.c_str());
    ::Sleep(10);
}

using tagResult = vanto::test::tagHttpGet;
using vanto::test::HttpGet;

TEST(WindowsTlsTrustTest, TheTlsCaFilesAuthorityIsTrustedAndOthersRefusedWithTheirReason) {
    const std::string strDir = Env("VANTO_TLS_DIR");  // a Windows path, with the CA's PEM
    if (strDir.empty()) GTEST_SKIP() << "run by tests/windows/wine-tls-test";
    const std::string strCa = strDir + "\\ca.pem";
    const std::string strMissing = strDir + "\\missing.pem";
    auto url = [](const char* pszPortVariable) {
        return "https://127.0.0.1:" + Env(pszPortVariable) + "/x";
    };
    struct tagCase {
        const char* pszName;
        std::string strCaFile;
        std::string strUrl;
        const char* pszReason;  // nullptr: answered
        EHttpOutcome eKind;
    };
    const tagCase cases[] = {
        {"the TlsCaFile's authority", strCa, url("VANTO_TLS_GOOD_PORT"), nullptr,
         EHttpOutcome::kAnswered},
        {"a self-signed peer", strCa, url("VANTO_TLS_SELF_PORT"),
         "schannel: CertGetCertificateChain trust error CERT_TRUST_IS_UNTRUSTED_ROOT",
         EHttpOutcome::kTlsUntrusted},
        {"a certificate for another name", strCa, url("VANTO_TLS_OTHER_PORT"),
         "schannel: CertGetNameString() failed to match connection hostname (127.0.0.1) against "
         "server certificate names",
         EHttpOutcome::kTlsNameMismatch},
        {"an expired certificate", strCa, url("VANTO_TLS_EXPIRED_PORT"), "",
         EHttpOutcome::kTlsExpired},
        {"a TlsCaFile that does not exist", strMissing, url("VANTO_TLS_GOOD_PORT"),
         "names a file that does not exist", EHttpOutcome::kNotSent},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        WriteSettings(strDir + "\\settings.json", c.strCaFile);
        const tagResult result = HttpGet(c.strUrl);
        const tagHttpOutcome& o = result.outcome;
        std::printf("%s: %d in %ld ms: %s (kind %d: %s)\n", c.pszName, result.nResult, result.nMs,
                    result.strFailure.c_str(), static_cast<int>(o.eKind), o.szDetail);
        EXPECT_EQ(static_cast<int>(o.eKind), static_cast<int>(c.eKind)) << o.szDetail;
        if (!c.pszReason) {
            EXPECT_EQ(result.nResult, 0) << result.strFailure;
            EXPECT_EQ(result.nStatus, 200);
            EXPECT_EQ(result.strBody, "{\"ok\":true}");
            // The server certificate's last day, as Schannel shows it: within its two days.
            const long long nNow = static_cast<long long>(std::time(nullptr));
            EXPECT_EQ(o.bTlsVerified, 1);
            EXPECT_GT(o.nCertNotAfter, nNow);
            EXPECT_LT(o.nCertNotAfter, nNow + 3 * 86400);
        } else {
            EXPECT_NE(result.nResult, 0);
            EXPECT_NE(result.strFailure.find(c.pszReason), std::string::npos) << result.strFailure;
            // Refused by the check, never left to run into the request's time-out.
            EXPECT_EQ(result.strFailure.find("time-out"), std::string::npos) << result.strFailure;
        }
    }
}

// Peers that speak no TLS: each ends the request within its time-outs (shortened through the
// client's seam, in the defaults' order: the connect time-out first), with the kind that
// Schannel's verdict tells. libcurl's connect time-out covers the handshake, and libcurl's
// Schannel backend tells nothing of a handshake under way: a handshake that stalls reads as a
// connect time-out. Plain text after the ClientHello stalls under Wine: its Schannel keeps
// asking for more of the handshake instead of refusing what came (measured; Windows' own is
// expected to refuse the record at once: kTlsNotTls).
TEST(WindowsTlsTrustTest, PeersThatSpeakNoTlsEndWithinTheBounds) {
    const std::string strDir = Env("VANTO_TLS_DIR");
    if (strDir.empty()) GTEST_SKIP() << "run by tests/windows/wine-tls-test";
    WriteSettings(strDir + "\\settings.json", "");
    constexpr int kConnectMs = 1000;
    constexpr int kRequestMs = 5000;
    struct tagCase {
        const char* pszName;
        const char* pszPortVariable;
        EHttpOutcome eKind;
        EHttpOutcome eWindowsKind;  // where Windows' own Schannel says more than Wine's
    };
    const tagCase cases[] = {
        {"plain text after the ClientHello", "VANTO_TLS_GARBAGE_PORT",
         EHttpOutcome::kConnectTimedOut, EHttpOutcome::kTlsNotTls},
        {"a close after the ClientHello", "VANTO_TLS_CLOSER_PORT", EHttpOutcome::kClosed,
         EHttpOutcome::kClosed},
        {"silence after the ClientHello", "VANTO_TLS_SILENT_PORT", EHttpOutcome::kConnectTimedOut,
         EHttpOutcome::kConnectTimedOut},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        CHttpClient client;
        client.SetTimeouts(kConnectMs, kRequestMs);
        tagHttpTransferParam param{};
        param.nReserved3 = 1;
        const std::string strUrl = "https://127.0.0.1:" + Env(c.pszPortVariable) + "/x";
        strUrl.copy(param.szUrl, sizeof param.szUrl - 1);
        client.SetTransferParam(0, &param);
        const DWORD nStart = ::GetTickCount();
        const int nResult = client.Request();
        const DWORD nMs = ::GetTickCount() - nStart;
        std::free(param.pBlock);
        const tagHttpOutcome& o = client.GetLastOutcome();
        std::printf("%s: %d in %lu ms: %s (kind %d: %s)\n", c.pszName, nResult,
                    static_cast<unsigned long>(nMs), client.GetLastFailure(),
                    static_cast<int>(o.eKind), o.szDetail);
        EXPECT_NE(nResult, 0);
        EXPECT_TRUE(o.eKind == c.eKind || o.eKind == c.eWindowsKind)
            << static_cast<int>(o.eKind) << ": " << o.szDetail;
        EXPECT_LT(nMs, static_cast<DWORD>(kConnectMs + 1000));
    }
}

}  // namespace
