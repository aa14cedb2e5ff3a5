// One GET over loopback with cpp-httplib's client, as the service's tests need it: the status
// and body, or the transport error.
#pragma once

#include <httplib.h>

#include <string>

namespace vanto::test {

struct tagReply {
    bool bTransportOk = false;  // false: no complete HTTP answer arrived
    httplib::Error error = httplib::Error::Unknown;
    int nStatus = 0;
    std::string strBody;
};

inline tagReply HttpGet(int nPort, const std::string& strTarget,
                        const std::string& strHost = "127.0.0.1") {
    httplib::Client client(strHost, nPort);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(10, 0);
    client.set_url_encode(false);  // targets are written already encoded, as the plug-in sends them
    tagReply reply;
    const httplib::Result result = client.Get(strTarget.c_str());
    reply.error = result.error();
    if (result) {
        reply.bTransportOk = true;
        reply.nStatus = result->status;
        reply.strBody = result->body;
    }
    return reply;
}

}  // namespace vanto::test
