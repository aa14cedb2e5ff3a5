// The directory lookup of the static core on a login object made here, against the reference
// service over loopback: the ways out that the shipped plug-in can't be driven into from
// outside (an exception inside the run, the run flag cleared while a fetch that will succeed
// is in flight) and the base URLs that the cache stages form. The fetch hook sees every base
// URL before its request and can throw.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ReferenceService.h"
#include "TestSupport.h"
#include "directory/DirectoryLookup.h"

namespace {

using namespace std::chrono_literals;
using vanto::test::CLogCapture;
using vanto::test::CTestSettings;
using vanto::test::Encipher;
using vanto::test::ReadFile;
using vanto::test::U16;
using vanto::test::Utf8;
using vanto::test::WriteFile;
using U16List = std::vector<std::u16string>;

constexpr char kNoServerLine[] = "Get nas failed. No valid server.";

std::string CacheText(const std::vector<std::string>& vecApi) {
    std::string strPlain = R"({"api":[)";
    for (std::size_t i = 0; i < vecApi.size(); ++i)
        strPlain += (i ? ",\"" : "\"") + vecApi[i] + "\"";
    return Encipher(strPlain + "]}");
}

std::string HostPort(int nPort) { return "127.0.0.1:" + std::to_string(nPort); }
std::string BaseUrl(int nPort) { return "http://" + HostPort(nPort); }

// The fetch hook's state: the base URLs seen, and what to do at each.
struct tagHookState {
    std::mutex mutex;
    std::vector<std::string> vecBases;
    std::function<void(vanto::tagDirectoryContext&, const std::string&)> fnAction;
};
tagHookState g_hook;

void FetchHook(vanto::tagDirectoryContext& ctx, const std::u16string& strBaseUrl) {
    std::function<void(vanto::tagDirectoryContext&, const std::string&)> fnAction;
    {
        std::lock_guard<std::mutex> lock(g_hook.mutex);
        g_hook.vecBases.push_back(Utf8(strBaseUrl));
        fnAction = g_hook.fnAction;
    }
    if (fnAction) fnAction(ctx, Utf8(strBaseUrl));
}

class CHookScope {
  public:
    explicit CHookScope(
        std::function<void(vanto::tagDirectoryContext&, const std::string&)> fnAction = {}) {
        std::lock_guard<std::mutex> lock(g_hook.mutex);
        g_hook.vecBases.clear();
        g_hook.fnAction = std::move(fnAction);
        vanto::SetDirectoryFetchHook(&FetchHook);
    }
    ~CHookScope() {
        vanto::SetDirectoryFetchHook(nullptr);
        std::lock_guard<std::mutex> lock(g_hook.mutex);
        g_hook.fnAction = nullptr;
    }
    std::vector<std::string> Bases() const {
        std::lock_guard<std::mutex> lock(g_hook.mutex);
        return g_hook.vecBases;
    }
};

// true when another thread can take the lock now (the lock is recursive, so this thread's
// own try would prove nothing).
bool LockFreeForOthers(vanto::CLookupLock& lock) {
    bool bTaken = false;
    std::thread([&] {
        bTaken = lock.try_lock();
        if (bTaken) lock.unlock();
    }).join();
    return bTaken;
}

// What a lookup works on, made here, with a run of its own that the test stops and renews.
struct CLookupObject {
    int GetNAS() {
        vanto::tagDirectoryContext ctx{lists, errors, texts, client, lock, pRun};
        return vanto::RunDirectoryLookup(ctx);
    }
    void StopRun() { pRun->Cancel(vanto::CRunCancel::EStage::kStop); }
    void NewRun() { pRun = std::make_shared<vanto::CRunCancel>(); }
    std::u16string ServiceUrl() const { return texts.ServiceUrl(); }

    vanto::CDirectoryLists lists;
    vanto::CLoginErrors errors;
    vanto::CLoginTexts texts;
    CHttpClient client;
    vanto::CLookupLock lock;
    std::shared_ptr<vanto::CRunCancel> pRun = std::make_shared<vanto::CRunCancel>();
};

class CLookupCoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string strError;
        ASSERT_TRUE(m_service.Start("127.0.0.1", 0, &strError)) << strError;
        m_nClosedPort = vanto::test::FreeLoopbackPort();
        ASSERT_GT(m_nClosedPort, 0);
    }
    void TearDown() override { m_service.Stop(); }

    void SetNasAddr(const std::string& strValue) {
        m_settings.Values()["NASAddr"] = strValue;
        m_settings.Apply();
    }

    CTestSettings m_settings;
    CLogCapture m_log;
    // Its directory names "127.0.0.1:5222" as the one XMPP candidate: parsed here, never dialled.
    vanto::service::CReferenceService m_service{vanto::test::DefaultServiceConfig()};
    int m_nClosedPort = 0;
    CLookupObject m_lookup;
};

