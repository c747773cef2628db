// Loopback TCP ports for tests and benchmarks: bound, connected to, or one
// nothing listens on now (bound, read back and released) for a server to take.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace e2e {

// A TCP socket bound to 127.0.0.1 on a port the system chose, written to
// port; reuse sets SO_REUSEADDR first, for a port bound again after a close.
inline int bound_loopback(std::uint16_t& port, bool reuse = false) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && reuse) {
        const int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (s >= 0) ::close(s);
        throw std::runtime_error("no loopback port to bind");
    }
    port = ntohs(a.sin_port);
    return s;
}

// A socket connected to 127.0.0.1:port (nonblocking: the connect may still
// be under way), or -1.
inline int connect_loopback(std::uint16_t port, bool nonblocking = false) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && !(nonblocking && errno == EINPROGRESS)) {
        ::close(s);
        return -1;
    }
    return s;
}

inline std::uint16_t free_port() {
    std::uint16_t port = 0;
    ::close(bound_loopback(port));
    return port;
}

}  // namespace e2e
