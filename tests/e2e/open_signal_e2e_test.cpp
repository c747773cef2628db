// vexmon whose COM1 open waits (a network port whose connect hangs, a broker
// that never sends its CONNACK) ends at SIGINT, SIGTERM or SIGHUP at once,
// with 128 + the signal and the terminal as it was, not at the open's limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/viewer_harness.h"
#include "tests/support/silent_listener.h"

namespace {

using namespace viewer_test;

using e2e::silent_listener;

struct open_case {
    const char* name;
    const char* scheme;  // the path is scheme + 127.0.0.1:PORT (+ /SITE for a broker)
    bool full;           // the connect hangs; else the connection stands unanswered
    int sig;
};

void PrintTo(const open_case& c, std::ostream* os) { *os << c.name; }

class signal_in_open : public ::testing::TestWithParam<open_case> {};

TEST_P(signal_in_open, ends_with_128_plus_the_signal_and_the_terminal_restored) {
    const open_case& c = GetParam();
    silent_listener listener(c.full);
    const bool broker = std::string(c.scheme) == "mqtt://";
    const std::string path =
        std::string(c.scheme) + "127.0.0.1:" + std::to_string(listener.port) + (broker ? "/hilltop" : "");
    const auto started = steady::now();
    display d({{"VEXMON_COM1", path}});
    // In the open by then: its limit is 5 s.
    while (steady::now() - started < 1s) d.pump(20);
    ASSERT_TRUE(d.prog().running()) << d.dump();
    // The terminal is the program's already: there is something to give back.
    ASSERT_NE(d.prog().terminal_changes(), "");

    d.prog().signal(c.sig);
    const auto sent = steady::now();
    const auto st = d.finish(4000);  // the open's own limit would be later
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - sent);
    ASSERT_TRUE(st) << "still running " << took.count() << " ms after the signal\n" << d.dump();
    ASSERT_TRUE(WIFEXITED(*st)) << *st;
    EXPECT_EQ(WEXITSTATUS(*st), 128 + c.sig) << d.dump();
    ::testing::Test::RecordProperty("ms_to_exit", static_cast<int>(took.count()));
    EXPECT_LT(took, 2s);
    EXPECT_EQ(d.prog().terminal_changes(), "");
    EXPECT_FALSE(d.vt().alt_screen());
    EXPECT_TRUE(d.vt().cursor_visible());
    EXPECT_EQ(d.dump().find("Error opening port"), std::string::npos) << d.dump();
}

INSTANTIATE_TEST_SUITE_P(
    waits, signal_in_open,
    ::testing::Values(open_case{"tcp_connect_sigint", "tcp:", true, SIGINT},
                      open_case{"tcp_connect_sigterm", "tcp:", true, SIGTERM},
                      open_case{"tcp_connect_sighup", "tcp:", true, SIGHUP},
                      open_case{"rfc2217_connect_sigint", "rfc2217:", true, SIGINT},
                      open_case{"rfc2217_connect_sighup", "rfc2217:", true, SIGHUP},
                      open_case{"mqtt_connect_sigint", "mqtt://", true, SIGINT},
                      open_case{"mqtt_connect_sigterm", "mqtt://", true, SIGTERM},
                      open_case{"mqtt_connack_sigint", "mqtt://", false, SIGINT},
                      open_case{"mqtt_connack_sigterm", "mqtt://", false, SIGTERM},
                      open_case{"mqtt_connack_sighup", "mqtt://", false, SIGHUP}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
