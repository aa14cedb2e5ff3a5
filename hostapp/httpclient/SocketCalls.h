// The two socket calls that the HTTP client makes itself (it opens and closes libcurl's
// sockets to count them): POSIX descriptors in SocketCalls.cpp, Winsock sockets in
// SocketCalls_win32.cpp.
#pragma once

#include <curl/curl.h>

namespace vanto::httpclient {

// A new socket of the address's family, type and protocol, or CURL_SOCKET_BAD.
curl_socket_t OpenSocket(const curl_sockaddr& address);

// Closes the socket; 0 on success, as libcurl's close callback returns.
int CloseSocket(curl_socket_t nSocket);

}  // namespace vanto::httpclient
