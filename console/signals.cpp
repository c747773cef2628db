/*
 * Turns an ending signal into an ordinary exit in two stages. The handler only stores the number
 * in arrived and writes a byte to a non-blocking pipe; act_on_signals, called from normal flow,
 * later takes the number and calls dos::exit.
 */
#include "console/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "console/dos.h"
#include "console/event_loop.h"

namespace pc {
namespace {

volatile std::sig_atomic_t arrived = 0;
int wake_pipe[2] = {-1, -1};

extern "C" void on_ending_signal(int sig) {
    // write can overwrite errno, which the interrupted code may be about to read.
    const int saved = errno;
    arrived = sig;
    if (wake_pipe[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] ssize_t n = ::write(wake_pipe[1], &byte, 1);  // full pipe: already awake
    }
    errno = saved;
}

void drain_pipe(short) {
    char buf[64];
    while (::read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

}  // namespace

void install_signal_handlers() {
    if (wake_pipe[0] < 0 && ::pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) == 0) {
        watch_fd(wake_pipe[0], POLLIN, drain_pipe);
    }
    struct sigaction sa {};
    sa.sa_handler = on_ending_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void note_ending_signal(int sig) {
    if (arrived == 0) arrived = sig;
}

void act_on_signals() {
    const int sig = arrived;
    if (sig == 0) return;
    arrived = 0;  // an exit function that waits for a key must not exit again
    // SIGINT (2) exits with 130, SIGTERM (15) with 143.
    dos::exit(128 + sig);
}

void reset_signals() { arrived = 0; }

}  // namespace pc
