#include "line/host_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/loop.h"
#include "host/refresh.h"
#include "line/termios2.h"
#include "line/open_line.h"
#include "tests/support/fake_serial.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// A pseudo-terminal standing for the line: the backend opens the slave by
// its path, the test plays the controller on the master and inspects the
// slave's settings through a descriptor of its own.
class pty_line : public testing::Test {
protected:
    void SetUp() override {
        char name[128] = {};
        ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0) << std::strerror(errno);
        path_ = name;
    }
    void TearDown() override {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }

    std::unique_ptr<line::host_serial> open_device() {
        std::string reason;
        auto dev = line::open_host_device(path_, reason);
        EXPECT_NE(dev, nullptr) << reason;
        return dev;
    }

    void send(const bytes& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(master_, data.data() + done, data.size() - done);
            ASSERT_GT(n, 0) << std::strerror(errno);
            done += static_cast<std::size_t>(n);
        }
    }

    termios slave_settings() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(slave_, &t), 0);
        return t;
    }

    void close_master() {
        ::close(master_);
        master_ = -1;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// Takes bytes until want of them have come or the line stays quiet for a
// second; waits in the machine's own poll between them.
std::vector<line::received_byte> take(line::host_serial& dev, std::size_t want) {
    std::vector<line::received_byte> got;
    int quiet = 0;
    while (got.size() < want && quiet < 10) {
        line::received_byte r;
        if (dev.take_byte(r)) {
            got.push_back(r);
            quiet = 0;
        } else if (host::run_once(100) == 0) {
            ++quiet;
        }
    }
    return got;
}

bytes values_of(const std::vector<line::received_byte>& got) {
    bytes out;
    for (const auto& r : got) out.push_back(r.value);
    return out;
}

bool any_flag(const std::vector<line::received_byte>& got) {
    for (const auto& r : got)
        if (r.parity_error || r.framing_error || r.break_received || r.overrun) return true;
    return false;
}

TEST_F(pty_line, every_byte_value_arrives_in_order_unflagged) {
    auto dev = open_device();
    ASSERT_NE(dev, nullptr);
    bytes sent;
    for (int i = 0; i < 256; ++i) sent.push_back(static_cast<std::uint8_t>(i));
    sent.push_back(0xFF);
    sent.push_back(0x00);
    send(sent);
    auto got = take(*dev, sent.size() + 1);
    EXPECT_EQ(values_of(got), sent);
    EXPECT_FALSE(any_flag(got));
}

TEST_F(pty_line, escaped_ff_split_across_reads_is_one_byte) {
    auto dev = open_device();
    ASSERT_NE(dev, nullptr);
    // The driver doubles FF; this puts the pair across the end of a read.
    bytes sent(line::host_serial::chunk - 1, 'a');
    sent.push_back(0xFF);
    sent.push_back('b');
    send(sent);
    auto got = take(*dev, sent.size() + 1);
    EXPECT_EQ(values_of(got), sent);
    EXPECT_FALSE(any_flag(got));
}

TEST_F(pty_line, large_burst_arrives_whole_and_in_order) {
    auto dev = open_device();
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK), 0);
    bytes sent(24 * 1024);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    std::size_t written = 0;
    std::vector<line::received_byte> got;
    int quiet = 0;
    while (got.size() < sent.size() && quiet < 10) {
        if (written < sent.size()) {
            ssize_t n = ::write(master_, sent.data() + written, sent.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
        }
        line::received_byte r;
        bool took = false;
        while (dev->take_byte(r)) {
            got.push_back(r);
            took = true;
        }
        // As the machine does: after the device came up empty, it is read
        // again once poll has reported input.
        if (took) {
            quiet = 0;
        } else if (host::run_once(written < sent.size() ? 10 : 100) == 0 && written == sent.size()) {
            ++quiet;
        }
    }
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_EQ(values_of(got), sent);
    EXPECT_FALSE(any_flag(got));
}

TEST_F(pty_line, link_status_is_found_from_the_backend_alone) {
    std::string reason;
    std::unique_ptr<line::host_line> dev = line::open_line(path_, reason);
    ASSERT_NE(dev, nullptr) << reason;
    const line::link_status* st = line::link_status_of(*dev);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st, &dynamic_cast<line::host_serial&>(*dev).status());
    EXPECT_EQ(st->path, path_);
    pc::test::fake_serial other;
    EXPECT_EQ(line::link_status_of(other), nullptr);
}

