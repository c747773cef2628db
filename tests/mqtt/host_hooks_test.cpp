// The client's one adapter onto the loop of host/: its moments on one host
// timer, its socket and its connect's hand-back served by host::run_once.
#include "mqtt/host_hooks.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

#include "host/loop.h"
#include "mqtt/mqtt_client.h"
#include "tests/support/mosquitto_broker.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

class host_hooks : public ::testing::Test {
protected:
    void SetUp() override { host::reset_loop(); }
    void TearDown() override { host::reset_loop(); }

    // Callbacks run by the loop until `until`.
    static int run_until(clock_type::time_point until) {
        int ran = 0;
        while (clock_type::now() < until) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock_type::now()).count();
            ran += host::run_once(static_cast<int>(left));
        }
        return ran + host::run_once(0);
    }
};

TEST_F(host_hooks, the_deadline_hook_keeps_one_timer_at_the_soonest_moment_said) {
    mqtt::host_hooks adapter;
    mqtt::mqtt_client client({}, adapter.hooks(), {});
    adapter.drive(client);
    const mqtt::loop_hooks h = adapter.hooks();
    const auto t0 = clock_type::now();

    h.deadline(t0 + 60ms);
    EXPECT_EQ(adapter.armed(), t0 + 60ms);
    h.deadline(t0 + 90ms);  // later: the sooner one stands
    EXPECT_EQ(adapter.armed(), t0 + 60ms);
    h.deadline(t0 + 30ms);  // sooner: it takes the timer's place
    EXPECT_EQ(adapter.armed(), t0 + 30ms);
    // One timer ran, whatever was said; a stopped client says nothing more.
    EXPECT_EQ(run_until(t0 + 150ms), 1);
    EXPECT_EQ(adapter.armed(), std::nullopt);

    h.deadline(clock_type::now() + 30ms);
    h.deadline(clock_type::time_point::max());  // nothing due: no timer
    EXPECT_EQ(adapter.armed(), std::nullopt);
    EXPECT_EQ(run_until(clock_type::now() + 60ms), 0);
}

TEST_F(host_hooks, gone_it_leaves_no_timer_behind) {
    {
        mqtt::host_hooks adapter;
        mqtt::mqtt_client client({}, adapter.hooks(), {});
        adapter.drive(client);
        adapter.hooks().deadline(clock_type::now() + 20ms);
        ASSERT_TRUE(adapter.armed());
    }
    EXPECT_EQ(run_until(clock_type::now() + 60ms), 0);
}

// Connect (a helper thread's hand-back through post), the socket watched, a
// message back from the broker, and the keep-alive's moment on the timer.
TEST_F(host_hooks, drives_a_client_through_the_host_loop_alone) {
    mqtt::test::mosquitto_broker broker;
    mqtt::mqtt_settings s;
    s.host = "127.0.0.1";
    s.port = broker.port();
    s.client_id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    s.keep_alive = 5s;
    s.retry_first = 100ms;
    std::string got;
    mqtt::mqtt_events e;
    e.on_message = [&got](const std::string& topic, const std::string& payload, bool) {
        if (topic == "hooks/echo") got = payload;
    };
    mqtt::host_hooks adapter;
    auto client = std::make_unique<mqtt::mqtt_client>(s, adapter.hooks(), std::move(e));
    adapter.drive(*client);
    client->subscribe("hooks/echo", 1);
    client->start();

    const auto until = clock_type::now() + 10s;
    while (client->state() != mqtt::mqtt_state::connected && clock_type::now() < until) host::run_once(100);
    ASSERT_EQ(client->state(), mqtt::mqtt_state::connected) << client->last_error();
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(client->socket(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);

    ASSERT_TRUE(client->publish("hooks/echo", "back", 1, false));
    while (got.empty() && clock_type::now() < until) host::run_once(100);
    EXPECT_EQ(got, "back");
    // Quiet now: the only moment left is the keep-alive's, on the timer (the
    // connect's, which the publish moved later: it finds nothing due then).
    ASSERT_TRUE(adapter.armed());
    EXPECT_LE(*adapter.armed(), client->next_deadline());
    EXPECT_GT(*adapter.armed() - clock_type::now(), 4s);
    client->stop(1s);
    EXPECT_EQ(adapter.armed(), std::nullopt);
}

}  // namespace
