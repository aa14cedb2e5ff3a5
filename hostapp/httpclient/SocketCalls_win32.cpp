#include <winsock2.h>

#include "httpclient/SocketCalls.h"

namespace vanto::httpclient {

curl_socket_t OpenSocket(const curl_sockaddr& address) {
    // Not inherited by programs that the host starts, as libcurl's own sockets are not.
    return ::WSASocketW(address.family, address.socktype, address.protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

int CloseSocket(curl_socket_t nSocket) { return ::closesocket(nSocket); }

}  // namespace vanto::httpclient