TEST_F(pty_line, bytes_waiting_before_the_open_are_discarded) {
    send({'o', 'l', 'd', '\n'});
    // The slave is still canonical: wait until the line has reached it.
    pollfd p{slave_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    auto dev = open_device();
    ASSERT_NE(dev, nullptr);
    send({'n', 'e', 'w'});
    EXPECT_EQ(values_of(take(*dev, 4)), (bytes{'n', 'e', 'w'}));
}

// A controller may speak the moment its line is opened, before the open has
// made its settings: that is no stale byte, and none of it is lost.
TEST(host_serial_open, bytes_sent_as_soon_as_the_line_is_opened_are_kept) {
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0) << std::strerror(errno);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        const std::string path = ::ptsname(master);
        // The master hangs up until someone opens the slave: then it answers at once.
        std::thread controller([master] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (;;) {
                pollfd p{master, POLLIN, 0};
                if (::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0) break;
                if (std::chrono::steady_clock::now() > until) return;
            }
            const char hello[] = "[0123]";
            ASSERT_EQ(::write(master, hello, 6), 6);
        });
        std::string reason;
        auto dev = line::open_host_device(path, reason);
        controller.join();
        ASSERT_NE(dev, nullptr) << reason;
        EXPECT_EQ(values_of(take(*dev, 6)), (bytes{'[', '0', '1', '2', '3', ']'}));
        dev.reset();
        ::close(master);
    }
}

TEST_F(pty_line, open_makes_the_line_raw_without_flow_control) {
    auto dev = open_device();
    ASSERT_NE(dev, nullptr);
    termios t = slave_settings();
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | IGNPAR | ISTRIP | IGNBRK | BRKINT | ICRNL), 0u);
    EXPECT_EQ(t.c_iflag & (INPCK | PARMRK), INPCK | PARMRK);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

struct line_case {
    const char* name;
    line::line_settings settings;
    speed_t speed;
    tcflag_t kept;  // of PARODD | CMSPAR | CSTOPB
    bool as_asked;
};

// A pseudo-terminal forces 8 data bits without parity and keeps the rest,
// so it shows both the settings and the read-back check at work.
TEST_F(pty_line, line_settings_reach_the_device_and_are_read_back) {
    auto dev = open_device();
    ASSERT_NE(dev, nullptr);
    using pm = line::parity_mode;
    // In this order each case also undoes the one before.
    const line_case cases[] = {
        {"9600 8N1", {9600, 8, pm::none, 1}, B9600, 0, true},
        {"1200 7E2", {1200, 7, pm::even, 2}, B1200, CSTOPB, false},
        {"115200 8O1", {115200, 8, pm::odd, 1}, B115200, PARODD, false},
        {"2400 7M1", {2400, 7, pm::mark, 1}, B2400, PARODD | CMSPAR, false},
        {"9600 8N1 after mark", {9600, 8, pm::none, 1}, B9600, 0, true},
        {"300 6S1", {300, 6, pm::space, 1}, B300, CMSPAR, false},
        {"110 8N2", {110, 8, pm::none, 2}, B110, CSTOPB, true},
        {"19200 8N1", {19200, 8, pm::none, 1}, B19200, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev->apply_line(c.settings);
        EXPECT_EQ(dev->line_as_asked(), c.as_asked);
        termios t = slave_settings();
        EXPECT_EQ(::cfgetospeed(&t), c.speed);
        EXPECT_EQ(::cfgetispeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR | CSTOPB), c.kept);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
    }
}

TEST_F(pty_line, rate_without_a_constant_goes_through_the_arbitrary_rate_interface) {
    auto dev = open_device();
    ASSERT_NE(dev, nullptr);
    for (std::uint32_t baud : {115200u / 7, 115200u / 1000, 1u}) {
        SCOPED_TRACE(baud);
        dev->apply_line({baud, 8, line::parity_mode::none, 1});
        EXPECT_TRUE(dev->line_as_asked());
        EXPECT_EQ(line::device_rate(slave_), baud);
    }
    // And back to a standard rate.
    dev->apply_line({9600, 8, line::parity_mode::none, 1});
    EXPECT_EQ(line::device_rate(slave_), 9600u);
    termios t = slave_settings();
    EXPECT_EQ(::cfgetospeed(&t), B9600);
}

TEST_F(pty_line, rate_zero_never_hangs_the_line_up) {
    auto dev = open_device();
    ASSERT_NE(dev, nullptr);
    dev->apply_line({19200, 8, line::parity_mode::none, 1});
    dev->apply_line({0, 8, line::parity_mode::none, 2});
    termios t = slave_settings();
    EXPECT_EQ(::cfgetospeed(&t), B19200);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
}