TEST_F(CLookupCoreTest, ExceptionRestoresNotifyFlagAndLeavesLock) {
    struct tagCase {
        const char* pszName;
        bool bFromCache;     // the throwing fetch is one of the user cache stage
        bool bStdException;  // else a value that is no std::exception
    };
    const tagCase cases[] = {
        {"StdExceptionInFirstStage", false, true},
        {"OtherThrowInCacheStage", true, false},
    };
    const std::string strLive = BaseUrl(m_service.Port());
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        if (c.bFromCache) {
            SetNasAddr(BaseUrl(m_nClosedPort));
            WriteFile(m_settings.UserCachePath(), CacheText({HostPort(m_service.Port())}));
        } else {
            SetNasAddr(strLive);
        }
        int nNotifyInside = -1;
        bool bLockFreeInside = true;
        int nResult = 0;
        {
            CHookScope hook([&](vanto::tagDirectoryContext& ctx, const std::string& strBase) {
                if (strBase != strLive) return;
                nNotifyInside = ctx.errors.Notifying() ? 1 : 0;
                bLockFreeInside = LockFreeForOthers(ctx.lock);
                if (c.bStdException) throw std::runtime_error("fetch hook");
                throw 42;
            });
            nResult = m_lookup.GetNAS();
        }
        EXPECT_EQ(nResult, -1);
        EXPECT_EQ(nNotifyInside, 0);
        EXPECT_FALSE(bLockFreeInside);
        EXPECT_TRUE(m_lookup.errors.Notifying());
        EXPECT_TRUE(LockFreeForOthers(m_lookup.lock));
        EXPECT_FALSE(m_log.Contains(kNoServerLine));
        // The object is fit for the next run.
        EXPECT_EQ(m_lookup.GetNAS(), 0);
        EXPECT_EQ(Utf8(m_lookup.ServiceUrl()), strLive);
        std::filesystem::remove(m_settings.UserCachePath());
        m_log.Clear();
    }
}

TEST_F(CLookupCoreTest, NotRunningMakesNoRequest) {
    SetNasAddr(BaseUrl(m_service.Port()));
    WriteFile(m_settings.UserCachePath(), CacheText({HostPort(m_service.Port())}));
    WriteFile(m_settings.InstalledCachePath(), CacheText({HostPort(m_service.Port())}));
    m_lookup.StopRun();
    CHookScope hook;
    EXPECT_EQ(m_lookup.GetNAS(), -1);
    EXPECT_TRUE(hook.Bases().empty());
    EXPECT_EQ(m_service.RequestCount("/nas"), 0u);
    EXPECT_FALSE(m_log.Contains(kNoServerLine));
    EXPECT_FALSE(m_log.ContainsSubstring("Go get NAS"));
    EXPECT_TRUE(m_lookup.errors.Notifying());
    EXPECT_TRUE(m_lookup.ServiceUrl().empty());
}

TEST_F(CLookupCoreTest, CacheEntriesGetSchemeInFront) {
    const int nSecondClosed = vanto::test::FreeLoopbackPort();
    SetNasAddr(BaseUrl(m_nClosedPort));
    WriteFile(m_settings.UserCachePath(), CacheText({HostPort(nSecondClosed)}));
    // An entry that has a scheme already is no host with a port: it is skipped, never
    // fetched (with a second scheme in front it would name another URL).
    WriteFile(m_settings.InstalledCachePath(), CacheText({BaseUrl(m_service.Port())}));
    m_lookup.lists.SetApiServers({u"stale:1"});
    CHookScope hook([](vanto::tagDirectoryContext&, const std::string& strBase) {
        if (strBase.rfind("http://127.0.0.1:", 0) != 0) throw std::runtime_error("not loopback");
    });
    EXPECT_EQ(m_lookup.GetNAS(), -1);
    EXPECT_EQ(hook.Bases(),
              (std::vector<std::string>{BaseUrl(m_nClosedPort), BaseUrl(nSecondClosed)}));
    EXPECT_TRUE(m_log.Contains("Skipped directory entry \"" + BaseUrl(m_service.Port()) +
                               "\": not a host with an optional port."));
    // The list holds what the last cache stage loaded, nothing from before.
    EXPECT_EQ(m_lookup.lists.ApiServers(), U16List{U16(BaseUrl(m_service.Port()))});
    EXPECT_EQ(m_service.RequestCount("/nas"), 0u);
}

