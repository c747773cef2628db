// A terminal that stops reading (a stalled connection, a frozen window) while
// the controller keeps talking: the line is drained all the same, the display
// catches up once the terminal reads again, and an end still ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "tests/e2e/vexmon_session.h"

namespace {

using e2e::vexmon_session;

// Far more than a pseudo-terminal holds, so that it all gets through only
// if the program keeps reading.
constexpr std::size_t stream_bytes = 256 * 1024;
// Enough updates, one by one, to fill the terminal several times over, at a
// pace that even a sanitizer build takes in its stride (a display that is
// behind on its line draws only once it has caught up).
constexpr std::size_t paced_bytes = 32 * 1024;
constexpr std::size_t paced_chunk = 256;
constexpr auto pace = std::chrono::milliseconds(10);

// Writes everything, waiting while the line is full; false if it stays full
// for stuck_ms on end (nobody is reading it).
bool write_unless_stuck(int fd, std::string_view bytes, int stuck_ms = 20000) {
    auto last_progress = std::chrono::steady_clock::now();
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            last_progress = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() - last_progress > std::chrono::milliseconds(stuck_ms)) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    return true;
}

// How much a pseudo-terminal holds unread on this kernel.
std::size_t terminal_capacity() {
    e2e::pty_pair pty;
    termios raw{};
    tcgetattr(pty.slave(), &raw);
    cfmakeraw(&raw);
    tcsetattr(pty.slave(), TCSANOW, &raw);
    fcntl(pty.slave(), F_SETFL, fcntl(pty.slave(), F_GETFL) | O_NONBLOCK);
    const std::string block(512, 'x');
    std::size_t held = 0;
    for (ssize_t n; (n = ::write(pty.slave(), block.data(), block.size())) > 0;) held += static_cast<std::size_t>(n);
    return held;
}

// Status frames that never light every lamp (no digit F) and touch-tones
// 0 to 9, in random order.
std::string busy_stream(std::size_t bytes, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const char hex[] = "0123456789ABCDE";
    std::string out;
    while (out.size() < bytes) {
        if (rng() % 4 == 0) {
            out += "{0";
            out += hex[rng() % 10];
            out += "}";
        } else {
            out += '[';
            for (int d = 0; d < 14; ++d) out += hex[rng() % 15];
            out += ']';
        }
    }
    return out;
}

// Every lamp lit and the ticker ending in "*#*#*#*#": nothing in busy_stream
// looks like that.
const std::string final_state = "[FFFFFFFFFFFFFF]{0E}{0F}{0E}{0F}{0E}{0F}{0E}{0F}";

bool shows_final_state(const vexmon_session& s) {
    std::string ticker = s.row(22);
    while (!ticker.empty() && (ticker.back() == ' ' || static_cast<unsigned char>(ticker.back()) >= 0x80)) {
        ticker.pop_back();  // the frame's right edge and the blanks before it
    }
    const bool ticker_done = ticker.size() >= 8 && ticker.compare(ticker.size() - 8, 8, "*#*#*#*#") == 0;
    // The panel's lamps: rows 4-11 at four columns, rows 13-20 at three.
    std::string lamps;
    for (int r = 4; r <= 11; ++r)
        for (int c : {5, 22, 39, 56}) lamps += s.text(r, c, 1);
    for (int r = 13; r <= 20; ++r)
        for (int c : {22, 39, 56}) lamps += s.text(r, c, 1);
    return ticker_done && lamps == std::string(56, 'X');
}

TEST(stalled_terminal, the_line_keeps_flowing_and_the_display_catches_up_when_the_terminal_reads_again) {
    vexmon_session s;
    ASSERT_TRUE(s.wait_running(1)) << s.dump();
    s.settle();

    // From here nobody reads the terminal. Paced at first, so that the
    // display draws many updates and fills it; then at full speed.
    const std::string paced = busy_stream(paced_bytes, 3);
    for (std::size_t at = 0; at < paced.size(); at += paced_chunk) {
        ASSERT_TRUE(write_unless_stuck(s.com(1).master(), std::string_view(paced).substr(at, paced_chunk)));
        std::this_thread::sleep_for(pace);
    }
    ASSERT_TRUE(write_unless_stuck(s.com(1).master(), busy_stream(stream_bytes, 1)))
        << "the program stopped taking the line's bytes";
    ASSERT_TRUE(write_unless_stuck(s.com(1).master(), final_state));
    ASSERT_TRUE(s.prog().running());

    // What piled up shows that the terminal was full and the drawing held up.
    const std::string backlog = s.prog().read_some(0);
    EXPECT_GE(backlog.size(), terminal_capacity() * 3 / 4) << "the terminal never filled up: nothing was tested";
    ASSERT_TRUE(s.wait_for([&] { return shows_final_state(s); })) << s.dump();
    s.settle();
    EXPECT_TRUE(shows_final_state(s)) << s.dump();
    EXPECT_TRUE(s.title_shown()) << s.dump();

    s.prog().send("q");
    ASSERT_EQ(s.finish(), 0);
    EXPECT_EQ(s.prog().terminal_changes(), "");
}

TEST(stalled_terminal, sigterm_still_ends_with_the_port_and_the_terminal_modes_given_back) {
    vexmon_session s;
    ASSERT_TRUE(s.wait_running(1)) << s.dump();
    s.settle();
    const std::string paced = busy_stream(paced_bytes, 2);
    for (std::size_t at = 0; at < paced.size(); at += paced_chunk) {
        ASSERT_TRUE(write_unless_stuck(s.com(1).master(), std::string_view(paced).substr(at, paced_chunk)));
        std::this_thread::sleep_for(pace);
    }

    s.prog().signal(SIGTERM);
    // Still not reading: the end must not wait for the terminal.
    bool ended = false;
    for (int i = 0; i < 400 && !ended; ++i) {  // a hang detector, not a time limit
        ended = !s.prog().running();
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ended) << "a terminal that does not read kept the program from ending";
    ASSERT_EQ(s.finish(), 128 + SIGTERM);
    EXPECT_EQ(s.prog().terminal_changes(), "");
    EXPECT_EQ(e2e::termios_differences(s.com_before(1), s.com(1).settings()), "");
}

}  // namespace
