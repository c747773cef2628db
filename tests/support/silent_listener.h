// A loopback listener that never accepts, for opens that must wait.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "tests/support/free_port.h"

namespace e2e {

// A loopback listener that never accepts. Full: its accept queue is taken by
// connections of its own, so the kernel drops every further SYN and a connect
// hangs. Not full: a connect completes and nobody ever answers.
struct silent_listener {
    explicit silent_listener(bool full) : fd(bound_loopback(port)) {
        ::listen(fd, full ? 0 : 16);
        for (int i = 0; full && i < 4; ++i)
            if (const int c = connect_loopback(port, true); c >= 0) fillers.push_back(c);
        if (full) ::usleep(50000);  // the handshakes that fit complete
    }
    ~silent_listener() {
        for (int c : fillers) ::close(c);
        ::close(fd);
    }
    std::uint16_t port = 0;
    int fd;
    std::vector<int> fillers;
};

}  // namespace e2e
