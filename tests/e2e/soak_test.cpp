// Millions of stream bytes through a pseudo-terminal into the running display
// as fast as it takes them: the kernel's buffer pushes back, and nothing may
// be lost while the program drains it. The final screen must be the one the
// frames sent imply.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pc/dos.h"
#include "pc/test_seams.h"
#include "tests/support/e2e_program.h"
#include "tests/support/soak_stream.h"
#include "tests/support/vterm_screen.h"
#include "vexmon/decoder.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
#define SOAK_SANITIZED 1
#endif
#endif

namespace {

using clock_type = std::chrono::steady_clock;

#ifdef SOAK_SANITIZED
constexpr std::size_t stream_size = 300'000;
#else
constexpr std::size_t stream_size = 2'000'000;
#endif

// Generous: a sanitizer build on a loaded machine starts and drains slowly.
constexpr auto start_limit = std::chrono::seconds(30);
constexpr auto drain_limit = std::chrono::seconds(60);

long resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

std::string dump(const e2e::vterm_screen& vt) {
    std::string s;
    for (int r = 0; r < vt.rows(); ++r) s += "|" + vt.row_text(r) + "\n";
    return s;
}

std::string mismatches(const e2e::vterm_screen& vt, const std::vector<std::string>& want) {
    std::string out;
    for (int r = 0; r < vt.rows(); ++r) {
        const std::string got = vt.row_text(r);
        const std::string& w = want[static_cast<std::size_t>(r)];
        if (got != w) out += "row " + std::to_string(r + 1) + ":\n  got  |" + got + "\n  want |" + w + "\n";
    }
    return out;
}

class soak_run {
public:
    soak_run() {
        e2e::program_options options;
        options.binary = VEXMON_BIN;
        options.env["VEXMON_COM1"] = line_.path();
        prog_ = std::make_unique<e2e::program>(options);
    }

    e2e::serial_line& line() { return line_; }
    e2e::program& prog() { return *prog_; }
    const e2e::vterm_screen& screen() const { return vt_; }
    std::size_t terminal_bytes() const { return prog_->output().size(); }

    // Takes what the program wrote to its terminal meanwhile.
    void pump(int ms) {
        prog_->read_some(ms);
        const std::string& out = prog_->output();
        if (out.size() > fed_) vt_.feed(std::string_view(out).substr(fed_));
        fed_ = out.size();
    }

    bool port_open() const {
        unsigned baud = 0;
        int bits = 0;
        bool parity = false, two_stop = false;
        return line_.slave_settings(baud, bits, parity, two_stop) && baud == 9600;
    }

    bool wait_running() {
        const auto give_up = clock_type::now() + start_limit;
        while (clock_type::now() < give_up) {
            pump(20);
            if (vt_.row_text(1).find("VXT-9 Status Display V4.17") != std::string::npos && port_open()) return true;
            if (!prog_->running()) return false;
        }
        return false;
    }

    // Writes all of bytes whenever the line has room, reading the terminal
    // meanwhile. False, with why, when the line or the program goes away.
    bool send_all(const std::string& bytes, std::string& why) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            pollfd p{line_.master(), POLLOUT, 0};
            if (::poll(&p, 1, 20) < 0 && errno != EINTR) {
                why = std::string("poll: ") + std::strerror(errno);
                return false;
            }
            if ((p.revents & (POLLHUP | POLLERR)) != 0) {
                why = "the program closed the line after " + std::to_string(sent) + " bytes";
                return false;
            }
            if ((p.revents & POLLOUT) != 0) {
                const std::size_t chunk = std::min<std::size_t>(bytes.size() - sent, 65536);
                const ssize_t n = ::write(line_.master(), bytes.data() + sent, chunk);
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    why = std::string("write: ") + std::strerror(errno);
                    return false;
                }
            }
            pump(0);
            if (!prog_->running()) {
                why = "the program ended after " + std::to_string(sent) + " bytes";
                return false;
            }
        }
        return true;
    }

    bool wait_screen(const std::vector<std::string>& want) {
        const auto give_up = clock_type::now() + drain_limit;
        while (clock_type::now() < give_up) {
            pump(20);
            if (mismatches(vt_, want).empty()) return true;
            if (!prog_->running()) return false;
        }
        return false;
    }

private:
    e2e::serial_line line_;
    std::unique_ptr<e2e::program> prog_;
    e2e::vterm_screen vt_;
    std::size_t fed_ = 0;
};

