/*
 * Runs the serial backend on pseudo-terminals and takes its line away, to check what it delivers,
 * reports and restores when the device goes and comes back. A pty_pair plays the adapter: its
 * master end sends as the controller would, and closing it is the unplugging. The backend is given
 * only the symlink link_, so a test decides what the next attempt finds by calling point_at before
 * it. Attempts are made from the loop's rounds or from take_byte, and fall due by the clock given
 * to open_device, which some tests replace with fake_clock to move time by hand.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/loop.h"
#include "line/host_serial.h"
#include "tests/support/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;

// Owns both ends of one terminal. The slave stays open here beside the backend's own descriptor,
// so the test can look at the queue, the settings and the locks from outside.
struct pty_pair {
    int master = -1;
    int slave = -1;
    std::string name;

    pty_pair() {
        char buf[128] = {};
        if (::openpty(&master, &slave, buf, nullptr, nullptr) != 0) ADD_FAILURE() << std::strerror(errno);
        name = buf;
    }
    ~pty_pair() { hang_up(); }
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;

    void hang_up() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
        master = slave = -1;
    }
    void send(const bytes& data) const {
        ASSERT_EQ(::write(master, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    // Until n bytes wait in the line's input queue (bounded).
    void wait_queued(int n) const {
        // FIONREAD counts without reading, so the bytes stay for the backend. The wait is at most
        // 200 rounds of 10 ms, two seconds, and the count must then be exact.
        int queued = 0;
        for (int i = 0; i < 200 && queued < n; ++i) {
            ASSERT_EQ(::ioctl(slave, FIONREAD, &queued), 0);
            if (queued < n) ::usleep(10000);
        }
        ASSERT_EQ(queued, n);
    }
    termios settings() const {
        // Settings belong to the terminal, not to a descriptor, so this shows what the backend has
        // set through its own.
        termios t{};
        EXPECT_EQ(::tcgetattr(slave, &t), 0);
        return t;
    }
};

using pc::test::fake_clock;

// The backend is opened on a symlink standing for a stable device name, which
// the test re-points as a replugged adapter would come back.
class lost_line : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vexmon-line-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        link_ = dir_ + "/line";
        point_at(first_.name);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void point_at(const std::string& target) {
        // symlink cannot replace an existing name, so the new link is made beside the old one and
        // renamed over it, in one step and without a moment where the path is missing.
        std::string next = link_ + ".next";
        ASSERT_EQ(::symlink(target.c_str(), next.c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(::rename(next.c_str(), link_.c_str()), 0) << std::strerror(errno);
    }

    std::unique_ptr<line::host_serial> open_device(host::clocks clock = {}) {
        std::string reason;
        auto dev = line::open_host_device(link_, reason, std::move(clock));
        EXPECT_NE(dev, nullptr) << reason;
        return dev;
    }

    // The master goes away and the machine's wait sees it. The path is left
    // leading nowhere: the lost number may go to another terminal at once.
    void lose(pty_pair& line, line::host_serial& dev) {
        line.hang_up();
        point_at(dir_ + "/unplugged");
        // take_byte is not called here, so the loss has to be noticed by the loop. 50 rounds of up
        // to 100 ms give it about five seconds.
        for (int i = 0; i < 50 && !dev.lost(); ++i) host::run_once(100);
        ASSERT_TRUE(dev.lost());
    }

    static bytes take_all(line::host_serial& dev) {
        bytes got;
        line::received_byte r;
        while (dev.take_byte(r)) got.push_back(r.value);
        return got;
    }

    // Bytes the controller sends from now, as the program takes them.
    static bytes take_sent(line::host_serial& dev, const pty_pair& line, const bytes& sent) {
        line.send(sent);
        bytes got;
        // Only rounds with no byte and no event count as quiet, so slow delivery gets more time
        // and a missing byte costs 20 rounds of 100 ms. A short result is returned, for the
        // caller's comparison to fail on.
        for (int quiet = 0; got.size() < sent.size() && quiet < 20;) {
            bytes more = take_all(dev);
            got.insert(got.end(), more.begin(), more.end());
            if (more.empty() && host::run_once(100) == 0) ++quiet;
        }
        return got;
    }

    pty_pair first_;
    std::string dir_;
    std::string link_;
};

TEST_F(lost_line, the_loops_own_timer_brings_it_back_with_nobody_asking_for_bytes) {
    // The run_once(-1) below sets no limit of its own: the backend's retry timer must wake it, as
    // the deadline is looked at only between rounds.
    auto dev = open_device();
    ASSERT_NE(dev, nullptr);
    lose(first_, *dev);
    // Terminals take the lowest free numbers: these two take those that a
    // program elsewhere, having lost its own line, may still be opening.
    pty_pair spare[2];
    pty_pair second;
    point_at(second.name);
    // Only the loop runs: nothing calls take_byte, as on a quiet line.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (dev->lost() && std::chrono::steady_clock::now() < deadline) host::run_once(-1);
    ASSERT_FALSE(dev->lost()) << dev->status().last_failure;
    EXPECT_EQ(dev->reopen_attempts(), 1u);
    EXPECT_EQ(take_sent(*dev, second, {'z'}), bytes{'z'});
}

TEST_F(lost_line, comes_back_on_the_same_path_with_the_line_as_last_programmed) {
    auto dev = open_device();
    ASSERT_NE(dev, nullptr);
    dev->apply_line({19200, 7, line::parity_mode::none, 2});
    dev->set_modem_outputs(true, true);
    EXPECT_EQ(take_sent(*dev, first_, {'a'}), bytes{'a'});

    lose(first_, *dev);
    line::received_byte r;
    EXPECT_FALSE(dev->take_byte(r));
    // Nothing is watched any more, so an idle wait sleeps instead of spinning.
    EXPECT_EQ(host::run_once(0), 0);

    pty_pair spare[2];  // as in the test above
    pty_pair second;
    point_at(second.name);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (dev->lost() && std::chrono::steady_clock::now() < deadline) {
        EXPECT_FALSE(dev->take_byte(r));
        host::run_once(50);
    }
    ASSERT_FALSE(dev->lost()) << dev->status().last_failure;
    EXPECT_EQ(dev->status().state, line::link_state::connected);

    // A Linux pseudo-terminal forces 8 data bits and no parity, so speed and stop bits are the
    // parts of 19200 7N2 that can be seen here.
    termios t = second.settings();
    EXPECT_EQ(::cfgetospeed(&t), B19200);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    // FF is the escape byte of PARMRK, so it comes out as a single byte only if the reopened
    // terminal marks errors the way the decoder expects.
    EXPECT_EQ(take_sent(*dev, second, {'b', 0xFF, 'c'}), (bytes{'b', 0xFF, 'c'}));

    // The reopened device is held, and given back, like the first.
    EXPECT_EQ(::flock(second.slave, LOCK_EX | LOCK_NB), -1);
    // A flock lock belongs to an open file, not to the process, so the test's own descriptor was
    // refused above. Destroying the backend must drop the lock and bring back line mode.
    dev.reset();
    EXPECT_EQ(::flock(second.slave, LOCK_EX | LOCK_NB), 0);
    EXPECT_NE(second.settings().c_lflag & ICANON, 0u);
}

struct mid_frame_case {
    const char* name;
    bytes sent;
    int queued;  // as the line holds them: a real FF is doubled
    bytes delivered;
};

TEST_F(lost_line, bytes_read_before_the_loss_are_delivered_and_none_invented) {
    const bytes frame = {'[', '1', 'A', '0', '0', '0', '0', '0'};
    // With the FF added below and doubled by the terminal, these chunk - 1 letters make chunk + 1
    // queued bytes. A read of chunk bytes therefore ends on the first FF, and its double is lost
    // with the terminal.
    bytes cut(line::host_serial::chunk - 1, 'a');
    bytes cut_sent = cut;
    cut_sent.push_back(0xFF);
    const mid_frame_case cases[] = {
        {"within a frame", frame, 8, frame},
        // The read ends between FF and its double: the half is no byte.
        {"half an escaped FF", cut_sent, static_cast<int>(line::host_serial::chunk) + 1, cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pty_pair line;
        point_at(line.name);
        fake_clock time;
        auto dev = open_device(time.clock());
        ASSERT_NE(dev, nullptr);
        line.send(c.sent);
        // All must be queued before the first take_byte, or its read could end somewhere other
        // than the case wants.
        line.wait_queued(c.queued);
        bytes got;
        line::received_byte r;
        // The first take reads the terminal; the bytes after these three wait in the backend, and
        // must still come from there after the loss.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(dev->take_byte(r));
            got.push_back(r.value);
        }
        lose(line, *dev);
        bytes rest = take_all(*dev);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, c.delivered);
        EXPECT_EQ(dev->status().bytes_received, c.delivered.size());
        EXPECT_EQ(dev->status().framing_errors + dev->status().breaks, 0u);
        EXPECT_FALSE(dev->take_byte(r));

        // Nor from what was cut short, once the line is back.
        pty_pair back;
        point_at(back.name);
        // The fake clock has stood still since the opening, so an attempt falls due only now, and
        // the take_byte below makes it.
        time.advance(line::host_serial::retry_every);
        EXPECT_FALSE(dev->take_byte(r));
        ASSERT_FALSE(dev->lost()) << dev->status().last_failure;
        // A half escape kept from before the loss would swallow this n.
        EXPECT_EQ(take_sent(*dev, back, {'n'}), bytes{'n'});
    }
}

TEST_F(lost_line, someone_elses_device_on_the_path_is_refused_until_the_right_one_returns) {
    fake_clock time;
    auto dev = open_device(time.clock());
    ASSERT_NE(dev, nullptr);
    lose(first_, *dev);

    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    pty_pair other_users;
    termios theirs = other_users.settings();
    // Giving a terminal to another user takes privilege. Without it this case is left out, and the
    // test ends as skipped after the other checks have run.
    bool chowned = ::fchown(other_users.slave, ::geteuid() + 4242, static_cast<gid_t>(-1)) == 0;

    // The right kind of device, but another program has it.
    pty_pair held;
    ASSERT_EQ(::flock(held.slave, LOCK_EX | LOCK_NB), 0);

    struct {
        std::string target;
        const char* says;
    } const impostors[] = {
        {"/dev/null", "another driver"},
        {fifo, "not a terminal device"},
        {held.name, "in use"},
        {other_users.name, "owned by another user"},
    };
    line::received_byte r;
    // Counts only the cases really tried, so each advance by retry_every must bring exactly one
    // attempt.
    std::uint64_t attempts = 0;
    for (const auto& c : impostors) {
        SCOPED_TRACE(c.target);
        if (c.target == other_users.name && !chowned) continue;
        point_at(c.target);
        time.advance(line::host_serial::retry_every);
        EXPECT_FALSE(dev->take_byte(r));
        EXPECT_EQ(dev->reopen_attempts(), ++attempts);
        EXPECT_TRUE(dev->lost());
        EXPECT_EQ(dev->status().state, line::link_state::retrying);
        EXPECT_NE(dev->status().last_failure.find(c.says), std::string::npos) << dev->status().last_failure;
        EXPECT_NE(dev->status().last_failure.find(link_), std::string::npos);
        EXPECT_EQ(host::run_once(0), 0);
    }
    // Not even touched: their terminal is as it was and free.
    termios after = other_users.settings();
    EXPECT_EQ(after.c_lflag, theirs.c_lflag);
    EXPECT_EQ(after.c_iflag, theirs.c_iflag);
    int excl = 1;
    // TIOCGEXCL reads the exclusive flag; one left set would keep other programs from opening
    // their own terminal.
    ASSERT_EQ(::ioctl(other_users.slave, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    EXPECT_EQ(::flock(other_users.slave, LOCK_EX | LOCK_NB), 0);
    EXPECT_NE(held.settings().c_lflag & ICANON, 0u);

    pty_pair right;
    point_at(right.name);
    time.advance(line::host_serial::retry_every);
    EXPECT_FALSE(dev->take_byte(r));
    EXPECT_FALSE(dev->lost()) << dev->status().last_failure;
    EXPECT_EQ(dev->status().last_failure, "");
    EXPECT_EQ(take_sent(*dev, right, {'o', 'k'}), (bytes{'o', 'k'}));
    if (!chowned) GTEST_SKIP() << "the other owner's case needs a chown";
}

TEST_F(lost_line, reopening_follows_the_retry_pace_not_the_poll_rate) {
    fake_clock time;
    auto dev = open_device(time.clock());
    ASSERT_NE(dev, nullptr);
    lose(first_, *dev);
    line::received_byte r;
    // Called at every interrupt point: many calls, no time passing.
    for (int i = 0; i < 5000; ++i) EXPECT_FALSE(dev->take_byte(r));
    EXPECT_EQ(dev->reopen_attempts(), 0u);

    const auto step = 10ms;
    const int steps = 1000;  // ten seconds
    std::vector<int> attempt_steps;
    for (int s = 1; s <= steps; ++s) {
        time.advance(step);
        for (int i = 0; i < 20; ++i) EXPECT_FALSE(dev->take_byte(r));
        // Notes the step in which the count rose. Were retry_every one second, per_retry would be
        // 100 and the attempts would have to fall on steps 100, 200 and so on up to 1000, whatever
        // the 20 calls per step.
        if (dev->reopen_attempts() > attempt_steps.size()) attempt_steps.push_back(s);
    }
    const int per_retry = static_cast<int>(line::host_serial::retry_every / step);
    ASSERT_EQ(attempt_steps.size(), static_cast<std::size_t>(steps / per_retry));
    for (std::size_t i = 0; i < attempt_steps.size(); ++i)
        EXPECT_EQ(attempt_steps[i], static_cast<int>(i + 1) * per_retry) << "attempt " << i;
    EXPECT_NE(dev->status().last_failure.find("does not exist"), std::string::npos) << dev->status().last_failure;
}

TEST_F(lost_line, status_changes_only_when_something_shown_does) {
    fake_clock time;
    auto dev = open_device(time.clock());
    ASSERT_NE(dev, nullptr);
    const line::link_status& s = dev->status();
    EXPECT_EQ(s.path, link_);
    EXPECT_EQ(s.state, line::link_state::connected);
    EXPECT_EQ(s.last_byte, std::nullopt);

    std::uint64_t g = s.generation;
    // Tells whether the generation moved since the last call and starts anew from there, so each
    // call covers just the steps before it.
    auto changed = [&] {
        bool moved = s.generation != g;
        g = s.generation;
        return moved;
    };
    // A hundred calls and 100 ms of fake time. That must stay below retry_every, or idling after
    // the loss would already bring an attempt and change the state.
    auto idle = [&] {
        line::received_byte r;
        for (int i = 0; i < 100; ++i) {
            dev->take_byte(r);
            host::run_once(0);
            time.advance(1ms);
        }
    };

    dev->apply_line({9600, 8, line::parity_mode::none, 1});
    EXPECT_TRUE(changed());
    EXPECT_EQ(s.line, "9600 8N1");
    dev->apply_line({9600, 8, line::parity_mode::none, 1});
    idle();
    EXPECT_FALSE(changed());

    auto sent_at = time.wall;
    EXPECT_EQ(take_sent(*dev, first_, {'x'}), bytes{'x'});
    EXPECT_TRUE(changed());
    EXPECT_EQ(s.bytes_received, 1u);
    ASSERT_TRUE(s.last_byte.has_value());
    EXPECT_GE(*s.last_byte, sent_at);
    idle();
    EXPECT_FALSE(changed());

    auto lost_at = time.wall;
    lose(first_, *dev);
    EXPECT_TRUE(changed());
    EXPECT_EQ(s.state, line::link_state::lost);
    EXPECT_EQ(s.lost_since, lost_at);
    idle();
    EXPECT_FALSE(changed());

    time.advance(line::host_serial::retry_every);
    idle();
    EXPECT_TRUE(changed());
    EXPECT_EQ(s.state, line::link_state::retrying);
    // The same failure again shows nothing new.
    time.advance(line::host_serial::retry_every);
    idle();
    EXPECT_GE(dev->reopen_attempts(), 2u);
    EXPECT_FALSE(changed());

    // The driver reprograms the port while the line is away: shown, and used.
    dev->apply_line({2400, 8, line::parity_mode::none, 1});
    EXPECT_TRUE(changed());
    EXPECT_EQ(s.line, "2400 8N1");

    pty_pair second;
    point_at(second.name);
    time.advance(line::host_serial::retry_every);
    idle();
    EXPECT_TRUE(changed());
    EXPECT_EQ(s.state, line::link_state::connected);
    // The time of the loss and the byte count outlast the reconnection, and the speed is the one
    // set while the line was away, not the 9600 before it.
    EXPECT_EQ(s.lost_since, lost_at);
    termios t = second.settings();
    EXPECT_EQ(::cfgetospeed(&t), B2400);
    idle();
    EXPECT_FALSE(changed());
    EXPECT_EQ(s.bytes_received, 1u);
}

TEST(note_received, counts_bytes_and_each_kind_of_line_error) {
    line::link_status s;
    auto at = std::chrono::system_clock::time_point{std::chrono::seconds(42)};
    line::received_byte plain{'a'};
    line::received_byte parity{'b', true, false, false, false};
    line::received_byte framing{'c', false, true, false, false};
    line::received_byte brk{0, false, true, true, false};
    line::received_byte overrun{'d', false, false, false, true};
    // The break carries the framing flag as well, so it adds to both counts: framing_errors is 2,
    // from c and the break. It also counts as a byte, and each byte moves the generation by one,
    // giving 6.
    for (const auto& r : {plain, parity, framing, brk, overrun, plain}) line::note_received(s, r, at);
    EXPECT_EQ(s.bytes_received, 6u);
    EXPECT_EQ(s.parity_errors, 1u);
    EXPECT_EQ(s.framing_errors, 2u);
    EXPECT_EQ(s.breaks, 1u);
    EXPECT_EQ(s.overruns, 1u);
    EXPECT_EQ(s.last_byte, at);
    EXPECT_EQ(s.generation, 6u);
}

}  // namespace
