#include "host/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "host/crash_restore.h"
#include "host/loop.h"

namespace host {
namespace {

volatile std::sig_atomic_t arrived = 0;
volatile std::sig_atomic_t suspend_wanted = 0;
volatile std::sig_atomic_t continued = 0;
volatile std::sig_atomic_t resized = 0;
int wake_pipe[2] = {-1, -1};
resize_hook resize;

// What each crash signal did before ours, to die the way it would have.
struct sigaction before_crash[NSIG];

void wake_main_flow() {
    if (wake_pipe[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] ssize_t n = ::write(wake_pipe[1], &byte, 1);  // full pipe: already awake
    }
}

extern "C" void on_ending_signal(int sig) {
    const int saved = errno;
    arrived = sig;
    wake_main_flow();
    errno = saved;
}

extern "C" void on_stop_signal(int) {
    const int saved = errno;
    suspend_wanted = 1;
    wake_main_flow();
    errno = saved;
}

extern "C" void on_continue(int) {
    const int saved = errno;
    continued = 1;
    wake_main_flow();
    errno = saved;
}

extern "C" void on_resize(int) {
    const int saved = errno;
    resized = 1;
    wake_main_flow();
    errno = saved;
}

extern "C" void on_crash(int sig, siginfo_t* info, void*) {
    restore_for_crash();
    ::sigaction(sig, &before_crash[sig], nullptr);
    // A fault comes back when the instruction runs again; a sent signal has
    // to be sent again. Blocked here, it arrives as the handler returns.
    if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

void drain_pipe(std::uint32_t) {
    char buf[64];
    while (::read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
    // Cleared before the hook runs: a SIGWINCH during the redraw is another.
    if (resized != 0) {
        resized = 0;
        if (resize != nullptr) resize();
    }
}

void install(int sig, void (*handler)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

bool ignored(int sig) {
    struct sigaction now {};
    return ::sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN;
}

}  // namespace

void set_resize_hook(resize_hook resize_notice) { resize = std::move(resize_notice); }

void install_signal_handlers(resize_hook resize_notice) {
    resize = std::move(resize_notice);
    if (wake_pipe[0] < 0 && ::pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    // Watched again at every install: the loop may have been reset since.
    if (wake_pipe[0] >= 0) watch_fd(wake_pipe[0], POLLIN, drain_pipe);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) install(sig, on_ending_signal, 0);
    // Without job control (SIGTSTP ignored at start) nobody could resume us.
    if (!ignored(SIGTSTP)) install(SIGTSTP, on_stop_signal, 0);
    install(SIGCONT, on_continue, SA_RESTART);
    install(SIGWINCH, on_resize, SA_RESTART);
    install(SIGPIPE, SIG_IGN, 0);
    // A file-size limit is then a write that fails with EFBIG, said like a
    // full disk, instead of a death with the terminal left raw.
    install(SIGXFSZ, SIG_IGN, 0);
    for (int sig : crash_signals) {
        struct sigaction sa {};
        sa.sa_sigaction = on_crash;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) continue;
        if ((old.sa_flags & SA_SIGINFO) != 0 && old.sa_sigaction == on_crash) continue;  // installed twice
        before_crash[sig] = old;
        ::sigaction(sig, &sa, nullptr);
    }
}

void note_ending_signal(int sig) {
    if (arrived == 0) arrived = sig;
}

int take_ending_signal() {
    const int sig = arrived;
    arrived = 0;
    return sig;
}

int pending_ending_signal() { return arrived; }

bool take_suspend() {
    const bool wanted = suspend_wanted != 0;
    suspend_wanted = 0;
    return wanted;
}

bool take_continued() {
    const bool was = continued != 0;
    continued = 0;
    return was;
}

void reset_signals() {
    arrived = 0;
    resized = 0;
    suspend_wanted = 0;
    continued = 0;
}

}  // namespace host
