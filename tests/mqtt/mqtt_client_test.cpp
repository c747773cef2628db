// The bridge's MQTT client against a real mosquitto on loopback, driven by a
// poll loop the way the bridge's own loop drives it.
#include "mqtt/mqtt_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/mosquitto_broker.h"
#include "tests/support/mqtt_subscriber.h"
#include "tests/support/poll_loop.h"
#include "tests/support/silent_listener.h"

namespace mqtt::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using clock = mqtt_client::clock;

// Names the client after the running test, so its topics and its lines in the broker's log are its
// own. It can only be called while a test runs: outside one there is no current test info to read.
std::string test_id() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// The will, the "online" of each connect and the readers all take the topic from here. They have
// to agree, since an "offline" replaces the retained "online" only on the very same topic: id "a"
// gives "site/a/status".
std::string status_topic(const std::string& id) { return "site/" + id + "/status"; }

// The short delays keep the reconnect tests quick: the waits go 100, 200, 400 and then stay at 400
// ms. Tests that check the backoff itself, a hang or TLS change their copy before handing it to a
// harness.
mqtt_settings settings_for(std::uint16_t port, const std::string& id) {
    mqtt_settings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.client_id = id;
    // Only the topic is given. The payload and the retain flag are mqtt_will's defaults, which the
    // tests see at the broker as a retained "offline".
    s.will = mqtt_will{status_topic(id)};
    s.retry_first = 100ms;
    s.retry_max = 400ms;
    s.connect_timeout = 3s;
    return s;
}

// A client on its loop, with everything it reports kept. On every connect it
// does what the bridge does: says "online" and publishes its state, retained.
struct harness {
    // The id is copied out of the settings before they are moved into the client. The callbacks
    // hold this, so a harness has to stay where it was built; they also use the client pointer,
    // which is set before any test can call start().
    explicit harness(mqtt_settings s, mqtt_client::now_fn now = clock::now) : id(s.client_id) {
        mqtt_events e;
        // Each connect adds two to the published counter, one at QoS 1 and one at QoS 0, and tests
        // that check the counter include them. The held count is read before the loop turns again,
        // so no PUBACK can have lowered it yet.
        e.on_connected = [this] {
            ++connected;
            client->publish(status_topic(id), "online", 1, true);
            client->publish("site/" + id + "/state", "{\"ptt\":\"OFF\"}", 0, true);
            held_at_connect = client->held();
        };
        // Keeps every change in order with its reason, so that a state which came and went between
        // two looks at the client can still be counted.
        e.on_state = [this](mqtt_state st, const std::string& why) { states.emplace_back(st, why); };
        e.on_message = [this](const std::string& t, const std::string& p, bool r) { messages.push_back({t, p, r}); };
        client = std::make_unique<mqtt_client>(std::move(s), loop.hooks(), std::move(e), std::move(now));
        loop.serve(*client);
    }

    // Turns the loop until the condition holds or the time is up, and returns false in the latter
    // case. The connection moves on only while the loop turns, so a test that expects progress has
    // to wait through here or through the loop itself.
    bool until(const std::function<bool()>& done, milliseconds timeout = 5s) { return loop.run_until(done, timeout); }
    // Looks at the state of the moment and not at the history: it returns at once if the client is
    // already there, and can miss a state that passes within one turn. Where a second visit
    // matters, use times().
    bool until_state(mqtt_state st, milliseconds timeout = 5s) {
        return until([&] { return client->state() == st; }, timeout);
    }
    // Counts entries into a state over the harness's whole life, across reconnects: connecting,
    // waiting, connecting counts connecting twice.
    int times(mqtt_state st) const {
        return static_cast<int>(std::count_if(states.begin(), states.end(), [&](auto& e) { return e.first == st; }));
    }
    // Matches a part of the reason, so a test need not know the address or other words around it.
    // Each reported change counts once, whatever its state.
    int reasons_with(const std::string& text) const {
        return static_cast<int>(std::count_if(states.begin(), states.end(), [&](auto& e) {
            return e.second.find(text) != std::string::npos;
        }));
    }

    std::string id;
    poll_loop loop;  // before client: outlives it
    std::vector<std::pair<mqtt_state, std::string>> states;
    std::vector<received> messages;
    int connected = 0;
    std::size_t held_at_connect = 0;
    // Declared last and so destroyed first: whatever the client still reports while it goes finds
    // the vectors and the loop alive.
    std::unique_ptr<mqtt_client> client;
};

// A loopback port nothing listens on, held so nothing else takes it: a
// connect there is refused at once.
struct closed_port {
    // The port is bound but never put to listen. Members are initialised in the order they are
    // declared, so port is zeroed first and then filled in by the call that sets fd; with the two
    // declared the other way round, the zero would wipe out the port.
    closed_port() : fd(e2e::bound_loopback(port)) {}
    ~closed_port() { ::close(fd); }
    std::uint16_t port = 0;
    int fd;
};

