// A line that delivers faster than the program takes it (a network port
// written unpaced; a real 9600-baud port cannot do this): the main loop's
// drain must still give way to the keyboard and the screen while it goes on.
// A pseudo-terminal shows the fault only now and then: its kernel buffer
// runs dry for a moment at each refill, which ends the drain; a socket's
// never does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/e2e_program.h"
#include "tests/support/soak_stream.h"
#include "tests/support/vterm_screen.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Far more than the program takes in the moments between a key and its exit
// even under a sanitizer, and still over within seconds when the flood
// would hold the program until its end.
constexpr std::size_t flood_size = 16u << 20;
constexpr std::size_t flood_underway = 1u << 20;

// A listening socket on the loopback, and the one connection it accepts.
class flood_source {
public:
    flood_source() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
        port_ = ntohs(a.sin_port);
    }
    ~flood_source() {
        if (conn_ >= 0) ::close(conn_);
        if (listener_ >= 0) ::close(listener_);
    }
    std::string path() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
    int connection() const { return conn_; }

    bool accept_within(int ms) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        return conn_ >= 0;
    }

private:
    int listener_ = -1;
    int conn_ = -1;
    int port_ = 0;
};

class flood_run {
public:
    flood_run() : stream_(soak::make_stream(5, 1u << 20)) {
        e2e::program_options options;
        options.binary = VEXMON_BIN;
        options.env["VEXMON_COM1"] = line_.path();
        prog_ = std::make_unique<e2e::program>(options);
    }

    e2e::program& prog() { return *prog_; }
    const e2e::vterm_screen& screen() const { return vt_; }
    std::size_t sent() const { return sent_; }
    bool flood_left() const { return sent_ < flood_size; }

    void pump(int ms) {
        prog_->read_some(ms);
        const std::string& out = prog_->output();
        if (out.size() > fed_) vt_.feed(std::string_view(out).substr(fed_));
        fed_ = out.size();
    }

    bool wait_running() {
        const auto give_up = clock_type::now() + std::chrono::seconds(30);
        while (clock_type::now() < give_up && prog_->running()) {
            pump(0);
            if (line_.connection() < 0) line_.accept_within(20);
            else pump(20);
            if (line_.connection() >= 0 && vt_.row_text(1).find("VXT-9 Status Display V4.17") != std::string::npos)
                return true;
        }
        return false;
    }

    // Floods the line with the stream over and over whenever it has room,
    // reading the terminal meanwhile, until done() or the flood or the
    // program ends.
    template <class Done>
    void flood_until(Done done) {
        while (flood_left() && prog_->running() && !done()) {
            pollfd p{line_.connection(), POLLOUT, 0};
            ::poll(&p, 1, 20);
            if ((p.revents & POLLOUT) != 0) {
                const std::size_t at = sent_ % stream_.bytes.size();
                const std::size_t n = std::min({stream_.bytes.size() - at, flood_size - sent_, std::size_t{65536}});
                const ssize_t w = ::send(line_.connection(), stream_.bytes.data() + at, n, MSG_NOSIGNAL);
                if (w > 0) sent_ += static_cast<std::size_t>(w);
            }
            pump(0);
        }
    }

private:
    soak::stream stream_;
    flood_source line_;
    std::unique_ptr<e2e::program> prog_;
    e2e::vterm_screen vt_;
    std::size_t fed_ = 0;
    std::size_t sent_ = 0;
};

// The terminal is read only by the loop, which a program that never catches
// up does not wait in: a key must still come through at once, a lone ESC
// (made a key by a timer) and a key's escape sequence among them.
struct flood_key {
    const char* name;
    const char* bytes;
};

class flood_key_ends : public ::testing::TestWithParam<flood_key> {};

TEST_P(flood_key_ends, the_screen_is_shown_and_the_key_ends_the_program_while_an_unpaced_flood_goes_on) {
    flood_run run;
    ASSERT_TRUE(run.wait_running());
    // The first frame of the stream sets every group, so the panel appears as
    // soon as a frame drawn during the flood is shown.
    const soak::group_place& ptt = soak::groups[1];
    auto panel_shown = [&] { return run.screen().row_text(ptt.row - 1).find(ptt.label[0]) != std::string::npos; };
    run.flood_until([&] { return run.sent() >= flood_underway && panel_shown(); });
    ASSERT_TRUE(run.prog().running());
    ASSERT_TRUE(panel_shown()) << "no screen shown during " << run.sent() << " bytes of flood";
    ASSERT_TRUE(run.flood_left()) << "the panel came only once the flood was over";

    run.prog().send(GetParam().bytes);
    const std::size_t at_key = run.sent();
    run.flood_until([] { return false; });
    std::printf("flood: %s sent after %zu bytes, the program ended after %zu\n", GetParam().name, at_key, run.sent());
    EXPECT_TRUE(run.flood_left()) << "the key was seen only once the flood was over";
    const auto status = run.prog().wait_exit(30000);
    ASSERT_TRUE(status.has_value()) << "still running after " << run.sent() << " bytes";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

INSTANTIATE_TEST_SUITE_P(flood, flood_key_ends,
                         ::testing::Values(flood_key{"letter", "q"}, flood_key{"escape", "\x1b"},
                                           flood_key{"up", "\x1b[A"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
