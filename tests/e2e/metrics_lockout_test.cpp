// The built vexbridge keeps answering /metrics while local connections try
// to shut it out: a thousand held idle, or a hundred trickling their headers
// a byte a second, each reopened as soon as the bridge closes it. Meanwhile
// the line is read as ever and the bridge's memory stays where it was.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/vexbridge_process.h"
#include "tests/support/e2e_program.h"
#include "tests/support/free_port.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
// The bridge's own: a connection that has not completed its request by then is closed.
constexpr auto vexbridge_deadline = 2s;

int connect_to(std::uint16_t port) { return e2e::connect_loopback(port); }

struct scrape_result {
    bool answered = false;
    clock_type::duration took{};
    std::string text;
};

// One scrape as Prometheus makes it, on a connection of its own.
scrape_result scrape(std::uint16_t port) {
    scrape_result r;
    const auto start = clock_type::now();
    const int fd = connect_to(port);
    if (fd < 0) return r;
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\nConnection: close\r\n\r\n";
    if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) {
        ::close(fd);
        return r;
    }
    char buf[8192];
    while (clock_type::now() - start < 5s) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        r.text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    r.took = clock_type::now() - start;
    r.answered = r.text.rfind("HTTP/1.1 200", 0) == 0 && r.text.find("vexmon_line_up") != std::string::npos;
    return r;
}

// Holds count connections open for as long as it runs, opening a new one for
// each the bridge closes; a trickler also sends its header a byte a second.
class attack {
public:
    attack(std::uint16_t port, std::size_t count, bool trickle)
        : port_(port), fds_(count, -1), sent_(count, 0), trickle_(trickle) {
        for (auto& fd : fds_) fd = connect_to(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~attack() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    std::size_t reopened() const { return reopened_; }
    std::size_t failed() const { return failed_; }

private:
    void run() {
        static const std::string header = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n";
        auto next_byte = clock_type::now();
        while (!stop_) {
            std::vector<pollfd> ps;
            for (int fd : fds_) ps.push_back({fd, POLLIN | POLLRDHUP, 0});
            ::poll(ps.data(), ps.size(), 50);
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] >= 0 && (ps[i].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
                // Closed by the bridge (or never opened): at it again.
                if (fds_[i] >= 0) {
                    ::close(fds_[i]);
                    ++reopened_;
                }
                fds_[i] = connect_to(port_);
                sent_[i] = 0;
                if (fds_[i] < 0) ++failed_;
            }
            if (trickle_ && clock_type::now() >= next_byte) {
                for (std::size_t i = 0; i < fds_.size(); ++i) {
                    if (fds_[i] < 0) continue;
                    [[maybe_unused]] auto n =
                        ::send(fds_[i], header.data() + sent_[i] % header.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    ++sent_[i];
                }
                next_byte += 1s;
            }
        }
    }

    std::uint16_t port_;
    std::vector<int> fds_;
    std::vector<std::size_t> sent_;
    bool trickle_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> reopened_{0}, failed_{0};
    std::thread thread_;
};

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

long soft_open_files(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(std::strlen("Max open files")));
            long soft = -1;
            fields >> soft;
            return soft;
        }
    return -1;
}

TEST(metrics_lockout, scrapes_are_answered_within_a_second_while_connections_try_to_shut_them_out) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_max, 1500u) << "the test holds over a thousand connections";
    // The bridge starts with the usual soft limit of 1024 and must raise its own.
    rlimit usual = limit;
    usual.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);

    e2e::serial_line controller;
    const std::uint16_t port = e2e::free_port();
    // A sanitizer build would keep what is freed in quarantine, which is not
    // the bridge's memory; nothing else reads this variable.
    e2e::vexbridge_process bridge(
        {"--site", "hilltop", "--metrics", "127.0.0.1:" + std::to_string(port), controller.path()},
        {{"ASAN_OPTIONS", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}}, true);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_TRUE(bridge.wait_err("metrics at")) << bridge.err();
    EXPECT_GE(soft_open_files(bridge.pid()), 4096);

    // Each lamp frame the line brings must show in the next scrape.
    int frame = 0;
    auto next_frame = [&] {
        ++frame;
        controller.write(frame % 2 ? "[00020000000000]" : "[00000000000000]");  // COR Main lit, then dark
    };
    auto shows_last_frame = [&](const std::string& text) {
        return text.find(std::string("vexmon_lamp_on{site=\"hilltop\",lamp=\"COR Main\"} ") + (frame % 2 ? "1" : "0")) !=
               std::string::npos;
    };
    next_frame();
    ASSERT_TRUE(e2e::eventually([&] { return shows_last_frame(scrape(port).text); })) << bridge.err();
    const long rss_before = rss_kib(bridge.pid());

    const struct {
        const char* name;
        std::size_t connections;
        bool trickle;
    } attacks[] = {{"1000 held idle", 1000, false}, {"100 trickling", 100, true}, {"1000 held idle again", 1000, false}};
    long rss_peak = rss_before;
    std::vector<long> rss_after;
    for (const auto& a : attacks) {
        SCOPED_TRACE(a.name);
        {
            attack held(port, a.connections, a.trickle);
            // Longer than the bridge's deadline and the old inactivity timeout of 10 s alike.
            const auto until = clock_type::now() + 12s;
            int scrapes = 0;
            clock_type::duration slowest{};
            while (clock_type::now() < until) {
                next_frame();
                std::this_thread::sleep_for(200ms);  // the bridge reads the line as soon as it can
                const scrape_result r = scrape(port);
                ++scrapes;
                ASSERT_TRUE(r.answered) << "scrape " << scrapes << ": " << r.text.substr(0, 300) << "\n" << bridge.err();
                EXPECT_LT(r.took, 1s) << "scrape " << scrapes;
                slowest = std::max(slowest, r.took);
                EXPECT_TRUE(shows_last_frame(r.text)) << "frame " << frame << "\n" << r.text;
            }
            std::printf("%s: %d scrapes, the slowest in %.1f ms; %zu connections reopened\n", a.name, scrapes,
                        std::chrono::duration<double, std::milli>(slowest).count(), held.reopened());
            EXPECT_EQ(held.failed(), 0u) << "the bridge stopped accepting";
            // The bridge closed them at its deadline and they came back.
            EXPECT_GE(held.reopened(), a.connections) << a.name;
            rss_peak = std::max(rss_peak, rss_kib(bridge.pid()));
        }
        // Once the bridge has closed them all, what they took is given back.
        std::this_thread::sleep_for(vexbridge_deadline + 1s);
        rss_after.push_back(rss_kib(bridge.pid()));
    }
    // A few MiB for a thousand connections' pools at most. The allocator
    // keeps some of it after the first round; a second round of the same
    // (some 5,000 connections, each closed at its deadline and reopened) adds
    // little to it, where a KiB kept per connection would add 5 MiB.
    EXPECT_LT(rss_peak - rss_before, 16 * 1024) << rss_before << " KiB before, " << rss_peak << " KiB at most";
    EXPECT_LT(rss_after[2] - rss_after[0], 4 * 1024) << rss_after[0] << " KiB after the first round";
    std::printf("bridge RSS: %ld KiB before, %ld KiB at most, %ld / %ld / %ld KiB after each round\n", rss_before,
                rss_peak, rss_after[0], rss_after[1], rss_after[2]);
    EXPECT_TRUE(bridge.running()) << bridge.err();
}

}  // namespace