// Killed, whichever way the test ends.
struct child_process {
    ~child_process() { kill(); }
    // The guard matters beyond tidiness: to ::kill a pid of 0 means the caller's whole process
    // group, and -1 every process it may signal. The wait reaps the child, so on return it is gone
    // and its sockets are closed; the -1 set last makes a second call, such as the destructor's,
    // do nothing.
    void kill() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // Holds what fork returned: the child's id in the parent, 0 in the child itself and -1 after a
    // failure. The last two make kill() a no-op.
    pid_t pid;
};

TEST(MqttClient, PublishesRetainedStateThatALateSubscriberReads) {
    mosquitto_broker broker;
    const std::string id = test_id();
    // Subscribed before anything is published, this reader sees messages as they pass, while
    // retained_on further down sees only what the broker stored. The test needs both to tell state
    // from events.
    mqtt_subscriber live(broker.port(), "site/#");
    harness h(settings_for(broker.port(), id));
    h.client->start();
    ASSERT_TRUE(h.until_state(mqtt_state::connected)) << h.client->last_error();
    EXPECT_EQ(h.connected, 1);
    EXPECT_TRUE(h.loop.watching(h.client->socket()));
    // on_connected runs outside the library's callbacks, so the QoS 0 state
    // was written at once; only the QoS 1 online awaits its PUBACK.
    EXPECT_EQ(h.held_at_connect, 1u);

    EXPECT_TRUE(h.client->publish("site/" + id + "/lamp/ptt", "ON", 0, true));
    EXPECT_TRUE(h.client->publish("site/" + id + "/dtmf", "5", 1, false));
    // Two messages need a PUBACK, the "online" of the connect and the dtmf event. Once both are
    // in, the broker has taken them, and what is read back below is already there.
    ASSERT_TRUE(h.until([&] { return h.client->held() == 0; }));
    ASSERT_TRUE(live.wait_for("site/" + id + "/dtmf", "5"));

    const auto online = retained_on(broker.port(), status_topic(id));
    ASSERT_TRUE(online);
    EXPECT_EQ(online->payload, "online");
    EXPECT_TRUE(online->retained);
    const auto lamp = retained_on(broker.port(), "site/" + id + "/lamp/ptt");
    ASSERT_TRUE(lamp);
    EXPECT_EQ(lamp->payload, "ON");
    EXPECT_TRUE(lamp->retained);
    const auto state = retained_on(broker.port(), "site/" + id + "/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->payload, "{\"ptt\":\"OFF\"}");
    // An event reaches whoever listens at the time, and nobody later.
    EXPECT_FALSE(live.on("site/" + id + "/dtmf").front().retained);
    EXPECT_FALSE(retained_on(broker.port(), "site/" + id + "/dtmf"));
    // Two from on_connected, the "online" and the state, and two from the test, the lamp and the
    // dtmf event.
    EXPECT_EQ(h.client->counters().published, 4u);
    EXPECT_EQ(h.loop.stale_descriptors(), 0u);
}

// Asks the kernel rather than the client: 1 while the socket holds back partial segments, 0 when
// it does not, and -1 if the question fails, so a closed descriptor cannot pass for an uncorked
// one.
int corked(int fd) {
    int on = -1;
    socklen_t len = sizeof on;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, &len) == 0 ? on : -1;
}

// A pass's publishes leave together: held corked in the kernel until the
// pass ends, then all of them; a stop in the middle of a pass still says
// goodbye.
TEST(MqttClient, GatheredPublishesLeaveTogetherWhenThePassEnds) {
    mosquitto_broker broker;
    const std::string id = test_id();
    mqtt_subscriber live(broker.port(), "site/#");
    harness h(settings_for(broker.port(), id));
    h.client->start();
    ASSERT_TRUE(h.until_state(mqtt_state::connected)) << h.client->last_error();
    // Read once and used to the end of the test, which works because the connection is not
    // replaced in between.
    const int fd = h.client->socket();
    ASSERT_GE(fd, 0);

    // The second pass shows that gathering can begin again after a release. The pass number is the
    // payload, so a wait in pass 1 cannot be satisfied by a message left from pass 0.
    for (int pass = 0; pass < 2; ++pass) {
        h.client->gather_writes();
        EXPECT_EQ(corked(fd), 0);  // nothing published yet: nothing asked of the socket
        const std::string n = std::to_string(pass);
        EXPECT_TRUE(h.client->publish("site/" + id + "/a", n, 0, false));
        EXPECT_TRUE(h.client->publish("site/" + id + "/b", n, 1, false));
        // The cork goes on with the first publish after gather_writes(), not with that call, so a
        // pass with nothing to say costs no socket option.
        EXPECT_EQ(corked(fd), 1);
        h.client->send_gathered();
        EXPECT_EQ(corked(fd), 0);
        ASSERT_TRUE(live.wait_for("site/" + id + "/a", n));
        ASSERT_TRUE(live.wait_for("site/" + id + "/b", n));
    }
    // Not gathering: written as before, never corked.
    EXPECT_TRUE(h.client->publish("site/" + id + "/c", "x", 0, false));
    EXPECT_EQ(corked(fd), 0);
    ASSERT_TRUE(live.wait_for("site/" + id + "/c", "x"));

    // This pass is never ended with send_gathered(): stop() itself has to let the corked "y" out,
    // and its "offline" after it.
    h.client->gather_writes();
    EXPECT_TRUE(h.client->publish("site/" + id + "/d", "y", 0, false));
    EXPECT_TRUE(h.client->stop(2s));
    ASSERT_TRUE(live.wait_for("site/" + id + "/d", "y"));
    ASSERT_TRUE(live.wait_for(status_topic(id), "offline"));
}

