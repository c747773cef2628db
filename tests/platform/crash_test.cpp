// A crash restores the terminal and the serial device with what is safe in a
// signal handler, then dies by its signal. Each crash runs in a child of its
// own: a display on a pseudo-terminal, a pseudo-terminal open as the device.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "line/host_serial.h"
#include "term/presenter.h"
#include "host/signals.h"
#include "tests/support/e2e_program.h"
#include "tests/support/random_frame.h"
#include "tests/support/vterm_screen.h"

namespace {

using e2e::random_frame;
using e2e::same_modes;
using pc::screen_frame;

struct crash_case {
    const char* name;
    int signal;  // the one it must die by
    void (*crash)();
    bool stalled = false;  // the terminal has stopped reading
};

void PrintTo(const crash_case& c, std::ostream* os) { *os << c.name; }

void fault_on_unmapped_page() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) _exit(7);
    *static_cast<volatile int*>(page) = 1;
}

const crash_case cases[] = {
    {"a_fault", SIGSEGV, fault_on_unmapped_page},
    {"sigsegv_raised", SIGSEGV, [] { raise(SIGSEGV); }},
    {"abort", SIGABRT, [] { std::abort(); }},
    {"sigbus_raised", SIGBUS, [] { raise(SIGBUS); }},
    {"sigfpe_sent", SIGFPE, [] { kill(getpid(), SIGFPE); }},
    {"sigquit_sent", SIGQUIT, [] { kill(getpid(), SIGQUIT); }},
    {"sigsegv_with_the_terminal_stalled", SIGSEGV, [] { raise(SIGSEGV); }, true},
};

// notice gets a byte just before the crash.
[[noreturn]] void crash_child(const crash_case& c, int tty, const std::string& device, int notice) {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    for (int sig : host::crash_signals) signal(sig, SIG_DFL);  // a sanitizer's handlers would report instead
    host::install_signal_handlers(nullptr);
    std::string error;
    auto shown = terminal::presenter::start(tty, "xterm-256color", error);
    if (!shown) _exit(2);
    std::string reason;
    auto line = line::open_host_device(device, reason);
    if (!line) _exit(3);
    line->apply_line(line::line_settings{.baud = 9600});
    std::mt19937 rng(1);
    if (c.stalled) {
        for (int i = 0; i < 400; ++i) {
            shown->show(random_frame(rng));
            if (!shown->wait_drawn(20)) break;
        }
        if (shown->wait_drawn(100)) _exit(4);  // never got stuck: nothing tested
    } else {
        shown->show(random_frame(rng));
        if (!shown->wait_drawn(10000)) _exit(5);
    }
    if (::write(notice, "!", 1) != 1) _exit(8);
    c.crash();
    _exit(6);  // survived its crash
}

class crash : public ::testing::TestWithParam<crash_case> {};

TEST_P(crash, puts_terminal_and_device_back_and_dies_by_its_signal) {
    const crash_case& c = GetParam();
    e2e::pty_pair tty;
    termios tty_before{};
    ASSERT_EQ(tcgetattr(tty.slave(), &tty_before), 0);
    e2e::serial_line device;
    const termios device_before = device.settings();
    e2e::vterm_screen vt;
    int notice[2];
    ASSERT_EQ(pipe(notice), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) crash_child(c, tty.slave(), device.path(), notice[1]);
    ::close(notice[1]);

    if (c.stalled) {
        // Still not read while the crash begins; the reader comes back only
        // then, and the handler must have waited for it.
        pollfd p{notice[0], POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            FAIL() << "the child never reached its crash";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(notice[0]);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 400 && done == 0; ++i) {  // a hang detector, not a time limit
        e2e::drain_into(tty.master(), vt, 5, 50);
        done = waitpid(child, &status, WNOHANG);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the crash hung";
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), c.signal);

    termios tty_after{};
    ASSERT_EQ(tcgetattr(tty.slave(), &tty_after), 0);
    EXPECT_TRUE(same_modes(tty_before, tty_after));
    EXPECT_EQ(e2e::termios_differences(device_before, device.settings()), "");
    e2e::drain_into(tty.master(), vt);
    EXPECT_FALSE(vt.alt_screen());
    EXPECT_TRUE(vt.cursor_visible());
    // Colours reset: what the shell writes next is in its own.
    vt.feed("$");
    const e2e::vt_cell prompt = vt.cell(vt.cursor_row(), vt.cursor_col() - 1);
    EXPECT_EQ(prompt.fg, e2e::default_color);
    EXPECT_EQ(prompt.bg, e2e::default_color);
    EXPECT_FALSE(prompt.bold || prompt.blink || prompt.reverse);
}

INSTANTIATE_TEST_SUITE_P(kinds, crash, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
