// One GET request by a fresh CHttpClient, and what it gave: for the tests of the HTTP client's
// behaviour on Linux and under Wine alike (header-only; it needs the HTTP client alone).
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#include "httpclient/HttpClient.h"

namespace vanto::test {

struct tagHttpGet {
    int nResult = -2;  // Request's
    long nStatus = 0;
    std::string strBody;
    std::string strFailure;  // GetLastFailure
    long nMs = 0;            // how long Request took
    tagHttpOutcome outcome;  // GetLastOutcome
};

// Through the proxy *pProxy when given.
inline tagHttpGet HttpGet(const std::string& strUrl,
                          const tagHttpClientProxyInfo* pProxy = nullptr) {
    CHttpClient client;
    if (pProxy) client.SetProxyInfo(*pProxy);
    tagHttpTransferParam param{};
    param.nReserved3 = 1;
    strUrl.copy(param.szUrl, sizeof param.szUrl - 1);
    client.SetTransferParam(0, &param);
    tagHttpGet result;
    const auto tStart = std::chrono::steady_clock::now();
    result.nResult = client.Request();
    result.nMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - tStart)
                                       .count());
    result.nStatus = client.GetHttpStatus();
    tagMemoryBuffer buffer{nullptr, 0, 0};
    client.GetResponedBody(&buffer);
    if (buffer.pData) {
        result.strBody.assign(buffer.pData, buffer.nSize);
        std::free(buffer.pData);
    }
    std::free(param.pBlock);
    result.strFailure = client.GetLastFailure();
    result.outcome = client.GetLastOutcome();
    return result;
}

}  // namespace vanto::test
