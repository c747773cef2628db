// Opens that wait (a name lookup, a connect, a broker's CONNACK) end at an
// ending signal, well before their own limit, and leave the signal for the
// program to act on; the helper thread stuck in the lookup or the connect is
// left behind and finishes on its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/loop.h"
#include "host/signals.h"
#include "line/mqtt_line.h"
#include "line/net_serial.h"
#include "line/net_serial_connect.h"
#include "tests/support/silent_listener.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

using e2e::silent_listener;

// A resolver held until released; shared with the lookup's thread, which
// outlives the open that gave up on it.
struct held_resolver {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<bool> asked{false};
    std::atomic<bool> answered{false};

    void release() {
        {
            std::lock_guard<std::mutex> lock(m);
            released = true;
        }
        cv.notify_all();
    }
};

line::net_resolver held(const std::shared_ptr<held_resolver>& r) {
    return [r](const std::string&, const std::string& port, std::string&) {
        r->asked = true;
        {
            std::unique_lock<std::mutex> lock(r->m);
            r->cv.wait(lock, [&] { return r->released; });
        }
        auto found = line::numeric_endpoints({line::net_protocol::raw, "127.0.0.1", port});
        r->answered = true;
        return found ? *found : std::vector<line::net_endpoint>{};
    };
}

enum class kind { net_lookup, net_connect, rfc2217_connect, mqtt_connect, mqtt_connack };

struct signal_case {
    const char* name;
    kind what;
    int sig;
};

void PrintTo(const signal_case& c, std::ostream* os) { *os << c.name; }

class open_at_signal : public ::testing::TestWithParam<signal_case> {
protected:
    void SetUp() override {
        host::reset_loop();
        host::reset_signals();
        host::install_signal_handlers(nullptr);
    }
    void TearDown() override {
        host::reset_signals();
        host::reset_loop();
    }
};

TEST_P(open_at_signal, ends_the_wait_at_once_and_leaves_the_signal_to_act_on) {
    const signal_case& c = GetParam();
    const bool full = c.what != kind::mqtt_connack;
    silent_listener listener(full);
    const std::string port = std::to_string(listener.port);
    auto resolver = std::make_shared<held_resolver>();

    // Sent from another thread while the open waits, as a user's ^C would be.
    std::atomic<bool> sent{false};
    steady::time_point sent_at{};
    std::thread sender([&] {
        std::this_thread::sleep_for(300ms);
        sent_at = steady::now();
        sent = true;
        ::kill(::getpid(), c.sig);
    });

    std::string reason;
    bool opened = false;
    // Limits far beyond the signal's moment: only the signal can end these waits early.
    if (c.what == kind::mqtt_connect || c.what == kind::mqtt_connack) {
        line::mqtt_line_options o;
        o.open_limit = 20s;
        opened = line::open_mqtt_line("mqtt://127.0.0.1:" + port + "/hilltop", reason, o) != nullptr;
    } else {
        line::net_options o;
        o.open_limit = 20s;
        if (c.what == kind::net_lookup) o.resolve = held(resolver);
        const std::string path = c.what == kind::net_lookup        ? "tcp:controller.example:" + port
                                 : c.what == kind::rfc2217_connect ? "rfc2217:127.0.0.1:" + port
                                                                   : "tcp:127.0.0.1:" + port;
        opened = line::open_net_serial(path, reason, o) != nullptr;
    }
    const auto ended = steady::now();
    sender.join();

    EXPECT_FALSE(opened);
    ASSERT_TRUE(sent.load());
    EXPECT_LT(ended - sent_at, 1s) << "the open outlived the signal: " << reason;
    EXPECT_NE(reason.find("interrupted by signal " + std::to_string(c.sig)), std::string::npos) << reason;
    EXPECT_EQ(host::take_ending_signal(), c.sig) << "the signal must be left for the program";
    if (c.what == kind::net_lookup) {
        EXPECT_TRUE(resolver->asked.load());
        // The lookup's thread, let go now, writes only to what it shares.
        resolver->release();
        const auto give_up = steady::now() + 5s;
        while (!resolver->answered && steady::now() < give_up) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(resolver->answered.load());
        std::this_thread::sleep_for(20ms);
    }
}

INSTANTIATE_TEST_SUITE_P(
    waits, open_at_signal,
    ::testing::Values(signal_case{"lookup_sigint", kind::net_lookup, SIGINT},
                      signal_case{"lookup_sighup", kind::net_lookup, SIGHUP},
                      signal_case{"tcp_connect_sigint", kind::net_connect, SIGINT},
                      signal_case{"tcp_connect_sigterm", kind::net_connect, SIGTERM},
                      signal_case{"rfc2217_connect_sighup", kind::rfc2217_connect, SIGHUP},
                      signal_case{"mqtt_connect_sigterm", kind::mqtt_connect, SIGTERM},
                      signal_case{"mqtt_connack_sigint", kind::mqtt_connack, SIGINT},
                      signal_case{"mqtt_connack_sighup", kind::mqtt_connack, SIGHUP}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a signal the same waits still end at their own limit: the signal
// check does not end them early by itself.
TEST(open_without_signal, a_silent_broker_and_a_full_listener_still_wait_their_limit) {
    host::reset_loop();
    host::reset_signals();
    {
        silent_listener listener(false);
        line::mqtt_line_options o;
        o.open_limit = 400ms;
        std::string reason;
        const auto start = steady::now();
        EXPECT_EQ(line::open_mqtt_line("mqtt://127.0.0.1:" + std::to_string(listener.port) + "/hilltop", reason, o),
                  nullptr);
        EXPECT_GE(steady::now() - start, 350ms) << reason;
        EXPECT_EQ(reason.find("interrupted"), std::string::npos) << reason;
    }
    {
        silent_listener listener(true);
        line::net_options o;
        o.open_limit = 400ms;
        std::string reason;
        const auto start = steady::now();
        EXPECT_EQ(line::open_net_serial("tcp:127.0.0.1:" + std::to_string(listener.port), reason, o), nullptr);
        EXPECT_GE(steady::now() - start, 350ms) << reason;
        EXPECT_NE(reason.find("no answer in time"), std::string::npos) << reason;
    }
    host::reset_loop();
}

}  // namespace