TEST(MqttClient, TheWillSaysOfflineWhenTheProcessDies) {
    mosquitto_broker broker;
    const std::string id = test_id();
    // Carries a single byte from the child to the parent, sent when the child's client is up or
    // has failed to come up.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Forked before this process has threads of its own.
    child_process child{::fork()};
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
        // Nothing may leave this block: an exception or a return would carry the child on into the
        // test framework as a second copy of the run. With _exit no destructors run either, so the
        // child does not clean up objects copied from the parent.
        try {
            ::close(ready[0]);
            harness h(settings_for(broker.port(), id));
            h.client->start();
            // Both halves are needed. The held count is 0 before the first connect too, and a
            // connect alone does not say that the broker has acknowledged the "online".
            const bool up = h.until([&] { return h.connected == 1 && h.client->held() == 0; });
            const char c = up ? 'y' : 'n';
            [[maybe_unused]] const auto n = ::write(ready[1], &c, 1);
            // Keeps the connection served until the child is killed. It never calls stop(), so no
            // DISCONNECT goes out and the broker has reason to publish the will.
            for (;;) h.loop.run_for(1s);
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    // Ten seconds leave room for the child's own five-second wait. If the child dies without
    // writing, the last write end closes with it, since the parent has closed its own: poll then
    // wakes, read returns 0 and the test fails at once instead of waiting.
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y');

    // Subscribed before the kill, so it gets the stored "online" first and then sees the "offline"
    // arrive live.
    mqtt_subscriber watcher(broker.port(), status_topic(id));
    ASSERT_TRUE(watcher.wait_for(status_topic(id), "online"));
    child.kill();
    ASSERT_TRUE(watcher.wait_for(status_topic(id), "offline"));

    const auto after = retained_on(broker.port(), status_topic(id));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->payload, "offline");
    EXPECT_TRUE(after->retained);
}

TEST(MqttClient, ACleanStopSaysOfflineThenDisconnects) {
    mosquitto_broker broker;
    const std::string id = test_id();
    harness h(settings_for(broker.port(), id));
    h.client->start();
    ASSERT_TRUE(h.until_state(mqtt_state::connected)) << h.client->last_error();
    ASSERT_TRUE(h.until([&] { return h.client->held() == 0; }));
    mqtt_subscriber watcher(broker.port(), status_topic(id));
    ASSERT_TRUE(watcher.wait_for(status_topic(id), "online"));

    // Called from the test and not through the loop: stop() does its own waiting, up to the time
    // given, and the client is down when it returns.
    EXPECT_TRUE(h.client->stop(2s));
    EXPECT_EQ(h.client->state(), mqtt_state::stopped);
    EXPECT_EQ(h.client->socket(), -1);
    EXPECT_EQ(h.loop.watched(), 0u);
    ASSERT_TRUE(watcher.wait_for(status_topic(id), "offline"));
    const auto after = retained_on(broker.port(), status_topic(id));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->payload, "offline");
    EXPECT_TRUE(after->retained);
    // A DISCONNECT, so the offline came from the stop and not from the will.
    const std::string log = broker.log();
    // Mosquitto logs the two endings differently: "disconnected." after a DISCONNECT packet,
    // "closed its connection." when the socket just goes. Only the second would make it publish
    // the will.
    EXPECT_NE(log.find("Client " + id + " disconnected."), std::string::npos) << log;
    EXPECT_EQ(log.find("Client " + id + " closed its connection."), std::string::npos) << log;
    // After a stop nothing is taken, not even at QoS 0.
    EXPECT_FALSE(h.client->publish("site/x", "y", 0, false));
}

TEST(MqttClient, AStopGivesUpOnABrokerThatNoLongerAnswers) {
    mosquitto_broker broker;
    harness h(settings_for(broker.port(), test_id()));
    h.client->start();
    ASSERT_TRUE(h.until_state(mqtt_state::connected)) << h.client->last_error();
    // A frozen broker still exists and its socket stays open, so the client sees no error, only
    // silence. That leaves the time limit as the one thing that can end the stop.
    broker.freeze();
    const auto t0 = clock::now();
    EXPECT_FALSE(h.client->stop(300ms));
    const auto took = clock::now() - t0;
    broker.thaw();
    // The lower bound shows that the stop used all the time it was given before it gave up; the
    // upper one leaves room for a slow machine.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(h.client->state(), mqtt_state::stopped);
    EXPECT_EQ(h.loop.watched(), 0u);
}

