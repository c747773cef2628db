// The terminal's output through a pseudo-terminal: everything arrives in
// order, a terminal that stops reading never blocks a write, and the
// terminal's descriptor that was handed over is left as it was.
#include "term/tty_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "host/loop.h"

namespace {

using namespace std::chrono_literals;

struct pty_pair {
    int master = -1;
    int slave = -1;
    pty_pair() {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);  // bytes as written: no CR added to a newline
        ::tcsetattr(slave, TCSANOW, &t);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~pty_pair() {
        close_master();
        if (slave >= 0) ::close(slave);
    }
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;
    void close_master() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    // Reads whatever the terminal has, without waiting.
    void read_into(std::string& out) const {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }
};

// Distinct bytes at every position within a long stretch, so a lost, doubled
// or reordered chunk shows.
std::string pattern(std::size_t size, std::size_t from = 0) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('!' + (from + i) * 7 % 89);
    return s;
}

// As ncurses writes: straight to the stream's descriptor.
void curses_write(terminal::tty_output& out, const std::string& bytes) {
    const int fd = ::fileno(out.curses_stream());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

// Reads the terminal and runs the loop until expected bytes came or time is up.
std::string read_terminal(const pty_pair& pty, std::size_t expected) {
    std::string got;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (got.size() < expected && std::chrono::steady_clock::now() < give_up) {
        pty.read_into(got);
        host::run_once(5);
    }
    pty.read_into(got);
    return got;
}

int open_descriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

class tty_output : public ::testing::Test {
protected:
    // A write that blocks would hang the test: this ends it instead.
    void SetUp() override {
        host::reset_loop();
        ::alarm(60);
        ASSERT_GE(pty.slave, 0);
    }
    void TearDown() override {
        ::alarm(0);
        host::reset_loop();
    }
    std::unique_ptr<terminal::tty_output> open(std::size_t bound = terminal::tty_output::default_bound) {
        std::string reason;
        auto out = terminal::tty_output::open(pty.slave, reason, bound);
        EXPECT_NE(out, nullptr) << reason;
        return out;
    }
    pty_pair pty;
};

TEST_F(tty_output, bytes_arrive_complete_and_in_order) {
    auto out = open();
    ASSERT_NE(out, nullptr);
    // Frames of several sizes, each collected as after an update, the
    // terminal read only now and then.
    std::string sent;
    std::string got;
    for (std::size_t size : {1u, 100u, 5000u, 40000u, 3u, 70000u, 200u}) {
        const std::string frame = pattern(size, sent.size());
        curses_write(*out, frame);
        out->collect();
        sent += frame;
        pty.read_into(got);
        host::run_once(0);
    }
    got += read_terminal(pty, sent.size() - got.size());
    EXPECT_EQ(out->pending(), 0u);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

// Read with pread instead of through the mapping (a terminal whose strings
// could hold the unwritten mark): what was written before the switch is kept.
TEST_F(tty_output, read_exactly_keeps_what_was_written_and_brings_everything_after) {
    auto out = open();
    ASSERT_NE(out, nullptr);
    std::string sent = pattern(700);
    curses_write(*out, sent);
    out->read_exactly();
    for (std::size_t size : {1u, 5000u, 40000u, 70000u, 20u}) {
        const std::string frame = pattern(size, sent.size());
        curses_write(*out, frame);
        out->collect();
        out->collect();  // nothing new: nothing twice
        sent += frame;
    }
    const std::string got = read_terminal(pty, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

TEST_F(tty_output, writes_through_stdio_and_more_than_a_pipe_holds_are_all_collected) {
    auto out = open();
    ASSERT_NE(out, nullptr);
    const std::string first = pattern(300 * 1024);
    curses_write(*out, first);
    const std::string second = pattern(1000, first.size());
    ASSERT_EQ(std::fwrite(second.data(), 1, second.size(), out->curses_stream()), second.size());
    out->collect();
    // Collected again with nothing new: nothing is sent twice.
    out->collect();
    const std::string got = read_terminal(pty, first.size() + second.size());
    ASSERT_EQ(got.size(), first.size() + second.size());
    EXPECT_TRUE(got == first + second);
}

TEST_F(tty_output, a_terminal_that_stops_reading_congests_at_the_bound_and_recovers) {
    constexpr std::size_t bound = 8 * 1024;
    constexpr std::size_t chunk = 512;
    auto out = open(bound);
    ASSERT_NE(out, nullptr);
    std::string sent;
    // The terminal is never read here: its buffer fills, then ours.
    while (!out->congested()) {
        ASSERT_LT(sent.size(), 16u * 1024 * 1024) << "never congested";
        const std::size_t before = out->pending();
        const std::string frame = pattern(chunk, sent.size());
        curses_write(*out, frame);
        out->collect();
        sent += frame;
        if (out->congested()) {
            EXPECT_LT(before, bound);
            EXPECT_GE(out->pending(), bound);
        }
        host::run_once(0);
    }
    EXPECT_LT(out->pending(), bound + chunk);

    const std::string got = read_terminal(pty, sent.size());
    EXPECT_FALSE(out->congested());
    EXPECT_EQ(out->pending(), 0u);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    // Nothing owed: writability is no longer watched, so a terminal with room
    // does not end every wait.
    EXPECT_EQ(host::run_once(0), 0);
}

TEST_F(tty_output, the_handed_descriptor_keeps_its_flags) {
    struct flags_case {
        const char* name;
        int extra;
    };
    const flags_case table[] = {{"blocking", 0}, {"already non-blocking", O_NONBLOCK}, {"appending", O_APPEND}};
    const int base = ::fcntl(pty.slave, F_GETFL);
    ASSERT_GE(base, 0);
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::fcntl(pty.slave, F_SETFL, (base & ~O_NONBLOCK) | c.extra), 0);
        const int before = ::fcntl(pty.slave, F_GETFL);
        host::run_once(0);  // the loop's own descriptors exist before counting
        const int descriptors = open_descriptors();
        {
            auto out = open();
            ASSERT_NE(out, nullptr);
            EXPECT_NE(out->fd(), pty.slave);
            EXPECT_NE(::fcntl(out->fd(), F_GETFL) & O_NONBLOCK, 0);
            curses_write(*out, pattern(100 * 1024));  // more than the terminal holds unread
            out->collect();
            EXPECT_GT(out->pending(), 0u);
            EXPECT_EQ(::fcntl(pty.slave, F_GETFL), before);
        }
        EXPECT_EQ(::fcntl(pty.slave, F_GETFL), before);
        EXPECT_EQ(open_descriptors(), descriptors);  // the terminal's and the memory file's closed
        EXPECT_EQ(host::run_once(0), 0);             // and nothing left watched
        std::string drained;
        pty.read_into(drained);
    }
}

TEST_F(tty_output, open_refuses_what_is_not_a_terminal) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::string reason;
    EXPECT_EQ(terminal::tty_output::open(p[1], reason), nullptr);
    EXPECT_NE(reason.find("not a terminal"), std::string::npos) << reason;
    ::close(p[0]);
    ::close(p[1]);
}

TEST_F(tty_output, a_terminal_that_hangs_up_drops_what_is_owed_and_stops_watching) {
    auto out = open();
    ASSERT_NE(out, nullptr);
    curses_write(*out, pattern(200 * 1024));
    out->collect();
    ASSERT_GT(out->pending(), 0u);
    pty.close_master();
    // The loop delivers the hang-up; the next write fails and ends it.
    for (int i = 0; i < 10 && !out->gone(); ++i) host::run_once(100);
    EXPECT_TRUE(out->gone());
    EXPECT_EQ(out->pending(), 0u);
    EXPECT_FALSE(out->congested());
    EXPECT_EQ(host::run_once(0), 0);  // a hung-up terminal would end every wait
    curses_write(*out, "late");
    out->collect();
    EXPECT_EQ(out->pending(), 0u);
    EXPECT_FALSE(out->flush_blocking(50ms));
}

TEST_F(tty_output, flush_blocking_gives_up_on_a_terminal_that_does_not_read) {
    auto out = open();
    ASSERT_NE(out, nullptr);
    curses_write(*out, pattern(200 * 1024));
    EXPECT_FALSE(out->flush_blocking(50ms));  // collects by itself
    EXPECT_GT(out->pending(), 0u);
    // What is left still goes out through the loop once the terminal reads.
    const std::string got = read_terminal(pty, 200 * 1024);
    EXPECT_TRUE(got == pattern(200 * 1024));
}

TEST_F(tty_output, flush_blocking_waits_for_a_slow_terminal) {
    auto out = open();
    ASSERT_NE(out, nullptr);
    const std::string screen = pattern(200 * 1024);
    curses_write(*out, screen);
    std::string got;
    std::thread reader([&] {
        // Reads in small sips with pauses, as a slow link would.
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (got.size() < screen.size() && std::chrono::steady_clock::now() < give_up) {
            char buf[8192];
            const ssize_t n = ::read(pty.master, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(1ms);
        }
    });
    const bool flushed = out->flush_blocking(20s);
    reader.join();
    EXPECT_TRUE(flushed);
    EXPECT_EQ(out->pending(), 0u);
    EXPECT_TRUE(got == screen);
}

TEST_F(tty_output, what_had_to_wait_is_followed_by_the_drained_call_once_the_terminal_takes_it) {
    auto out = open();
    ASSERT_NE(out, nullptr);
    int drained = 0;
    out->on_drained([&] { ++drained; });
    curses_write(*out, pattern(100));
    out->collect();
    EXPECT_EQ(out->pending(), 0u);
    EXPECT_EQ(drained, 0);  // nothing had to wait
    std::string got;
    pty.read_into(got);

    const std::string more = pattern(200 * 1024, 100);
    curses_write(*out, more);
    out->collect();
    ASSERT_GT(out->pending(), 0u);
    EXPECT_EQ(drained, 0);
    got += read_terminal(pty, 100 + more.size() - got.size());
    EXPECT_EQ(out->pending(), 0u);
    EXPECT_EQ(drained, 1);
    EXPECT_TRUE(got == pattern(100) + more);
}

TEST_F(tty_output, handed_back_it_has_its_flags_and_writes_nothing_until_taken_again) {
    const int base = ::fcntl(pty.slave, F_GETFL);
    auto out = open();
    ASSERT_NE(out, nullptr);
    const std::string screen = pattern(200 * 1024);
    curses_write(*out, screen);
    out->collect();
    ASSERT_GT(out->pending(), 0u);
    out->hand_back();
    EXPECT_EQ(::fcntl(out->fd(), F_GETFL) & O_NONBLOCK, base & O_NONBLOCK);
    EXPECT_FALSE(out->flush_blocking(50ms));  // must not block on a blocking descriptor
    std::string got;
    pty.read_into(got);
    const std::size_t before = got.size();
    EXPECT_EQ(host::run_once(50), 0);  // nothing watched meanwhile
    pty.read_into(got);
    EXPECT_EQ(got.size(), before);

    out->take_again();
    EXPECT_NE(::fcntl(out->fd(), F_GETFL) & O_NONBLOCK, 0);
    got += read_terminal(pty, screen.size() - got.size());
    EXPECT_TRUE(got == screen);
    EXPECT_EQ(out->pending(), 0u);
}

// After su the terminal is another user's: it cannot be opened again, by its
// name or through /proc/self/fd. The output then goes through the descriptor
// it was given, whose flags (shared with the shell) it gives back. Shown in a
// child that cannot open the path: made mode 0 and, as root, run as nobody.
TEST_F(tty_output, a_terminal_that_cannot_be_opened_again_is_written_through_its_own_descriptor) {
    const char* name = ::ttyname(pty.slave);
    ASSERT_NE(name, nullptr);
    const std::string path = name;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    const int base = ::fcntl(pty.slave, F_GETFL) & ~O_NONBLOCK;
    ASSERT_EQ(::fcntl(pty.slave, F_SETFL, base), 0);
    const std::string screen = pattern(100 * 1024);  // more than the terminal holds unread
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        auto quit = [&](const std::string& why) {
            [[maybe_unused]] ssize_t n = ::write(report[1], why.data(), why.size());
            ::_exit(why.empty() ? 0 : 1);
        };
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            quit("cannot become nobody");
        if (const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY); fd >= 0 || errno != EACCES)
            quit("the terminal's path can still be opened: the fault is not shown");
        std::string reason;
        auto out = terminal::tty_output::open(pty.slave, reason);
        if (!out) quit("not opened: " + reason);
        if ((::fcntl(pty.slave, F_GETFL) & O_NONBLOCK) == 0) quit("the output would block");
        curses_write(*out, screen);
        out->hand_back();  // as for a suspension
        if (::fcntl(pty.slave, F_GETFL) != base) quit("the flags were not given back at a suspension");
        out->take_again();
        if (!out->flush_blocking(30s)) quit("the screen did not go out");
        out.reset();
        if (::fcntl(pty.slave, F_GETFL) != base) quit("the flags were not given back at the end");
        quit("");
    }
    ::close(report[1]);
    std::string got;
    int status = -1;
    const auto give_up = std::chrono::steady_clock::now() + 40s;
    while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < give_up) {
        pty.read_into(got);
        std::this_thread::sleep_for(1ms);
    }
    if (std::chrono::steady_clock::now() >= give_up) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    pty.read_into(got);
    ::chmod(path.c_str(), st.st_mode & 07777);
    std::string why;
    char buf[256];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) why.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << why;
    EXPECT_TRUE(got == screen) << got.size() << " of " << screen.size() << " bytes";
    EXPECT_EQ(::fcntl(pty.slave, F_GETFL), base);  // the same description the child used
}

}  // namespace