// The decoder, in the program's window, fed bytes in this process.
std::string decoded_mismatches(const std::string& bytes, const std::vector<std::string>& want) {
    pc::test::reset();
    dos::window(2, 2, 80, 24);
    for (char c : bytes) dos::process_sci_in(c);
    // The panel, ticker and message rows; frame and title are not the
    // decoder's. Everything expected there is ASCII.
    std::string out;
    for (int row = 3; row <= 23; ++row) {
        const std::string& w = want[static_cast<std::size_t>(row - 1)];
        std::string expect(78, ' ');
        // w starts with the 3-byte frame glyph; columns 2 to 79 follow.
        for (std::size_t i = 3; i < w.size() && i - 3 < 78 && static_cast<unsigned char>(w[i]) < 0x80; ++i)
            expect[i - 3] = w[i];
        const std::string got = pc::test::row_text(row).substr(1, 78);
        if (got != expect) out += "row " + std::to_string(row) + ": |" + got + "|\n";
    }
    return out;
}

// What the soak relies on: the screen worked out from the frames is the one
// the decoder draws; losing the opener of a frame that follows an open one, or
// a closer before bytes between frames, changes it wherever it happens, and so
// do nearly all losses of a run of bytes.
TEST(soak_stream, the_expected_screen_is_drawn_and_losses_anywhere_change_it) {
    const soak::stream s = soak::make_stream(7, 3000);
    const std::vector<std::string> want = soak::expected_screen(s);
    ASSERT_GE(s.dtmf_frames, 100u);
    ASSERT_EQ(decoded_mismatches(s.bytes, want), "");

    std::vector<std::size_t> covered_openers, covered_closers;
    char previous_frame_char = 0;
    for (std::size_t i = 0; i < s.bytes.size(); ++i) {
        const char c = s.bytes[i];
        if (!soak::frame_char(static_cast<std::uint8_t>(c))) continue;
        const bool opener = c == '[' || c == '{';
        if (opener && (previous_frame_char == '[' || previous_frame_char == '{')) covered_openers.push_back(i);
        if (!opener) covered_closers.push_back(i);
        previous_frame_char = c;
    }
    ASSERT_GT(covered_openers.size(), 200u);
    ASSERT_GT(covered_closers.size(), 20u);
    auto lost = [&](std::size_t at, std::size_t n) {
        std::string b = s.bytes;
        b.erase(at, n);
        return b;
    };
    for (std::size_t k = 0; k < covered_openers.size(); k += 3)
        EXPECT_NE(decoded_mismatches(lost(covered_openers[k], 1), want), "") << "opener at " << covered_openers[k];
    for (std::size_t at : covered_closers)
        EXPECT_NE(decoded_mismatches(lost(at, 1), want), "") << "closer at " << at;

    soak::rng r(99);
    int runs = 0, shown = 0;
    for (; runs < 100; ++runs) {
        const std::size_t n = 25 + r.below(488);
        const std::size_t at = r.below(static_cast<unsigned>(s.bytes.size() - n));
        if (!decoded_mismatches(lost(at, n), want).empty()) ++shown;
    }
    std::printf("runs of 25 to 512 bytes lost: %d of %d show\n", shown, runs);
    EXPECT_GE(shown, 70);
}

TEST(soak, every_byte_of_an_unpaced_stream_reaches_the_screen) {
    const soak::stream stream = soak::make_stream(20240611, stream_size);
    // The stream itself must be one whose loss shows: every group set, the
    // ticker full and turned over many times, no byte the loop drops.
    ASSERT_GT(stream.dtmf_frames, 600u);
    ASSERT_GT(stream.status_frames, 100u);
    ASSERT_EQ(stream.bytes.find('\xFF'), std::string::npos);
    const std::vector<std::string> want = soak::expected_screen(stream);

    soak_run run;
    ASSERT_TRUE(run.wait_running()) << dump(run.screen());
    const long rss_before = resident_kb(run.prog().pid());

    const auto start = clock_type::now();
    std::string why;
    ASSERT_TRUE(run.send_all(stream.bytes, why)) << why;
    const bool shown = run.wait_screen(want);
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    const long rss_after = resident_kb(run.prog().pid());
    EXPECT_TRUE(shown) << mismatches(run.screen(), want);

    std::printf("soak: %zu bytes (%zu status, %zu DTMF frames) in %.2f s, %.0f bytes/s; "
                "%zu terminal bytes; VmRSS %ld kB before, %ld kB after\n",
                stream.bytes.size(), stream.status_frames, stream.dtmf_frames, seconds,
                static_cast<double>(stream.bytes.size()) / seconds, run.terminal_bytes(), rss_before,
                rss_after);
    RecordProperty("bytes_per_second", static_cast<int>(static_cast<double>(stream.bytes.size()) / seconds));
    RecordProperty("vmrss_kb_before", static_cast<int>(rss_before));
    RecordProperty("vmrss_kb_after", static_cast<int>(rss_after));

    // Still the same program, and it ends as it should after the soak.
    run.prog().send("q");
    const auto status = run.prog().wait_exit(30000);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

}  // namespace