TEST(MqttClient, ConnectsOnceTheBrokerComesUpAndKeptNothingMeanwhile) {
    // The broker object has its port but is not started, so connects to it are refused until
    // start() below.
    mosquitto_broker broker({}, false);
    const std::string id = test_id();
    harness h(settings_for(broker.port(), id));
    h.client->start();
    // Two refusals and not one, to show that the client tried again by itself.
    ASSERT_TRUE(h.until([&] { return h.reasons_with("Connection refused") >= 2; }));
    EXPECT_EQ(h.client->state(), mqtt_state::waiting);
    EXPECT_NE(h.client->last_error().find("127.0.0.1:" + std::to_string(broker.port())), std::string::npos);

    // Refused outright, not queued for later.
    EXPECT_FALSE(h.client->publish("site/" + id + "/early0", "x", 0, true));
    EXPECT_FALSE(h.client->publish("site/" + id + "/early1", "x", 1, true));
    EXPECT_EQ(h.client->counters().refused_offline, 2u);
    EXPECT_EQ(h.client->held(), 0u);

    broker.start();
    const auto t0 = clock::now();
    ASSERT_TRUE(h.until_state(mqtt_state::connected)) << h.client->last_error();
    // Within one full backoff step, with room for a slow machine.
    EXPECT_LT(clock::now() - t0, 400ms + 3s);
    EXPECT_EQ(h.connected, 1);
    ASSERT_TRUE(h.until([&] { return h.client->held() == 0; }));
    // Both early messages were published with the retain flag, so had either been kept and sent
    // after the connect, the broker would still have a copy to show.
    EXPECT_FALSE(retained_on(broker.port(), "site/" + id + "/early0"));
    EXPECT_FALSE(retained_on(broker.port(), "site/" + id + "/early1"));
    EXPECT_EQ(h.client->counters().published, 2u);  // online and the state only
}

// Quiet, the client is due only at its keep-alive: the PINGREQ, a period after
// the last packet either way. The broker drops a client silent for one and a
// half periods, so holding across two periods proves the pings went out.
TEST(MqttClient, AQuietConnectionIsDueOnceAKeepAlivePeriodAndTheBrokerKeepsIt) {
    mosquitto_broker broker;
    mqtt_settings s = settings_for(broker.port(), test_id());
    // With no will and no harness, the client publishes nothing of its own, so after the handshake
    // only keep-alive traffic can move the deadline.
    s.will.reset();
    s.keep_alive = std::chrono::seconds(5);
    poll_loop loop;
    std::vector<clock::time_point> said;  // what the deadline hook was told, in order
    loop_hooks hooks = loop.hooks();
    // Takes the place of the loop's own deadline hook in this copy of the hooks. The vectors it
    // and on_state write to are declared before the client, so they outlive it.
    hooks.deadline = [&said](clock::time_point due) { said.push_back(due); };
    std::vector<mqtt_state> states;
    mqtt_events e;
    e.on_state = [&states](mqtt_state st, const std::string&) { states.push_back(st); };
    mqtt_client client(std::move(s), hooks, std::move(e));
    loop.serve(client);
    client.start();
    ASSERT_FALSE(said.empty()) << "the start's deadline was not said";
    ASSERT_TRUE(loop.run_until([&] { return client.state() == mqtt_state::connected; }, 5s)) << client.last_error();
    const auto connected_at = clock::now();
    // What the hook was last told has to equal what next_deadline() answers: a loop that relies on
    // the hook alone would otherwise wake at the wrong moment.
    ASSERT_EQ(said.back(), client.next_deadline());
    // The handshake was the last traffic, so the deadline lies just under one 5 s period ahead;
    // half a second is allowed for the turns in between.
    EXPECT_GT(client.next_deadline() - connected_at, 4500ms);
    EXPECT_LE(client.next_deadline() - connected_at, 5s);

    const std::size_t said_at_connect = said.size();
    // The broker's limit is 7.5 s of silence, and pings fall due at about 5 and 10 s. Twelve
    // seconds therefore pass the limit and take in two pings.
    loop.run_for(12s);
    EXPECT_EQ(client.state(), mqtt_state::connected) << client.last_error();
    EXPECT_EQ(client.counters().connects, 1u);
    EXPECT_EQ(std::count(states.begin(), states.end(), mqtt_state::waiting), 0);
    // Each deadline said after the connect is a keep-alive period after the one before.
    std::vector<clock::time_point> moments;
    // The same moment may be said more than once in a row, so neighbours that are equal count as
    // one. The pings at about 5 and 10 s move the deadline to about 10 and 15 s, hence at least
    // two moments.
    for (std::size_t i = said_at_connect; i < said.size(); ++i)
        if (moments.empty() || said[i] != moments.back()) moments.push_back(said[i]);
    ASSERT_GE(moments.size(), 2u);
    for (std::size_t i = 1; i < moments.size(); ++i) {
        EXPECT_GE(moments[i] - moments[i - 1], 4500ms) << i;
        EXPECT_LE(moments[i] - moments[i - 1], 6s) << i;
    }
    EXPECT_LE(moments.size(), 4u);
    EXPECT_LE(client.next_deadline() - clock::now(), 5s);
    client.stop(500ms);
    // The largest time point stands for nothing due; a stopped client has to say so, or its loop
    // would keep a timer for it.
    EXPECT_EQ(said.back(), clock::time_point::max());
}