// An IPv6 literal in brackets is a host with a port: its entry is asked, not skipped. (The
// hook ends the lookup before any socket reaches beyond 127.0.0.0/8.)
TEST_F(CLookupCoreTest, BracketedIpv6EntryIsAsked) {
    SetNasAddr(BaseUrl(m_nClosedPort));
    WriteFile(m_settings.UserCachePath(), CacheText({"[::1]:8000", "[::1]"}));
    CHookScope hook([](vanto::tagDirectoryContext&, const std::string& strBase) {
        if (strBase.rfind("http://127.0.0.1:", 0) != 0) throw std::runtime_error("not 127/8");
    });
    EXPECT_EQ(m_lookup.GetNAS(), -1);
    EXPECT_EQ(hook.Bases(),
              (std::vector<std::string>{BaseUrl(m_nClosedPort), "http://[::1]:8000"}));
    EXPECT_FALSE(m_log.ContainsSubstring("Skipped directory entry"));
}

// Which base URL each entry is asked at, by where it comes from and whether TlsOnly is set:
// the URLs the lookup forms itself follow TlsOnly, a given one keeps its scheme or is refused.
// Only routines that read the settings: nothing is asked.
TEST(DirectoryBaseTest, EachSourceFormsItsUrlOrIsRefused) {
    enum class ESource { kNasAddr, kBuiltIn, kCacheFile };
    using EVerdict = vanto::EEntryVerdict;
    struct tagCase {
        const char* pszName;
        bool bTlsOnly;
        ESource eSource;
        const char* pszEntry;  // the NASAddr value, the DirectoryHost, or the cache entry
        EVerdict eVerdict;     // of every URL the entry gives
        std::vector<std::string> vecUrls;
    };
    const tagCase cases[] = {
        {"PlainNasAddrAsGiven",
         false,
         ESource::kNasAddr,
         "http://127.0.0.2:8080",
         EVerdict::kAsked,
         {"http://127.0.0.2:8080"}},
        {"PlainNasAddrWithoutSchemeAsGiven",
         false,
         ESource::kNasAddr,
         "127.0.0.2:8080",
         EVerdict::kAsked,
         {"127.0.0.2:8080"}},
        {"TlsOnlyHttpsNasAddr",
         true,
         ESource::kNasAddr,
         "https://127.0.0.2:8443",
         EVerdict::kAsked,
         {"https://127.0.0.2:8443"}},
        {"TlsOnlySchemeInAnyCase",
         true,
         ESource::kNasAddr,
         "HTTPS://127.0.0.2:8443",
         EVerdict::kAsked,
         {"HTTPS://127.0.0.2:8443"}},
        {"TlsOnlyRefusesHttpNasAddr",
         true,
         ESource::kNasAddr,
         "http://127.0.0.2:8080",
         EVerdict::kNotHttps,
         {""}},
        {"TlsOnlyRefusesNasAddrWithoutScheme",
         true,
         ESource::kNasAddr,
         "127.0.0.2:443",
         EVerdict::kNotHttps,
         {""}},
        {"TlsOnlyRefusesHalfAScheme",
         true,
         ESource::kNasAddr,
         "https:127.0.0.2",
         EVerdict::kNotHttps,
         {""}},
        {"PlainBuiltIn",
         false,
         ESource::kBuiltIn,
         "127.0.0.2",
         EVerdict::kAsked,
         {"http://127.0.0.2:80", "http://127.0.0.2:8000"}},
        {"TlsOnlyBuiltIn",
         true,
         ESource::kBuiltIn,
         "127.0.0.2",
         EVerdict::kAsked,
         {"https://127.0.0.2:443", "https://127.0.0.2:8443"}},
        {"PlainCacheEntry",
         false,
         ESource::kCacheFile,
         "127.0.0.2:8080",
         EVerdict::kAsked,
         {"http://127.0.0.2:8080"}},
        {"TlsOnlyCacheEntry",
         true,
         ESource::kCacheFile,
         "127.0.0.2:8080",
         EVerdict::kAsked,
         {"https://127.0.0.2:8080"}},
        {"TlsOnlyIpv6CacheEntry",
         true,
         ESource::kCacheFile,
         "[::1]:8443",
         EVerdict::kAsked,
         {"https://[::1]:8443"}},
        // A document keeps host:port; a scheme in it is no host, whichever scheme it names.
        {"TlsOnlyCacheEntryWithScheme",
         true,
         ESource::kCacheFile,
         "https://127.0.0.2:8443",
         EVerdict::kNotHostAndPort,
         {""}},
        {"PlainCacheEntryWithPath",
         false,
         ESource::kCacheFile,
         "127.0.0.2:8080/x",
         EVerdict::kNotHostAndPort,
         {""}},
    };
    CTestSettings settings;
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        settings.Values().removeMember("NASAddr");
        settings.Values().removeMember("DirectoryHost");
        if (c.eSource == ESource::kNasAddr) settings.Values()["NASAddr"] = c.pszEntry;
        if (c.eSource == ESource::kBuiltIn) settings.Values()["DirectoryHost"] = c.pszEntry;
        settings.Apply();
        const std::vector<std::u16string> arrEntries =
            c.eSource == ESource::kCacheFile ? U16List{U16(c.pszEntry)}
                                             : vanto::ConfiguredDirectoryServers(c.bTlsOnly);
        std::vector<std::string> vecUrls;
        for (const std::u16string& strEntry : arrEntries) {
            std::u16string strUrl = u"left over";
            EXPECT_EQ(vanto::FormDirectoryBase(c.eSource == ESource::kCacheFile
                                                   ? vanto::EDirectorySource::kCacheFile
                                                   : vanto::EDirectorySource::kGiven,
                                               strEntry, c.bTlsOnly, strUrl),
                      c.eVerdict);
            vecUrls.push_back(Utf8(strUrl));
        }
        EXPECT_EQ(vecUrls, c.vecUrls);
    }
}

