// The controller's line as a loopback TCP server the test holds: a network
// line (tcp:127.0.0.1:PORT) connects to it; closing the connection loses the
// line. Made not listening, its port refuses connects until listen().
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tests/support/free_port.h"

namespace e2e {

struct line_server {
    explicit line_server(bool listening = true) : fd(bound_loopback(port, true)) {
        if (listening) listen();
    }
    ~line_server() {
        hang_up();
        ::close(fd);
    }
    line_server(const line_server&) = delete;
    line_server& operator=(const line_server&) = delete;

    void listen() { ::listen(fd, 4); }
    std::string path() const { return "tcp:127.0.0.1:" + std::to_string(port); }
    bool accept_within(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return false;
        peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        return peer >= 0;
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void hang_up() {
        if (peer >= 0) ::close(peer);
        peer = -1;
    }

    std::uint16_t port = 0;
    int fd;
    int peer = -1;
};

}  // namespace e2e