TEST(MqttClient, ReconnectsAfterTheBrokerRestartsAndSubscribesAgain) {
    mosquitto_broker broker;
    const std::string id = test_id();
    harness h(settings_for(broker.port(), id));
    // Made before start(), with no connection yet: the client keeps the subscription and sends it
    // at each connect.
    ASSERT_TRUE(h.client->subscribe("site/" + id + "/cmd/#", 1));
    h.client->start();
    ASSERT_TRUE(h.until_state(mqtt_state::connected)) << h.client->last_error();
    // The online went out after the SUBSCRIBE; once it is acknowledged the
    // broker has the subscription.
    ASSERT_TRUE(h.until([&] { return h.client->held() == 0; }));
    {
        // The peer is here to publish. Its filter matches no topic of this test, so it receives
        // nothing.
        mqtt_subscriber peer(broker.port(), "none");
        ASSERT_TRUE(peer.publish("site/" + id + "/cmd/a", "1", 1, false));
        ASSERT_TRUE(h.until([&] { return h.messages.size() == 1; }));
    }
    const int old_fd = h.client->socket();

    broker.restart();
    // Waits on the count of connects and not on the state, which may still read connected before
    // the client has noticed that the broker went away.
    ASSERT_TRUE(h.until([&] { return h.connected == 2; }, 10s)) << h.client->last_error();
    EXPECT_GE(h.times(mqtt_state::waiting), 1);
    // The reason for the loss is still readable after the reconnect: a successful connect does not
    // clear last_error().
    EXPECT_NE(h.client->last_error().find("connection closed by the broker"), std::string::npos)
        << h.client->last_error();
    EXPECT_TRUE(h.loop.watching(h.client->socket()));
    // The kernel hands out the lowest free descriptor, so the new socket may well have the old
    // number. Only when they differ can the old one be checked as no longer watched.
    if (h.client->socket() != old_fd) {
        EXPECT_FALSE(h.loop.watching(old_fd));
    }
    EXPECT_EQ(h.loop.watched(), 1u);
    EXPECT_EQ(h.loop.stale_descriptors(), 0u);

    // The restarted broker kept nothing: online is there because it was said
    // again, and the command arrives because the subscription was made again.
    ASSERT_TRUE(h.until([&] { return h.client->held() == 0; }));
    const auto online = retained_on(broker.port(), status_topic(id));
    ASSERT_TRUE(online);
    EXPECT_EQ(online->payload, "online");
    mqtt_subscriber peer(broker.port(), "none");
    ASSERT_TRUE(peer.publish("site/" + id + "/cmd/b", "2", 1, false));
    ASSERT_TRUE(h.until([&] { return h.messages.size() == 2; }));
    EXPECT_EQ(h.messages[1].topic, "site/" + id + "/cmd/b");
    EXPECT_EQ(h.messages[1].payload, "2");
}

TEST(MqttClient, MessagesCarryTheirRetainFlag) {
    mosquitto_broker broker;
    {
        mqtt_subscriber peer(broker.port(), "none");
        ASSERT_TRUE(peer.publish("homeassistant/status", "online", 1, true));
        // Reading it back makes sure the broker has stored the message before the client
        // subscribes; otherwise it could arrive live, without the flag.
        ASSERT_TRUE(retained_on(broker.port(), "homeassistant/status"));
    }
    harness h(settings_for(broker.port(), test_id()));
    ASSERT_TRUE(h.client->subscribe("homeassistant/status", 1));
    h.client->start();
    ASSERT_TRUE(h.until([&] { return h.messages.size() == 1; })) << h.client->last_error();
    EXPECT_EQ(h.messages[0].topic, "homeassistant/status");
    EXPECT_EQ(h.messages[0].payload, "online");
    EXPECT_TRUE(h.messages[0].retained);

    mqtt_subscriber peer(broker.port(), "none");
    // Same topic and payload as before, but sent while the subscription stands, so the flag alone
    // tells a fresh message from a stored one.
    ASSERT_TRUE(peer.publish("homeassistant/status", "online", 1, false));
    ASSERT_TRUE(h.until([&] { return h.messages.size() == 2; }));
    EXPECT_FALSE(h.messages[1].retained);
}