TEST_F(pty_line, settings_and_exclusive_flag_are_given_back) {
    termios before = slave_settings();
    auto rate_before = line::device_rate(slave_);
    {
        auto dev = open_device();
        ASSERT_NE(dev, nullptr);
        int excl = 0;
        ASSERT_EQ(::ioctl(slave_, TIOCGEXCL, &excl), 0);
        EXPECT_NE(excl, 0);
        dev->apply_line({115200 / 7, 7, line::parity_mode::mark, 2});
    }
    termios after = slave_settings();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
    EXPECT_EQ(line::device_rate(slave_), rate_before);
    int excl = 1;
    ASSERT_EQ(::ioctl(slave_, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    // The lock went with the descriptor.
    EXPECT_EQ(::flock(slave_, LOCK_EX | LOCK_NB), 0);
}

TEST_F(pty_line, a_custom_rate_found_at_open_is_put_back) {
    ASSERT_TRUE(line::set_custom_rate(slave_, 31250));
    {
        auto dev = open_device();
        ASSERT_NE(dev, nullptr);
        dev->apply_line({9600, 8, line::parity_mode::none, 1});
        ASSERT_EQ(line::device_rate(slave_), 9600u);
    }
    EXPECT_EQ(line::device_rate(slave_), 31250u);
}

TEST_F(pty_line, device_held_by_another_opener_is_in_use) {
    int other = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    std::string reason;
    EXPECT_EQ(line::open_host_device(path_, reason), nullptr);
    EXPECT_NE(reason.find(path_), std::string::npos) << reason;
    EXPECT_NE(reason.find("in use"), std::string::npos) << reason;
    ::close(other);
}

TEST_F(pty_line, backend_holds_the_device_against_others) {
    auto dev = open_device();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(::flock(slave_, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    std::string reason;
    EXPECT_EQ(line::open_line(path_, reason), nullptr);
    EXPECT_NE(reason.find("in use"), std::string::npos) << reason;
}

TEST(host_serial_open, missing_device_and_non_terminal_say_so) {
    struct {
        const char* path;
        const char* says;
    } const cases[] = {
        {"/dev/vexmon-no-such-tty", "does not exist"},
        {"/dev/null", "not a terminal device"},
    };
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_EQ(line::open_line(c.path, reason), nullptr);
        EXPECT_NE(reason.find(c.path), std::string::npos) << reason;
        EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
    }
}

TEST_F(pty_line, other_side_closing_stops_delivery_and_watching) {
    auto dev = open_device();
    ASSERT_NE(dev, nullptr);
    send({'a', 'b'});
    EXPECT_EQ(values_of(take(*dev, 2)), (bytes{'a', 'b'}));
    EXPECT_FALSE(dev->lost());
    close_master();
    EXPECT_EQ(host::run_once(1000), 1);
    EXPECT_TRUE(dev->lost());
    line::received_byte r;
    EXPECT_FALSE(dev->take_byte(r));
    // Unwatched: a further wait finds nothing ready instead of spinning on
    // the hang-up.
    EXPECT_EQ(host::run_once(0), 0);
    dev->apply_line({9600, 8, line::parity_mode::none, 1});
    dev->set_modem_outputs(false, false);
    dev->write_byte('x');
    EXPECT_FALSE(dev->take_byte(r));
    EXPECT_EQ(dev->path(), path_);
}

// Its number goes to the next pseudo-terminal made, another program's: a
// line named by it is never opened again, whoever comes to hold it.
TEST_F(pty_line, a_pseudo_terminal_named_by_its_number_is_not_reopened_once_its_other_end_closed) {
    auto dev = open_device();
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(path_.rfind("/dev/pts/", 0), 0u) << path_;
    close_master();
    EXPECT_EQ(host::run_once(1000), 1);
    EXPECT_EQ(dev->status().state, line::link_state::given_up);
    EXPECT_EQ(dev->status().last_failure.rfind(path_ + " is a pseudo-terminal whose other end has closed", 0), 0u)
        << dev->status().last_failure;
    EXPECT_NE(dev->status().last_failure.find("socat's link="), std::string::npos) << dev->status().last_failure;
    // Past the time a reopen would be tried: no timer, no attempt, nothing open.
    int other_master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(other_master, 0);
    ASSERT_EQ(::grantpt(other_master), 0);
    ASSERT_EQ(::unlockpt(other_master), 0);
    const auto until = std::chrono::steady_clock::now() + 2 * line::host_serial::retry_every;
    line::received_byte r;
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_FALSE(dev->take_byte(r));
        EXPECT_EQ(host::run_once(100), 0) << "something woke a line that is not tried again";
    }
    EXPECT_EQ(dev->reopen_attempts(), 0u);
    EXPECT_EQ(dev->status().state, line::link_state::given_up);
    ::close(other_master);
}

TEST_F(pty_line, arriving_input_wakes_the_wait_once_until_taken) {
    auto dev = open_device();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(host::run_once(0), 0);
    send({'x'});
    EXPECT_EQ(host::run_once(1000), 1);
    // Not taken yet: waiting again must not return at once for the same byte.
    EXPECT_EQ(host::run_once(0), 0);
    EXPECT_EQ(values_of(take(*dev, 1)), (bytes{'x'}));
    // Taken, but not asked again: the next byte must still end a wait.
    send({'y'});
    EXPECT_EQ(host::run_once(1000), 1);
    EXPECT_EQ(values_of(take(*dev, 1)), (bytes{'y'}));
}

// Bytes waiting in the line's input queue, as the kernel holds them.
int queued(int fd) {
    int n = -1;
    EXPECT_EQ(::ioctl(fd, FIONREAD, &n), 0);
    return n;
}

bytes take_now(line::host_serial& dev) {
    bytes got;
    line::received_byte r;
    while (dev.take_byte(r)) got.push_back(r.value);
    return got;
}

TEST_F(pty_line, while_the_display_refreshes_a_busy_line_is_read_once_a_tick) {
    host::reset_loop();
    auto dev = open_device();
    ASSERT_NE(dev, nullptr);
    host::refresh::presented();
    host::refresh::owe();  // a change waits: the refresh ticks
    send({'a'});
    EXPECT_EQ(host::run_once(1000), 1);
    EXPECT_EQ(take_now(*dev), bytes{'a'});
    EXPECT_TRUE(dev->held());

    // What comes now stays in the kernel, unread and unwatched, until the
    // tick: only the tick's timer ends the wait.
    send({'b', 'c'});
    for (int i = 0; i < 100 && queued(slave_) < 2; ++i) ::usleep(1000);
    line::received_byte r;
    EXPECT_FALSE(dev->take_byte(r));
    EXPECT_EQ(host::run_once(1000), 1);
    EXPECT_FALSE(dev->held());
    EXPECT_EQ(queued(slave_), 2);
    EXPECT_EQ(take_now(*dev), (bytes{'b', 'c'}));
    // It waited at that tick, so another comes, at which the line is empty
    // and watched again; then the refresh stops.
    EXPECT_TRUE(dev->held());
    EXPECT_EQ(host::run_once(1000), 1);
    EXPECT_EQ(take_now(*dev), bytes{});
    EXPECT_FALSE(dev->held());
    for (int i = 0; i < 10 && host::refresh::ticking(); ++i) host::run_once(100);
    EXPECT_FALSE(host::refresh::ticking());
    send({'d'});
    EXPECT_EQ(host::run_once(1000), 1);
    EXPECT_EQ(take_now(*dev), bytes{'d'});
    EXPECT_FALSE(dev->held());  // no refresh under way: watched at once
    dev.reset();
    host::reset_loop();
}

TEST_F(pty_line, modem_ioctls_refused_by_a_pty_are_tolerated) {
    auto dev = open_device();
    ASSERT_NE(dev, nullptr);
    EXPECT_FALSE(dev->has_modem_lines());
    EXPECT_EQ(dev->modem_status(), std::nullopt);
    dev->set_modem_outputs(true, true);
    dev->set_modem_outputs(false, true);
    dev->set_break(true);
    dev->set_break(false);
    EXPECT_FALSE(dev->lost());
    EXPECT_FALSE(dev->counts_overruns());
    send({'o', 'k'});
    EXPECT_EQ(values_of(take(*dev, 2)), (bytes{'o', 'k'}));
}

TEST_F(pty_line, written_bytes_leave_unchanged) {
    auto dev = open_device();
    ASSERT_NE(dev, nullptr);
    dev->write_byte('\n');
    dev->write_byte(0xFF);
    std::uint8_t buf[8] = {};
    pollfd p{master_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    std::size_t got = 0;
    while (got < 2 && ::poll(&p, 1, 1000) == 1) {
        ssize_t n = ::read(master_, buf + got, sizeof buf - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(got, 2u);
    EXPECT_EQ(buf[0], '\n');  // no CR added: output processing is off
    EXPECT_EQ(buf[1], 0xFF);
}

}  // namespace
