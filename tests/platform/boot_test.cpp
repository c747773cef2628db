// The program's life around its main, each run in a child process of its own:
// the exit path, the kept reasons, signals, and the display that starts only
// at the first console operation.
#include <fcntl.h>
#include <pty.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <string>

#include "platform/boot.h"
#include "pc/dos.h"
#include "host/reasons.h"
#include "host/signals.h"
#include "pc/signals.h"

namespace {

struct outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string drain(int fd) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

// Boots program_main in a child with no controlling terminal; standard output
// is a pseudo-terminal when on_terminal, else a pipe.
outcome run(int (*program_main)(int, char**), bool on_terminal = false) {
    int out[2], err[2];
    int master = -1, slave = -1;
    if (on_terminal) {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
    } else if (::pipe(out) != 0) {
        return {};
    }
    if (::pipe(err) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();  // no /dev/tty
        ::dup2(on_terminal ? slave : out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        char name[] = "/usr/bin/vexmon";
        char* argv[] = {name, nullptr};
        ::_exit(platform::boot(1, argv, program_main));
    }
    ::close(err[1]);
    if (on_terminal) {
        ::close(slave);
    } else {
        ::close(out[1]);
    }
    outcome result;
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1000 + WTERMSIG(wait_status);
    result.err = drain(err[0]);
    ::close(err[0]);
    if (on_terminal) {
        // The child is gone: read what the terminal holds without blocking.
        char buf[512];
        ssize_t n = 0;
        fd_set set;
        timeval tv{0, 200000};
        FD_ZERO(&set);
        FD_SET(master, &set);
        if (::select(master + 1, &set, nullptr, nullptr, &tv) > 0 && (n = ::read(master, buf, sizeof buf)) > 0) {
            result.out.assign(buf, static_cast<std::size_t>(n));
        }
        ::close(master);
    } else {
        result.out = drain(out[0]);
        ::close(out[0]);
    }
    return result;
}

void say_bye() { dos::printf("bye"); }

int usage_error(int, char**) {
    dos::printf("Format is 'vexmon x' where x is the comm port (1..4)");
    dos::exit(1);
}

TEST(boot, an_early_exit_leaves_the_terminal_as_it_was) {
    auto r = run(usage_error, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Format is 'vexmon x' where x is the comm port (1..4)");
    EXPECT_EQ(r.err, "");
}

int returns_five(int, char**) {
    dos::atexit(say_bye);
    host::keep_reason("COM1: /dev/ttyS0: no such device");
    return 5;
}

TEST(boot, returning_from_main_runs_exit_functions_then_prints_kept_reasons) {
    auto r = run(returns_five);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "bye");
    EXPECT_EQ(r.err, "COM1: /dev/ttyS0: no such device\n");
}

int draws(int, char**) {
    dos::atexit(say_bye);
    dos::clrscr();
    dos::cputs("never shown");
    return 0;
}

TEST(boot, no_terminal_at_all_is_one_clear_line_and_status_1) {
    auto r = run(draws);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "bye");  // the normal exit path, with nothing drawn
    EXPECT_NE(r.err.find("vexmon: no terminal"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

int interrupted(int, char**) {
    dos::atexit(say_bye);
    std::raise(SIGPIPE);  // ignored
    std::raise(SIGINT);   // noted, acted on at the next interrupt point
    dos::printf("after;");
    pc::act_on_signals();
    return 0;
}

TEST(boot, sigint_ends_through_the_exit_path_with_128_plus_signal) {
    auto r = run(interrupted);
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(r.out, "after;bye");
}

int throws(int, char**) { throw std::runtime_error("broken"); }

TEST(boot, an_escaping_exception_is_reported_not_a_crash) {
    auto r = run(throws);
    EXPECT_EQ(r.status, 70);
    EXPECT_NE(r.err.find("broken"), std::string::npos) << r.err;
}

}  // namespace

namespace {

int keeps_a_reason(int, char**) {
    host::keep_reason("COM1: /dev/ttyS0 does not exist");
    return 1;
}

// Standard error that nobody reads (a stalled terminal): the program still
// ends, and with its own status, instead of hanging in the write.
TEST(boot, a_standard_error_that_does_not_read_does_not_keep_the_program_alive) {
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        // Fill the pipe so that the next write would block for good.
        const int flags = ::fcntl(err[1], F_GETFL);
        ::fcntl(err[1], F_SETFL, flags | O_NONBLOCK);
        const std::string block(4096, 'x');
        while (::write(err[1], block.data(), block.size()) > 0) {
        }
        ::fcntl(err[1], F_SETFL, flags);
        ::dup2(err[1], STDERR_FILENO);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDOUT_FILENO);
        char name[] = "/usr/bin/vexmon";
        char* argv[] = {name, nullptr};
        ::_exit(platform::boot(1, argv, keeps_a_reason));
    }
    ::close(err[1]);
    int status = 0;
    pid_t done = 0;
    // A generous bound on an end that, mended, takes about a second.
    for (int i = 0; i < 300 && done == 0; ++i) {
        done = ::waitpid(pid, &status, WNOHANG);
        if (done == 0) ::usleep(100 * 1000);
    }
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(err[0]);
    ASSERT_NE(done, 0) << "the program hung writing its reasons";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
