// A loopback listener that never accepts, for opens that must wait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace e2e {

// A loopback listener that never accepts. Full: its accept queue is taken by
// connections of its own, so the kernel drops every further SYN and a connect
// hangs. Not full: a connect completes and nobody ever answers.
struct silent_listener {
    explicit silent_listener(bool full) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::listen(fd, full ? 0 : 16);
        for (int i = 0; full && i < 4; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(c);
        }
        if (full) ::usleep(50000);  // the handshakes that fit complete
    }
    ~silent_listener() {
        for (int c : fillers) ::close(c);
        ::close(fd);
    }
    int fd;
    std::uint16_t port = 0;
    std::vector<int> fillers;
};

}  // namespace e2e