TEST_F(CLookupCoreTest, RunFlagClearedDuringAcceptedFetch) {
    struct tagCase {
        const char* pszName;
        int nStage;
        int nResult;  // only the last stage's server stands after the flag is cleared
    };
    const tagCase cases[] = {
        {"FirstStage", 1, -1},
        {"UserCacheStage", 2, -1},
        {"InstalledCacheStage", 3, 0},
    };
    Json::Value fault(Json::objectValue);
    fault["delay_ms"] = 500;
    ASSERT_TRUE(m_service.SetFault("/nas", fault));
    const std::string strLive = BaseUrl(m_service.Port());
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::filesystem::remove(m_settings.UserCachePath());
        std::filesystem::remove(m_settings.InstalledCachePath());
        SetNasAddr(c.nStage == 1 ? strLive : BaseUrl(m_nClosedPort));
        if (c.nStage > 1) {
            WriteFile(c.nStage == 2 ? m_settings.UserCachePath() : m_settings.InstalledCachePath(),
                      CacheText({HostPort(m_service.Port())}));
        }
        m_service.ClearRequests();
        m_log.Clear();
        m_lookup.lists.ClearImServers();
        m_lookup.NewRun();
        m_lookup.texts.SetServiceUrl(u"http://previous");

        std::thread canceller([&] {
            // The request is in and delayed: clear the flag (and nothing else) now.
            if (m_service.WaitForRequests("/nas", 1, 10s)) m_lookup.pRun->ClearRunFlagOnly();
        });
        const int nResult = m_lookup.GetNAS();
        canceller.join();

        EXPECT_EQ(nResult, c.nResult);
        EXPECT_FALSE(m_lookup.pRun->IsRunning());
        // The fetch itself was accepted in every stage.
        EXPECT_EQ(m_lookup.lists.ImServers(), U16List{u"127.0.0.1:5222"});
        EXPECT_EQ(Utf8(m_lookup.ServiceUrl()), c.nResult == 0 ? strLive : "http://previous");
        EXPECT_FALSE(m_log.Contains(kNoServerLine));
        EXPECT_EQ(m_service.RequestCount("/nas"), 1u);
    }
}

TEST_F(CLookupCoreTest, RunsFromTwoThreadsFollowOneAnother) {
    SetNasAddr(BaseUrl(m_nClosedPort) + "|" + BaseUrl(m_service.Port()));
    std::atomic<int> nInside{0};
    std::atomic<int> nMostInside{0};
    {
        // Counted from a run's first fetch to its second, both inside the run.
        CHookScope hook([&](vanto::tagDirectoryContext&, const std::string& strBase) {
            if (strBase != BaseUrl(m_nClosedPort)) {
                --nInside;
                return;
            }
            const int n = ++nInside;
            int nMost = nMostInside.load();
            while (n > nMost && !nMostInside.compare_exchange_weak(nMost, n)) {
            }
        });
        int nFirst = -2;
        std::thread other([&] { nFirst = m_lookup.GetNAS(); });
        const int nSecond = m_lookup.GetNAS();
        other.join();
        EXPECT_EQ(nFirst, 0);
        EXPECT_EQ(nSecond, 0);
    }
    EXPECT_EQ(nMostInside.load(), 1);
    EXPECT_EQ(nInside.load(), 0);
    EXPECT_EQ(m_service.RequestCount("/nas"), 2u);
}

}  // namespace
