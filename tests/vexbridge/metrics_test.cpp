// The site's figures in the Prometheus text format, and the endpoint that
// serves them from the loop.
#include "vexbridge/metrics.h"
#include "vexbridge/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "host/loop.h"
#include "status/activity.h"
#include "tests/status/script.h"
#include "tests/support/free_port.h"

namespace {

using namespace std::chrono_literals;
using status_test::script;

// Both sides get a newline in front, and the wanted line one behind, so only a whole line matches:
// a wanted value of 1 is not found in a line that ends in 1.5 or 1234. The last line of the text
// counts only if it ends in a newline too.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// promtool's own lint of a scrape, when the tool is there.
std::string promtool_lint(const std::string& text) {
    char path[] = "/tmp/vexmon-metrics-XXXXXX";
    // mkstemp fills in the X's of path in place, so the shell command and the unlink below use the
    // name it made.
    const int fd = ::mkstemp(path);
    // This text holds no rc=0, so a caller looking for that fails and prints the reason.
    if (fd < 0) return "no temp file";
    [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
    std::string out;
    // The shell's echo puts promtool's exit status after its output as rc=N, and 2>&1 brings its
    // complaints along. Callers look for rc=0 and print the rest when it is not there.
    if (FILE* p = ::popen(("promtool check metrics < " + std::string(path) + " 2>&1; echo rc=$?").c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    ::unlink(path);
    return out;
}

// The tests drive the scripted controller s, whose model reports to activity, and set link by
// hand. Then they ask for the text at the script's own time, s.now, so durations come out exact.
class metrics : public ::testing::Test {
protected:
    void SetUp() override {
        // Attached before the first frame, so that activity sees every change a test makes.
        s.model.attach(activity);
        link.state = line::link_state::connected;
        link.framing_errors = 2;
        link.breaks = 1;
        link.counts_errors = true;
    }
    // Built anew at each call, but it points at the fixture's model, activity and link: what a
    // test changes in those later still shows in a source it already holds. The plain figures,
    // such as 1234 bytes and 3 reconnects, are copies.
    vexbridge::metrics_source source() {
        return {"hilltop", &s.model, &activity, &link, 1234, 3, true, true};
    }
    script s;
    status::activity activity;
    line::link_status link;
};

TEST_F(metrics, count_what_the_controller_did_under_prometheus_names) {
    // All lamps off at 0 s, COR and PTT on at 1 s, COR off at 2.5 s, the scrape at 4.5 s. COR was
    // thus on for 1.5 s with 2 transitions. PTT is still on when scraped, and its 3.5 s run up to
    // s.now.
    s.frame({});
    s.advance(1s);
    s.frame({"COR Main", "PTT Main"});
    s.advance(1500ms);
    s.frame({"PTT Main"});  // a kerchunk
    // A digit too many, the lamps as they were: a frame error.
    s.bytes("{x5}" + status_test::frame_of(status_test::lamps({"PTT Main"})).substr(0, 15) + "00");
    // Time passes with no frame, so the on-time of PTT grows while the time of the last frame
    // stays at 2.5 s.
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
        R"(vexmon_status_frames_total{site="hilltop"} 4)",
        R"(vexmon_mqtt_connected{site="hilltop"} 1)",
        R"(vexmon_event_log_up{site="hilltop"} 1)",
        "# TYPE vexmon_keyups_total counter",
        "# TYPE vexmon_lamp_on gauge",
    };
    for (const char* w : want) EXPECT_TRUE(has_line(text, w)) << w << "\n" << text;
    // The last frame came 2.5 s after the script's start, not at the scrape. This is a plain
    // search and not has_line, so further decimals would pass as well.
    EXPECT_NE(text.find("vexmon_last_status_frame_timestamp_seconds{site=\"hilltop\"} 1780308002.5"),
              std::string::npos)
        << text;
    const std::string lint = promtool_lint(text);
    EXPECT_NE(lint.find("rc=0"), std::string::npos) << lint;
}

TEST_F(metrics, say_nothing_of_lamps_never_received_nor_of_a_frame_never_seen) {
    link.state = line::link_state::lost;
    auto src = source();
    // An empty optional stands for a part the site does not run, which is not the same as false, a
    // part that is down.
    src.event_log_up.reset();  // no --events
    const std::string text = vexbridge::metrics_text(src, s.now);
    EXPECT_EQ(text.find("vexmon_event_log_up"), std::string::npos) << text;
    // With the brace the search meets samples only; a # TYPE line for the same name would not
    // count.
    EXPECT_EQ(text.find("vexmon_lamp_on{"), std::string::npos) << text;
    EXPECT_EQ(text.find("vexmon_last_status_frame_timestamp_seconds{"), std::string::npos) << text;
    EXPECT_TRUE(has_line(text, R"(vexmon_line_up{site="hilltop"} 0)")) << text;
    // A controller silent from the start still has a series for an alert to see.
    EXPECT_TRUE(has_line(text, R"(vexmon_status_frames_total{site="hilltop"} 0)")) << text;
}

// What the site does not have is absent, not a 0 that an alert would read as
// a fault (no broker) or as health (a device that counts no line errors).
TEST_F(metrics, a_broker_not_asked_for_and_errors_not_counted_have_no_series) {
    const struct {
        bool with_broker;
        bool counts_errors;
        bool no_link;
    } cases[] = {{true, true, false}, {false, true, false}, {true, false, false}, {false, false, true}};
    for (const auto& c : cases) {
        auto src = source();
        if (!c.with_broker) src.mqtt_connected.reset();
        // Set after src was made, yet it counts, because src holds a pointer to link.
        link.counts_errors = c.counts_errors;
        if (c.no_link) src.link = nullptr;
        const std::string text = vexbridge::metrics_text(src, s.now);
        // Error series need both a link and a device that counts; the last case has neither.
        const bool errors = c.counts_errors && !c.no_link;
        // The name is searched without a brace, so its # HELP and # TYPE lines must be gone too.
        EXPECT_EQ(text.find("vexmon_mqtt_connected") != std::string::npos, c.with_broker) << text;
        EXPECT_EQ(text.find("vexmon_line_errors_total") != std::string::npos, errors) << text;
        if (errors) {
            // No test sets a parity count, so this is a counted zero, which has to be shown,
            // unlike a count that does not exist.
            EXPECT_TRUE(has_line(text, R"(vexmon_line_errors_total{site="hilltop",kind="parity"} 0)"));
        }
        EXPECT_NE(promtool_lint(text).find("rc=0"), std::string::npos) << text;
    }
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
        {"127.0.0.1:x", nullptr, 0},           {"[]:9853", nullptr, 0},
    };
    for (const auto& c : cases) {
        std::string reason;
        const auto a = vexbridge::parse_listen_address(c.text, reason);
        if (c.host == nullptr) {
            EXPECT_FALSE(a) << c.text;
            // The reason has to quote the text as it was given.
            EXPECT_NE(reason.find(c.text), std::string::npos) << reason;
            continue;
        }
        ASSERT_TRUE(a) << c.text << ": " << reason;
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
    }
}

// Without its address, the option says how to write one, not that the port is wrong.
TEST(metrics_address, a_missing_address_is_named) {
    std::string reason;
    EXPECT_FALSE(vexbridge::parse_listen_address(":9853", reason));
    EXPECT_NE(reason.find("0.0.0.0:9853"), std::string::npos) << reason;
    EXPECT_NE(reason.find("127.0.0.1:9853"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("port"), std::string::npos) << reason;
}

// An HTTP GET from another thread while this one turns the loop, as the
// bridge's loop would.
std::string fetch(std::uint16_t port, const std::string& path) {
    // Written by the client thread alone and read here only after watcher.join(), so it needs no
    // lock.
    std::string out;
    std::thread client([&] {
        // curl gives up after 5 s, before the 10 s limit of the loop below, so the joins come to
        // an end even without an answer. With -i the status line and headers come first in the
        // output.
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
    // Joining the client on this thread would stop the loop that has to answer it, and both would
    // wait. The watcher joins it instead and sets done, which is atomic because two threads use
    // it.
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
    // Port 0 lets the system choose a free port; server->port() tells which.
    auto server = vexbridge::http_server::start({"127.0.0.1", 0}, {[this] { return source(); }}, reason);
    ASSERT_TRUE(server) << reason;
    ASSERT_NE(server->port(), 0);
    const std::string ok = fetch(server->port(), "/metrics");
    // rfind with position 0 tests whether the text starts with this.
    EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
    EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << ok;
    EXPECT_NE(ok.find(R"(vexmon_lamp_on{site="hilltop",lamp="COR Main"} 1)"), std::string::npos) << ok;
    const std::string other = fetch(server->port(), "/");
    EXPECT_EQ(other.rfind("HTTP/1.1 404", 0), 0u) << other;
    // A bind refused says why, in the words of the fault.
    const struct {
        // The first row asks for the port of the server above, which must still be listening for
        // the bind to fail.
        vexbridge::listen_address at;
        const char* says;
    } refused[] = {
        {{"127.0.0.1", server->port()}, "the port is in use"},
        // TEST-NET-3: no host has it.
        {{"203.0.113.77", 9853}, "203.0.113.77 is not an address of this host"},
    };
    for (const auto& r : refused) {
        std::string reason;
        EXPECT_FALSE(vexbridge::http_server::start(r.at, {[this] { return source(); }}, reason));
        EXPECT_NE(reason.find(r.says), std::string::npos) << reason;
        EXPECT_NE(reason.find(r.at.host + ":" + std::to_string(r.at.port)), std::string::npos) << reason;
    }
}

// Non-blocking, because client and server share one thread here: a recv that waited would keep the
// loop from turning.
int connect_to(std::uint16_t port) {
    const int fd = e2e::connect_loopback(port);
    if (fd < 0) ADD_FAILURE() << "connect";
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// What the server sent so far; true once it closed the connection.
bool drained(int fd, std::string& got) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // Zero is an orderly close, and an error such as a reset counts as closed too. EAGAIN only
        // means that nothing more has come yet.
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// A header trickled a byte at a time keeps an inactivity timeout at bay;
// the deadline closes it all the same, while a request made in time is
// answered on a connection of its own.
TEST_F(metrics, a_connection_that_does_not_complete_its_request_in_time_is_closed) {
    std::string reason;
    auto server = vexbridge::http_server::start({"127.0.0.1", 0}, {[this] { return source(); }}, reason);
    ASSERT_TRUE(server) << reason;
    const auto started = std::chrono::steady_clock::now();
    const int trickle = connect_to(server->port());
    const int idle = connect_to(server->port());
    // The blank line that ends a request is left out, so even all 64 bytes would not complete it.
    // At one byte every 200 ms they take over 12 s.
    const std::string header = "GET /metrics HTTP/1.1\r\nHost: x\r\nUser-Agent: a-very-slow-client\r\n";
    std::size_t sent = 0, sent_when_closed = 0;
    int scrape = -1;
    std::string answer, trickle_got, idle_got;
    bool trickle_closed = false, idle_closed = false, answered = false;
    std::chrono::steady_clock::duration trickle_lasted{};
    auto next_byte = started;
    while (std::chrono::steady_clock::now() < started + 15s && !(trickle_closed && idle_closed && answered)) {
        host::run_once(20);
        server->run();
        const auto now = std::chrono::steady_clock::now();
        if (!trickle_closed && now >= next_byte && sent < header.size()) {
            // MSG_NOSIGNAL turns a send on a closed connection into an error; without it SIGPIPE
            // would end the test program.
            [[maybe_unused]] auto n = ::send(trickle, header.data() + sent++, 1, MSG_NOSIGNAL);
            next_byte = now + 200ms;
        }
        // Sent after a second, when the other two connections are already waiting. Its Connection:
        // close makes the server hang up after the answer, which is what drained reports as
        // answered.
        if (scrape < 0 && now >= started + 1s) {
            scrape = connect_to(server->port());
            const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
            [[maybe_unused]] auto n = ::send(scrape, get.data(), get.size(), MSG_NOSIGNAL);
        }
        if (scrape >= 0 && !answered) answered = drained(scrape, answer);
        if (!trickle_closed && drained(trickle, trickle_got)) {
            trickle_closed = true;
            trickle_lasted = now - started;
            // Half the header, 32 bytes, takes about 6 s to send, so a count below that shows the
            // close came in mid-trickle and not for want of further bytes.
            sent_when_closed = sent;
        }
        if (!idle_closed) idle_closed = drained(idle, idle_got);
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_TRUE(trickle_closed) << sent << " bytes trickled";
    EXPECT_TRUE(idle_closed);
    EXPECT_TRUE(trickle_got.empty()) << trickle_got;
    // At its deadline, while it was still sending.
    EXPECT_LT(sent_when_closed, header.size() / 2);
    // Measured from before the connect, with 100 ms of slack: a close well ahead of the deadline
    // fails.
    EXPECT_GE(trickle_lasted, vexbridge::http_server::request_deadline - 100ms);
    // The client ends are still open here, so the count can reach 0 only by the server letting go
    // of its own side.
    for (int i = 0; i < 50 && server->connections() != 0; ++i) {
        host::run_once(20);
        server->run();
    }
    EXPECT_EQ(server->connections(), 0u);
    for (int fd : {trickle, idle, scrape}) ::close(fd);
}

}  // namespace
