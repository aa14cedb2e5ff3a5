// The limits the shipped plug-in runs with. The other tests set their own copy through the
// timing seam, so nothing else would notice a default that changed; this process never calls
// SetLoginTimings, so LoginTimings() answers what the product uses (the plug-in and the static
// core are built from the same objects). Nothing is waited out: the values are read.
#include <gtest/gtest.h>

#include "core/PluginContext.h"
#include "httpclient/HttpClient.h"

namespace {

TEST(ShippedTimings, EveryLimitOfTheSeamHasItsFixedValue) {
    const vanto::tagLoginTimings defaults;
    const vanto::tagLoginTimings used = vanto::LoginTimings();
    const struct {
        const char* pszName;
        long long nDefault;
        long long nUsed;
        long long nExpected;
    } arrLimits[] = {
        {"stop's wait for the worker", defaults.nStopWaitMs, used.nStopWaitMs, 5000},
        {"probe run's wait for an answer", defaults.nProbeRunWaitMs, used.nProbeRunWaitMs, 60000},
        {"wait for each probe thread", defaults.nProbeThreadWaitMs, used.nProbeThreadWaitMs, 5000},
        // 0: the HTTP client keeps its own time-outs, below.
        {"HTTP connect time-out", defaults.nHttpConnectTimeoutMs, used.nHttpConnectTimeoutMs, 0},
        {"HTTP request time-out", defaults.nHttpRequestTimeoutMs, used.nHttpRequestTimeoutMs, 0},
    };
    for (const auto& limit : arrLimits) {
        SCOPED_TRACE(limit.pszName);
        EXPECT_EQ(limit.nDefault, limit.nExpected);
        EXPECT_EQ(limit.nUsed, limit.nExpected);
    }
    // The HTTP client's own, which the operator's documentation names.
    EXPECT_EQ(CHttpClient::kDefaultConnectTimeoutMs, 5000);
    EXPECT_EQ(CHttpClient::kDefaultRequestTimeoutMs, 20000);
}

}  // namespace
