// The socket calls that the HTTP client makes itself (it opens and closes libcurl's sockets to
// count them, and looks at a kept connection before it is used again), and the reading of the
// socket error that libcurl reports for a failed transfer (CURLINFO_OS_ERRNO: errno, or Winsock's
// own code on Windows): POSIX descriptors in SocketCalls.cpp, Winsock sockets in
// SocketCalls_win32.cpp.
#pragma once

#include <curl/curl.h>

#include <string>

namespace vanto::httpclient {

// A new socket of the address's family, type and protocol, or CURL_SOCKET_BAD.
curl_socket_t OpenSocket(const curl_sockaddr& address);

// Closes the socket; 0 on success, as libcurl's close callback returns.
int CloseSocket(curl_socket_t nSocket);

// Whether nothing has happened on an idle connection's socket since its last answer was read:
// no byte waits to be read, the peer has not closed or reset it. false as soon as anything has
// (an answer nobody asked for, the peer's close), and when the socket can't be looked at.
bool IsQuiet(curl_socket_t nSocket);

// Whether the socket error is a refused connection (ECONNREFUSED, WSAECONNREFUSED).
bool IsConnectionRefused(long nError);

// The socket error as a reason's tail, the same words on both systems where they mean the same:
// "network is unreachable".
std::string SocketErrorText(long nError);

}  // namespace vanto::httpclient
