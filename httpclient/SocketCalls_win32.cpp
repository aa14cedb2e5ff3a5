#include <winsock2.h>

#include "httpclient/SocketCalls.h"

namespace vanto::httpclient {

curl_socket_t OpenSocket(const curl_sockaddr& address) {
    // Not inherited by programs that the host starts, as libcurl's own sockets are not.
    return ::WSASocketW(address.family, address.socktype, address.protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

int CloseSocket(curl_socket_t nSocket) { return ::closesocket(nSocket); }

// select, not WSAPoll: one socket in an fd_set is any socket on Windows (the set is a list of
// sockets, not a bit field), and select is in every Winsock.
bool IsQuiet(curl_socket_t nSocket) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(nSocket, &readable);
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(nSocket, &failed);
    timeval now{0, 0};
    return ::select(0, &readable, nullptr, &failed, &now) == 0;
}

bool IsConnectionRefused(long nError) { return nError == WSAECONNREFUSED; }

// Winsock's codes are no errno values (strerror knows none of them): the ones a connect or a
// transfer meets, in the words the C library uses for their POSIX twins; any other by number.
std::string SocketErrorText(long nError) {
    switch (nError) {
        case WSAECONNREFUSED:
            return "connection refused";
        case WSAENETUNREACH:
            return "network is unreachable";
        case WSAEHOSTUNREACH:
            return "no route to host";
        case WSAETIMEDOUT:
            return "connection timed out";
        case WSAECONNRESET:
            return "connection reset by peer";
        case WSAECONNABORTED:
            return "software caused connection abort";
        case WSAENETDOWN:
            return "network is down";
        case WSAEADDRNOTAVAIL:
            return "cannot assign requested address";
        case WSAENOBUFS:
            return "no buffer space available";
        default:
            return "Winsock error " + std::to_string(nError);
    }
}

}  // namespace vanto::httpclient
