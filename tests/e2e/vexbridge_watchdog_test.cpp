// What vexbridge tells systemd: ready, the watchdog's heartbeat from its loop
// at half the period while nothing else wakes it, and stopping.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "vexbridge_process.h"

namespace {

// The notify socket a service manager would hold.
class notify_socket {
public:
    explicit notify_socket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~notify_socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    // The messages come until one holds `text`, waiting up to timeout_ms.
    bool until(const std::string& text, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            said.emplace_back(buf, static_cast<std::size_t>(n));
            if (said.back().find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::size_t count(const std::string& text) const {
        return static_cast<std::size_t>(
            std::count_if(said.begin(), said.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; }));
    }
    std::vector<std::string> said;

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

struct watchdog_case {
    const char* name;
    bool enabled;
};

void PrintTo(const watchdog_case& c, std::ostream* os) { *os << c.name; }

class vexbridge_watchdog : public ::testing::TestWithParam<watchdog_case> {};

TEST_P(vexbridge_watchdog, beats_from_an_idle_loop_only_when_asked) {
    const std::string dir = e2e::make_temp_dir();
    notify_socket manager(dir + "/notify");
    ASSERT_TRUE(manager.ok());
    std::map<std::string, std::string> env{{"NOTIFY_SOCKET", dir + "/notify"}};
    if (GetParam().enabled) env["WATCHDOG_USEC"] = "200000";
    // A line that is not there: nothing but the retry and the heartbeat wakes it.
    e2e::vexbridge_process bridge({"--site", "dog", dir + "/no-line"}, env);
    ASSERT_TRUE(manager.until("READY=1", e2e::bridge_wait_ms)) << bridge.err();
    if (GetParam().enabled) {
        // Every 100 ms: five of them come well within the bound.
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(manager.until("WATCHDOG=1", 10000)) << bridge.err();
    } else {
        manager.until("WATCHDOG=1", 1500);
        EXPECT_EQ(manager.count("WATCHDOG=1"), 0u);
    }
    bridge.signal(SIGTERM);
    EXPECT_TRUE(manager.until("STOPPING=1", e2e::bridge_wait_ms)) << bridge.err();
    EXPECT_EQ(bridge.wait_exit(), 0) << bridge.err();
}

INSTANTIATE_TEST_SUITE_P(cases, vexbridge_watchdog,
                         ::testing::Values(watchdog_case{"enabled", true}, watchdog_case{"not_asked", false}),
                         [](const ::testing::TestParamInfo<watchdog_case>& i) { return std::string(i.param.name); });

}  // namespace
