#include "httpclient/SocketCalls.h"

#include <sys/socket.h>
#include <unistd.h>

namespace vanto::httpclient {

curl_socket_t OpenSocket(const curl_sockaddr& address) {
    // A failed call's -1 is already CURL_SOCKET_BAD.
    return ::socket(address.family, address.socktype, address.protocol);
}

int CloseSocket(curl_socket_t nSocket) { return ::close(nSocket); }

}  // namespace vanto::httpclient