TEST(MqttClient, AWrongPasswordIsReportedAndRetried) {
    broker_config cfg;
    cfg.anonymous = false;
    cfg.users = {{"bridge", "right-horse-battery"}};
    mosquitto_broker broker(cfg);

    auto s = settings_for(broker.port(), test_id());
    s.user = "bridge";
    s.password = "wrong-staple-secret";
    // The harness takes a copy of the settings, so s can be changed below for the second client.
    harness h(s);
    h.client->start();
    // A refused login is treated like any other failed connect: the client waits and tries again,
    // here at least three times.
    ASSERT_TRUE(h.until([&] { return h.reasons_with("refused the connection: not authorised") >= 3; }))
        << h.client->last_error();
    EXPECT_EQ(h.connected, 0);
    EXPECT_EQ(h.client->counters().connects, 0u);
    EXPECT_EQ(h.times(mqtt_state::connected), 0);
    EXPECT_NE(h.client->last_error().find("not authorised"), std::string::npos);
    // Reasons and last_error() are meant for people and logs, so the password must not turn up in
    // any of them.
    EXPECT_EQ(h.reasons_with("wrong-staple-secret"), 0);
    EXPECT_EQ(h.client->last_error().find("wrong-staple-secret"), std::string::npos);
    EXPECT_EQ(h.loop.watched(), 0u);
    EXPECT_FALSE(h.client->publish("site/x", "y", 1, false));

    // The same client with the right password is let in.
    s.client_id += "-right";
    s.password = "right-horse-battery";
    harness good(s);
    good.client->start();
    EXPECT_TRUE(good.until_state(mqtt_state::connected)) << good.client->last_error();
}

// One way of reaching the broker over TLS: the host asked for, the CA it is checked against, and
// whether the connect should succeed.
struct tls_case {
    const char* name;
    const char* host;
    bool own_ca;  // the test's CA, or the system's store, which does not know it
    bool connects;
};

// Found by the test framework through the argument's type; without it a failing case would be
// printed as raw bytes.
void PrintTo(const tls_case& c, std::ostream* os) { *os << c.name; }

class MqttClientTls : public ::testing::TestWithParam<tls_case> {};

