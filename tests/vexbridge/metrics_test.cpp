// The site's figures in the Prometheus text format, and the endpoint that
// serves them from the loop.
#include "vexbridge/metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "host/loop.h"
#include "status/activity.h"
#include "tests/status/script.h"

namespace {

using namespace std::chrono_literals;
using status_test::script;

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// promtool's own lint of a scrape, when the tool is there.
std::string promtool_lint(const std::string& text) {
    char path[] = "/tmp/vexmon-metrics-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return "no temp file";
    [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
    std::string out;
    if (FILE* p = ::popen(("promtool check metrics < " + std::string(path) + " 2>&1; echo rc=$?").c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    ::unlink(path);
    return out;
}

class metrics : public ::testing::Test {
protected:
    void SetUp() override {
        s.model.attach(activity);
        link.state = line::link_state::connected;
        link.framing_errors = 2;
        link.breaks = 1;
    }
    vexbridge::metrics_source source() {
        return {"hilltop", &s.model, &activity, &link, 1234, 3, true, true};
    }
    script s;
    status::activity activity;
    line::link_status link;
};

TEST_F(metrics, count_what_the_controller_did_under_prometheus_names) {
    s.frame({});
    s.advance(1s);
    s.frame({"COR Main", "PTT Main"});
    s.advance(1500ms);
    s.frame({"PTT Main"});  // a kerchunk
    // A digit too many, the lamps as they were: a frame error.
    s.bytes("{x5}" + status_test::frame_of(status_test::lamps({"PTT Main"})).substr(0, 15) + "00");
    s.advance(2s);
    const std::string text = vexbridge::metrics_text(source(), s.now);
    const char* const want[] = {
        R"(vexmon_lamp_on{site="hilltop",lamp="COR Main"} 0)",
        R"(vexmon_lamp_on{site="hilltop",lamp="PTT Main"} 1)",
        R"(vexmon_lamp_transitions_total{site="hilltop",lamp="COR Main"} 2)",
        R"(vexmon_lamp_on_seconds_total{site="hilltop",lamp="COR Main"} 1.5)",
        R"(vexmon_lamp_on_seconds_total{site="hilltop",lamp="PTT Main"} 3.5)",
        R"(vexmon_keyups_total{site="hilltop",path="main"} 1)",
        R"(vexmon_kerchunks_total{site="hilltop",path="main"} 1)",
        R"(vexmon_timeouts_total{site="hilltop",path="link_1"} 0)",
        R"(vexmon_receive_seconds_total{site="hilltop",path="main"} 1.5)",
        R"(vexmon_transmit_seconds_total{site="hilltop",path="main"} 3.5)",
        R"(vexmon_dtmf_digits_total{site="hilltop"} 1)",
        R"(vexmon_frame_errors_total{site="hilltop",kind="missing_bracket"} 1)",
        R"(vexmon_frame_errors_total{site="hilltop",kind="missing_brace"} 0)",
        R"(vexmon_line_up{site="hilltop"} 1)",
        R"(vexmon_line_received_bytes_total{site="hilltop"} 1234)",
        R"(vexmon_line_errors_total{site="hilltop",kind="framing"} 2)",
        R"(vexmon_line_errors_total{site="hilltop",kind="break"} 1)",
        R"(vexmon_line_reconnects_total{site="hilltop"} 3)",
        R"(vexmon_mqtt_connected{site="hilltop"} 1)",
        R"(vexmon_event_log_up{site="hilltop"} 1)",
        "# TYPE vexmon_keyups_total counter",
        "# TYPE vexmon_lamp_on gauge",
    };
    for (const char* w : want) EXPECT_TRUE(has_line(text, w)) << w << "\n" << text;
    EXPECT_NE(text.find("vexmon_last_status_frame_timestamp_seconds{site=\"hilltop\"} 1780308002.5"),
              std::string::npos)
        << text;
    const std::string lint = promtool_lint(text);
    EXPECT_NE(lint.find("rc=0"), std::string::npos) << lint;
}

TEST_F(metrics, say_nothing_of_lamps_never_received_nor_of_a_frame_never_seen) {
    link.state = line::link_state::lost;
    auto src = source();
    src.event_log_up.reset();  // no --events
    const std::string text = vexbridge::metrics_text(src, s.now);
    EXPECT_EQ(text.find("vexmon_event_log_up"), std::string::npos) << text;
    EXPECT_EQ(text.find("vexmon_lamp_on{"), std::string::npos) << text;
    EXPECT_EQ(text.find("vexmon_last_status_frame_timestamp_seconds{"), std::string::npos) << text;
    EXPECT_TRUE(has_line(text, R"(vexmon_line_up{site="hilltop"} 0)")) << text;
}

TEST(metrics_address, takes_addr_and_port_and_refuses_the_rest) {
    const struct {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
    } cases[] = {
        {"127.0.0.1:9853", "127.0.0.1", 9853}, {"[::1]:9100", "::1", 9100}, {"0.0.0.0:0", "0.0.0.0", 0},
        {"localhost:80", "localhost", 80},     {"127.0.0.1", nullptr, 0},    {"::1:9100", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},       {":9853", nullptr, 0},       {"[::1]9100", nullptr, 0},
        {"127.0.0.1:x", nullptr, 0},
    };
    for (const auto& c : cases) {
        std::string reason;
        const auto a = vexbridge::parse_listen_address(c.text, reason);
        if (c.host == nullptr) {
            EXPECT_FALSE(a) << c.text;
            EXPECT_NE(reason.find(c.text), std::string::npos) << reason;
            continue;
        }
        ASSERT_TRUE(a) << c.text << ": " << reason;
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
    }
}

// An HTTP GET from another thread while this one turns the loop, as the
// bridge's loop would.
std::string fetch(std::uint16_t port, const std::string& path) {
    std::string out;
    std::thread client([&] {
        const std::string cmd = "curl -s -i --max-time 5 http://127.0.0.1:" + std::to_string(port) + path;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            ::pclose(p);
        }
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        client.join();
        done = true;
    });
    while (!done && std::chrono::steady_clock::now() < until) host::run_once(20);
    watcher.join();
    return out;
}

TEST_F(metrics, the_endpoint_serves_metrics_from_the_loop_and_nothing_else) {
    s.frame({"COR Main"});
    std::string reason;
    auto server = vexbridge::metrics_server::start({"127.0.0.1", 0}, [this] { return source(); }, reason);
    ASSERT_TRUE(server) << reason;
    ASSERT_NE(server->port(), 0);
    const std::string ok = fetch(server->port(), "/metrics");
    EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
    EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << ok;
    EXPECT_NE(ok.find(R"(vexmon_lamp_on{site="hilltop",lamp="COR Main"} 1)"), std::string::npos) << ok;
    const std::string other = fetch(server->port(), "/");
    EXPECT_EQ(other.rfind("HTTP/1.1 404", 0), 0u) << other;
    // A second server on the same port is refused with a reason.
    std::string busy;
    EXPECT_FALSE(vexbridge::metrics_server::start({"127.0.0.1", server->port()}, [this] { return source(); }, busy));
    EXPECT_NE(busy.find("in use"), std::string::npos) << busy;
}

}  // namespace
