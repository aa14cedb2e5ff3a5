/*
 * Thin POSIX wrappers whose error numbers are errno values.
 */
#include "httpclient/SocketCalls.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vanto::httpclient {

curl_socket_t OpenSocket(const curl_sockaddr& address) {
    return ::socket(address.family, address.socktype, address.protocol);
}

int CloseSocket(curl_socket_t nSocket) { return ::close(nSocket); }

bool IsQuiet(curl_socket_t nSocket) {
    pollfd fd{nSocket, POLLIN, 0};
    int nReady = 0;
    do {
        // A time-out of 0 returns at once. poll reports a hang-up or error unasked, so these count
        // as not quiet; an interrupted call says nothing about the socket and is repeated.
        nReady = ::poll(&fd, 1, 0);
    } while (nReady < 0 && errno == EINTR);
    return nReady == 0;
}

bool IsConnectionRefused(long nError) { return nError == ECONNREFUSED; }

std::string SocketErrorText(long nError) {
    std::string strText = std::strerror(static_cast<int>(nError));
    // The text continues a sentence after ": ", so "Connection refused" becomes "connection
    // refused".
    if (!strText.empty() && strText[0] >= 'A' && strText[0] <= 'Z')
        strText[0] = static_cast<char>(strText[0] - 'A' + 'a');
    return strText;
}

}  // namespace vanto::httpclient