TEST_P(MqttClientTls, TrustsOnlyTheCaItIsGiven) {
    const tls_case& c = GetParam();
    broker_config cfg;
    cfg.tls = true;
    mosquitto_broker broker(cfg);
    // Built from the case's name, because the framework's name for a parameterised test contains a
    // slash, which would add a level to the topics.
    const std::string id = std::string("tls_") + c.name;
    auto s = settings_for(broker.tls_port(), id);
    s.host = c.host;
    s.tls = true;
    // Left unset, the client falls back on the system's store, which has never heard of the CA
    // made for this broker.
    if (c.own_ca) s.ca_file = broker.ca_file();
    harness h(s);
    h.client->start();
    if (c.connects) {
        ASSERT_TRUE(h.until_state(mqtt_state::connected)) << h.client->last_error();
        EXPECT_TRUE(h.client->publish("site/" + id + "/lamp", "ON", 1, true));
        ASSERT_TRUE(h.until([&] { return h.client->held() == 0; }));
        const auto lamp = retained_on(broker.port(), "site/" + id + "/lamp");  // read back in the clear
        ASSERT_TRUE(lamp);
        EXPECT_EQ(lamp->payload, "ON");
        EXPECT_TRUE(h.client->stop(2s));
    } else {
        // Waiting twice means that the failed check was retried and failed again, not that the
        // client gave up.
        ASSERT_TRUE(h.until([&] { return h.times(mqtt_state::waiting) >= 2; })) << h.client->last_error();
        EXPECT_EQ(h.connected, 0);
        EXPECT_NE(h.client->last_error().find("TLS: certificate verify failed"), std::string::npos)
            << h.client->last_error();
        EXPECT_EQ(h.loop.watched(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MqttClientTls,
                         ::testing::Values(tls_case{"by_name", "localhost", true, true},
                                           tls_case{"by_address", "127.0.0.1", true, true},
                                           tls_case{"unknown_ca", "localhost", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MqttClient, AnUnreadableCaFileIsReportedAndNothingConnects) {
    broker_config cfg;
    cfg.tls = true;
    mosquitto_broker broker(cfg);
    auto s = settings_for(broker.tls_port(), test_id());
    s.tls = true;
    s.ca_file = "/nonexistent/ca.crt";
    harness h(s);
    h.client->start();
    ASSERT_TRUE(h.until([&] { return h.times(mqtt_state::waiting) >= 2; }));
    // The file is checked before a connect is tried: the client goes to waiting without ever
    // reporting connecting, although the broker is up and listening.
    EXPECT_EQ(h.times(mqtt_state::connecting), 0);
    EXPECT_NE(h.client->last_error().find("TLS CA file"), std::string::npos) << h.client->last_error();
}

TEST(MqttClient, HeldMessagesAreCappedAndTheRestDropped) {
    mosquitto_broker broker;
    const std::string id = test_id();
    auto s = settings_for(broker.port(), id);
    // Two messages may await their PUBACK at a time and five may be held in all. Of the eight
    // published below, 0 to 4 are taken and 5 to 7 dropped, which makes dropped_full 3.
    s.max_inflight = 2;
    s.max_held = 5;
    harness h(s);
    h.client->start();
    ASSERT_TRUE(h.until_state(mqtt_state::connected)) << h.client->last_error();
    // The "online" of the connect counts as held until it is acknowledged and would take one of
    // the five places.
    ASSERT_TRUE(h.until([&] { return h.client->held() == 0; }));
    mqtt_subscriber live(broker.port(), "site/" + id + "/event");

    // No turn of the loop in between: no PUBACK is read, so each QoS 1
    // message stays held.
    std::vector<bool> taken;
    for (int i = 0; i < 8; ++i) taken.push_back(h.client->publish("site/" + id + "/event", std::to_string(i), 1, false));
    EXPECT_EQ(taken, std::vector<bool>({true, true, true, true, true, false, false, false}));
    EXPECT_EQ(h.client->held(), 5u);
    EXPECT_EQ(h.client->counters().dropped_full, 3u);

    ASSERT_TRUE(h.until([&] { return h.client->held() == 0; }));
    ASSERT_TRUE(live.wait_for_count(5));
    // Gives a sixth message time to show itself if a dropped one had gone out after all; the count
    // of five alone would not notice it.
    h.loop.run_for(100ms);
    std::vector<std::string> got;
    for (const auto& r : live.messages()) got.push_back(r.payload);
    EXPECT_EQ(got, std::vector<std::string>({"0", "1", "2", "3", "4"}));

    // QoS 0 leaves the library as it is written, so it is never held.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(h.client->publish("site/" + id + "/q0", "x", 0, false));
    // Eight messages at QoS 0, more than the cap of five, and the drop counter still stands at the
    // 3 from before.
    EXPECT_EQ(h.client->held(), 0u);
    EXPECT_EQ(h.client->counters().dropped_full, 3u);
}

TEST(MqttClient, WhatIsHeldWhenTheConnectionEndsIsCountedLost) {
    mosquitto_broker broker;
    harness h(settings_for(broker.port(), test_id()));
    h.client->start();
    ASSERT_TRUE(h.until_state(mqtt_state::connected)) << h.client->last_error();
    // Starts from nothing held, so that the lost counter can be compared with exactly the four
    // messages below.
    ASSERT_TRUE(h.until([&] { return h.client->held() == 0; }));
    broker.freeze();
    // Still accepted: the connection looks whole to the client, and the kernel takes the bytes
    // though the broker does not read them.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.client->publish("site/e", "x", 1, false));
    EXPECT_EQ(h.client->held(), 4u);
    broker.kill();  // frozen to the end: none of the four is acknowledged
    ASSERT_TRUE(h.until_state(mqtt_state::waiting)) << h.client->last_error();
    EXPECT_EQ(h.client->held(), 0u);
    EXPECT_EQ(h.client->counters().lost, 4u);
    EXPECT_EQ(h.loop.watched(), 0u);
}

TEST(MqttClient, MalformedTopicsAreRefusedAndTheConnectionStays) {
    mosquitto_broker broker;
    harness h(settings_for(broker.port(), test_id()));
    // A "#" may stand only at the end of a filter, and QoS ends at 2. Both are refused before
    // there is a connection, so neither is kept for the connect.
    EXPECT_FALSE(h.client->subscribe("site/#/x", 0));
    EXPECT_FALSE(h.client->subscribe("site/x", 3));
    h.client->start();
    ASSERT_TRUE(h.until_state(mqtt_state::connected)) << h.client->last_error();
    ASSERT_TRUE(h.until([&] { return h.client->held() == 0; }));
    // Wildcards belong in filters, not in the topic of a message.
    EXPECT_FALSE(h.client->publish("site/+/x", "y", 0, false));
    EXPECT_FALSE(h.client->publish("site/x", "y", 3, false));
    EXPECT_EQ(h.client->held(), 0u);
    // A broker closes the connection on a malformed packet. These turns give that time to happen,
    // so still being connected afterwards shows that nothing malformed was sent.
    h.loop.run_for(200ms);
    EXPECT_EQ(h.client->state(), mqtt_state::connected);
    EXPECT_TRUE(h.client->publish("site/x", "y", 0, false));
}

// Each hangs a different step: the connect itself (on the helper thread), or
// the CONNACK (on the loop, which must only wait for it).
struct hang_case {
    // The name serves as the case's suffix and as part of the client id, so it has to be made of
    // letters, digits and underscores.
    const char* name;
    bool frozen_broker;  // or a listener whose queue is full
    const char* reason;
};

void PrintTo(const hang_case& c, std::ostream* os) { *os << c.name; }

class MqttClientHang : public ::testing::TestWithParam<hang_case> {};

TEST_P(MqttClientHang, TheLoopKeepsTurning) {
    const hang_case& c = GetParam();
    // One of the two is filled in, according to the case; the other stays empty so that it starts
    // nothing.
    std::optional<mosquitto_broker> broker;
    // Its accept queue full and never drained: a blocking connect hangs.
    std::optional<e2e::silent_listener> listener;
    std::uint16_t port;
    if (c.frozen_broker) {
        broker.emplace();
        broker->freeze();
        port = broker->port();
    } else {
        listener.emplace(true);
        port = listener->port;
    }
    auto s = settings_for(port, std::string("hang_") + c.name);
    // The 1.5 s here is the figure the expected reasons quote, so the two have to change together.
    s.connect_timeout = 1500ms;
    harness h(s);
    h.client->start();
    const auto turns = h.loop.turns();
    // Less than half of the connect timeout, so the attempt is still under way when the state is
    // checked.
    h.loop.run_for(700ms);
    EXPECT_EQ(h.client->state(), mqtt_state::connecting);
    // The loop waits at most 20 ms a turn; a blocked one would barely turn.
    EXPECT_GE(h.loop.turns() - turns, 10u);
    // The count of turns could still hide one long stall among many quick turns; the longest turn
    // would show it.
    EXPECT_LT(h.loop.longest_turn(), 250ms);

    ASSERT_TRUE(h.until_state(mqtt_state::waiting, 5s));
    EXPECT_NE(h.client->last_error().find(c.reason), std::string::npos) << h.client->last_error();
    EXPECT_EQ(h.loop.watched(), 0u);
    // Checked again now that the attempt has been given up, since ending a hung connect must not
    // stall the loop either.
    EXPECT_LT(h.loop.longest_turn(), 250ms);
    if (broker) broker->thaw();
}

INSTANTIATE_TEST_SUITE_P(Cases, MqttClientHang,
                         ::testing::Values(hang_case{"connect", false, "no connection within 1.5 s"},
                                           hang_case{"connack", true, "no CONNACK within 1.5 s"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Time as the test says, so the backoff is seen without waiting it out.
struct fake_time {
    clock::time_point t = clock::now();
    // The function reads t through this at each call, so adding to t moves the client's clock at
    // once. The fake_time has to outlive the client, which is why the tests declare it before the
    // harness.
    mqtt_client::now_fn fn() {
        return [this] { return t; };
    }
};

TEST(MqttClientBackoff, DoublesFromTheFirstDelayToTheCap) {
    closed_port nobody;
    fake_time time;
    mqtt_settings s = settings_for(nobody.port, test_id());
    s.retry_first = 1s;
    s.retry_max = 30s;
    harness h(s, time.fn());
    h.client->start();
    ASSERT_TRUE(h.until_state(mqtt_state::waiting));

    // Each wait is twice the one before until the cap: after 16 s would come 32, which is cut to
    // 30 and stays there.
    for (const auto delay : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
        SCOPED_TRACE(delay.count());
        // An exact comparison works because the fake clock stands still while the loop runs: the
        // refusal is dated at the same moment as the attempt.
        EXPECT_EQ(h.client->next_deadline() - time.t, delay);
        const int attempts = h.times(mqtt_state::connecting);
        // Stops 1 ms short of the deadline, where a tick must do nothing. The millisecond added
        // next makes the attempt due, so the delay is checked from both sides.
        time.t += delay - 1ms;
        h.client->tick();
        EXPECT_EQ(h.times(mqtt_state::connecting), attempts);
        time.t += 1ms;
        h.client->tick();
        EXPECT_EQ(h.times(mqtt_state::connecting), attempts + 1);
        // The refusal comes back through the real loop, which has to turn for it although the
        // clock is the test's own.
        ASSERT_TRUE(h.until_state(mqtt_state::waiting));
    }
    // There is no connection to say goodbye on, so the stop reports false. The start after it
    // begins the backoff anew at 1 s instead of going on at 30.
    EXPECT_FALSE(h.client->stop(100ms));
    h.client->start();
    ASSERT_TRUE(h.until_state(mqtt_state::waiting));
    EXPECT_EQ(h.client->next_deadline() - time.t, 1s);
}

TEST(MqttClientBackoff, StartsOverOnlyAfterAConnectionThatLasted) {
    mosquitto_broker broker({}, false);
    fake_time time;
    mqtt_settings s = settings_for(broker.port(), test_id());
    s.retry_first = 1s;
    s.retry_max = 30s;
    s.connect_timeout = 15s;
    harness h(s, time.fn());
    h.client->start();
    ASSERT_TRUE(h.until_state(mqtt_state::waiting));
    time.t += 1s;
    h.client->tick();
    ASSERT_TRUE(h.until([&] { return h.times(mqtt_state::waiting) == 2; }));
    // Two refusals so far: the first was followed by a wait of 1 s, the second by 2 s. The broker
    // comes up only after that, so there is a backoff to keep or to forget.
    EXPECT_EQ(h.client->next_deadline() - time.t, 2s);

    broker.start();
    time.t += 2s;
    h.client->tick();
    ASSERT_TRUE(h.until_state(mqtt_state::connected)) << h.client->last_error();
    time.t += 5s;  // a short connection
    broker.stop();
    ASSERT_TRUE(h.until_state(mqtt_state::waiting));
    // The connect succeeded, but five seconds are too few to count: the wait goes on doubling from
    // 2 to 4 s, so a broker that keeps dropping its clients is not asked every second.
    EXPECT_EQ(h.client->next_deadline() - time.t, 4s);

    broker.start();
    time.t += 4s;
    h.client->tick();
    ASSERT_TRUE(h.until_state(mqtt_state::connected)) << h.client->last_error();
    // One second more than the longest retry delay of 30 s. The wait after it is back at 1 s,
    // where going on from 4 would have given 8.
    time.t += 31s;  // one that held
    broker.stop();
    ASSERT_TRUE(h.until_state(mqtt_state::waiting));
    EXPECT_EQ(h.client->next_deadline() - time.t, 1s);
}

}  // namespace
}  // namespace mqtt::test
