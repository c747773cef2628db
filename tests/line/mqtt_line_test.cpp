// A COM port fed from a site's bridge through a real mosquitto on loopback:
// its open, what it hands the UART, and its link as the bridge and the broker
// come and go. The bridge is played by a test client publishing by hand.
#include "line/mqtt_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "host/loop.h"
#include "line/shared_line.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/mqtt_subscriber.h"

namespace {

using namespace std::chrono_literals;
using mqtt::test::broker_config;
using mqtt::test::mosquitto_broker;
using mqtt::test::mqtt_subscriber;

// The run id that site's panels and chunks carry unless a test passes another. Chunks join on to a
// panel only within one run, so a test that restarts the bridge or plays a stranger gives an id of
// its own.
const std::string run = "0123456789abcdef";

std::string path_of(std::uint16_t port, const std::string& site = "hilltop") {
    return "mqtt://127.0.0.1:" + std::to_string(port) + "/" + site;
}

// Asks done before each turn of the loop, so a condition that already holds costs no wait. The
// lambdas passed in may take bytes or publish, and they do so once a turn, about every 10 ms while
// nothing happens.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        host::run_once(10);
    }
    return true;
}

// Drains only what earlier turns of the loop have brought in. It does not run the loop, so an
// empty result means nothing is ready yet, not that nothing will come.
std::string take_all(line::host_line& l) {
    std::string out;
    line::received_byte r;
    while (l.take_byte(r)) out += static_cast<char>(r.value);
    return out;
}

// Takes what arrives until it reads `want` (or time runs out); what it read.
std::string take_until(line::host_line& l, const std::string& want) {
    // The wait ends on the length of `want`, not on its text. Wrong bytes of the same length
    // therefore end it at once and show in the caller's comparison, and when time runs out the
    // short text fails there too. More than `want` may come back if one drain brings it.
    std::string got;
    pump_until([&] {
        got += take_all(l);
        return got.size() >= want.size();
    });
    return got;
}

// The bridge's side of the broker, by hand.
struct site {
    // The client is here to publish. The subscription names a topic that no test uses, so nothing
    // comes back to it.
    explicit site(std::uint16_t port) : client(port, "nothing/#") {}
    // Published retained, so a display that opens later still gets the panel from the broker. The
    // offset is the place in the run's byte stream from which chunks carry on after this panel.
    void panel(std::uint64_t offset, const std::string& groups, const std::string& ticker = "",
               std::uint64_t digits = 0, const std::string& id = run) {
        client.publish("vexmon/hilltop/panel", line::panel_json({id, offset, groups, ticker, digits, false, false}), 1,
                       true);
    }
    // Not retained, so a chunk published before the display has subscribed is gone for it. The
    // offset is the place of the first byte in the run, and the next chunk without a hole starts
    // at offset plus length.
    void chunk(std::uint64_t offset, const std::string& bytes, std::uint8_t state = 0, const std::string& id = run) {
        client.publish("vexmon/hilltop/raw", line::chunk_payload(id, offset, state, 0, bytes), 0, false);
    }
    void availability(const std::string& what) { client.publish("vexmon/hilltop/availability", what, 1, true); }
    mqtt_subscriber client;
};

class mqtt_line : public ::testing::Test {
protected:
    // Runs after the test body has returned, so its lines and clients are already destroyed when
    // the loop they used is reset.
    void TearDown() override { host::reset_loop(); }
};

TEST_F(mqtt_line, hands_the_panel_then_the_chunks_to_the_uart_and_publishes_nothing) {
    mosquitto_broker broker;
    site s(broker.port());
    s.availability("online");
    // The panel stands at offset 16, with fourteen groups and one ticker digit. The line turns it
    // into text as the UART would have seen it: 16 bytes of groups in brackets, then "{05", left
    // open because the closing brace is still to come in the stream.
    s.panel(16, "0123456789ABCD", "5", 1);
    std::string reason;
    auto l = line::open_mqtt_line(path_of(broker.port()), reason, {});
    ASSERT_NE(l, nullptr) << reason;
    EXPECT_EQ(l->status().state, line::link_state::connected);
    EXPECT_EQ(l->status().path, path_of(broker.port()));
    EXPECT_EQ(take_until(*l, "[0123456789ABCD]{05"), "[0123456789ABCD]{05");

    // Three bytes from 16 lead to 19, where the next chunk starts, so there is no hole between
    // them.
    s.chunk(16, "}[F", 23);  // after the digit, as the panel left it
    s.chunk(19, "EDCBA9876543210]");
    EXPECT_EQ(take_until(*l, "}[FEDCBA9876543210]"), "}[FEDCBA9876543210]");
    // The bytes made from the panel count as received too: 19 from the panel, then 3 and 16 from
    // the chunks, 38 in all.
    EXPECT_EQ(l->status().bytes_received, 38u);
    EXPECT_EQ(l->status().lost_bytes, 0u);
    EXPECT_TRUE(l->status().last_byte);

    // A display that talks back reaches no one.
    for (char c : std::string("ATZ\r")) l->write_byte(static_cast<std::uint8_t>(c));
    // Gives the loop a turn in which a publish could go out before the counter is read.
    host::run_once(50);
    EXPECT_EQ(l->client().counters().published, 0u);
}

TEST_F(mqtt_line, a_hole_in_the_chunks_is_counted_on_the_link) {
    mosquitto_broker broker;
    site s(broker.port());
    // An empty panel hands the UART nothing, but it gives the display a run and the offset 0 to
    // follow from.
    s.panel(0, "");
    std::string reason;
    auto l = line::open_mqtt_line(path_of(broker.port()), reason, {});
    ASSERT_NE(l, nullptr) << reason;
    // Chunks are not kept by the broker, so the display must be following before the first one is
    // sent. Otherwise the test would count losses of its own making.
    ASSERT_TRUE(pump_until([&] { return l->follower().following(); }));
    s.chunk(0, "[1]");
    // "[1]" filled offsets 0 to 2, so offset 3 was due. A chunk at 10 leaves 3 to 9 missing, and
    // its own bytes are still handed on.
    s.chunk(10, "[2]");  // seven bytes never came
    take_until(*l, "[1][2]");
    const std::uint64_t seen = l->status().generation;
    EXPECT_EQ(l->status().lost_bytes, 7u);
    // 13 is 10 plus the three bytes of "[2]", so this one joins without a hole. The loss must stay
    // at 7 while the generation moves on for the new bytes.
    s.chunk(13, "[3]");
    take_until(*l, "[3]");
    EXPECT_EQ(l->status().lost_bytes, 7u);
    EXPECT_GT(l->status().generation, seen);
}

TEST_F(mqtt_line, the_bridge_offline_is_a_lost_line_with_its_reason_and_back_the_panel_is_taken_again) {
    mosquitto_broker broker;
    site s(broker.port());
    s.availability("online");
    s.panel(0, "");
    std::string reason;
    auto l = line::open_mqtt_line(path_of(broker.port()), reason, {});
    ASSERT_NE(l, nullptr) << reason;
    ASSERT_TRUE(pump_until([&] { return l->follower().following(); }));
    s.chunk(0, "{01}{02}");
    EXPECT_EQ(take_until(*l, "{01}{02}"), "{01}{02}");

    s.availability("offline");
    // Waits for any state but connected, so that a wrong one fails the next check at once instead
    // of using up the time limit.
    ASSERT_TRUE(pump_until([&] { return l->status().state != line::link_state::connected; }));
    // The broker is still running here, so the loss comes from the availability message alone.
    EXPECT_EQ(l->status().state, line::link_state::retrying);
    EXPECT_EQ(l->status().last_failure, "bridge offline");

    // The same run, reconnected: its panel has a digit more than this display.
    s.availability("online");
    // The display has shown two digits, the 1 and the 2. The panel counts three digits and its
    // ticker ends in 123, so only the 3 is due, and it comes as "{03".
    s.panel(12, "", "123", 3);
    EXPECT_EQ(take_until(*l, "{03"), "{03");
    EXPECT_EQ(l->status().state, line::link_state::connected);
    // A further wait shows that the digits already on the display are not sent a second time.
    host::run_once(100);
    EXPECT_EQ(take_all(*l), "");
}

TEST_F(mqtt_line, the_broker_going_away_is_a_lost_line_and_back_the_display_catches_up) {
    mosquitto_broker broker;
    auto s = std::make_unique<site>(broker.port());
    s->panel(0, "1");
    std::string reason;
    line::mqtt_line_options o;
    // Caps the wait between attempts, so that several of them fit into the 20 s allowed for the
    // reconnect below.
    o.retry_max = 1s;
    auto l = line::open_mqtt_line(path_of(broker.port()), reason, o);
    ASSERT_NE(l, nullptr) << reason;
    EXPECT_EQ(take_until(*l, "[1]"), "[1]");

    // The bridge's client goes before its broker does, and a new one is made once the broker is
    // back.
    s.reset();
    broker.stop();
    ASSERT_TRUE(pump_until([&] { return l->status().state == line::link_state::retrying; }));
    // The reason must name the broker's address. Its other words are left open and are printed if
    // the check fails.
    EXPECT_NE(l->status().last_failure.find("127.0.0.1:" + std::to_string(broker.port())), std::string::npos)
        << l->status().last_failure;
    const auto since = l->status().lost_since;

    broker.start();  // retained messages did not survive it
    s = std::make_unique<site>(broker.port());
    ASSERT_TRUE(pump_until([&] { return l->status().state == line::link_state::connected; }, 20s))
        << l->status().last_failure;
    // Coming back does not clear the time of the loss, so the status can still tell when the last
    // one began.
    EXPECT_EQ(l->status().lost_since, since);
    // Same run, three bytes further on and with another group: the bridge sent "[2]" while the
    // display was away. The display gets it from the panel, as those bytes will not come as
    // chunks.
    s->panel(3, "2");
    EXPECT_EQ(take_until(*l, "[2]"), "[2]");
}

// Someone else on the site's topics, live: one panel of a run of its own, a
// stream of its chunks, a false "offline". The bridge's chunks go on being
// shown, and the bridge started again is followed within 2 s all the same.
TEST_F(mqtt_line, another_publisher_never_makes_the_display_leave_the_bridge) {
    mosquitto_broker broker;
    site bridge(broker.port());
    mqtt_subscriber spoofer(broker.port(), "nothing/#");
    bridge.availability("online");
    bridge.panel(0, "1");
    std::string reason;
    auto l = line::open_mqtt_line(path_of(broker.port()), reason, {});
    ASSERT_NE(l, nullptr) << reason;
    EXPECT_EQ(take_until(*l, "[1]"), "[1]");

    const std::string foreign = "zzzz";
    // Not retained, so only displays already subscribed see this panel. Its run differs from the
    // one being followed.
    spoofer.publish("vexmon/hilltop/panel", line::panel_json({foreign, 0, "99", "", 0, false, false}), 1, false);
    spoofer.publish("vexmon/hilltop/availability", "offline", 1, false);
    std::string shown;
    std::uint64_t at = 0;
    for (int i = 0; i < 20; ++i) {
        spoofer.publish("vexmon/hilltop/raw", line::chunk_payload(foreign, 3 * i, 0, 0, "[77]"), 0, false);
        bridge.chunk(at, "[2]");
        // "[2]" is three bytes long, so the bridge's own chunks join from 0 to 57 without a hole,
        // and any gap in the result is the stranger's doing.
        at += 3;
        host::run_once(20);
        shown += take_all(*l);
    }
    // Twenty chunks of three bytes make 60. Only the length of this string matters to take_until:
    // with 57 already shown it waits for 3 more.
    shown += take_until(*l, std::string(60 - shown.size(), '?'));
    EXPECT_EQ(shown.find('7'), std::string::npos) << shown;
    std::string want;
    for (int i = 0; i < 20; ++i) want += "[2]";
    EXPECT_EQ(shown, want);
    EXPECT_EQ(l->follower().run(), run);
    // The false "offline" has not ended the link either, as the followed run went on sending.
    EXPECT_EQ(l->status().state, line::link_state::connected);

    // The bridge started again, its panel retained; the flood goes on.
    const std::string again = "fedcba9876543210";
    const auto start = std::chrono::steady_clock::now();
    bridge.panel(0, "3", "", 0, again);
    std::string after;
    // The condition publishes a foreign chunk each time it is asked, so the flood lasts exactly as
    // long as the wait for the new run.
    ASSERT_TRUE(pump_until(
        [&] {
            spoofer.publish("vexmon/hilltop/raw", line::chunk_payload(foreign, 99, 0, 0, "[77]"), 0, false);
            after += take_all(*l);
            return after.find("[3]") != std::string::npos;
        },
        5s))
        << after;
    // The wait above allows 5 s, so a display that follows late fails here on its time, and one
    // that never follows fails there.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(l->follower().run(), again);
    bridge.chunk(0, "[4]", 0, again);
    EXPECT_EQ(take_until(*l, "[4]"), "[4]");
}

TEST_F(mqtt_line, a_site_nobody_publishes_is_said_within_2_s_and_its_first_message_ends_it) {
    mosquitto_broker broker;
    site s(broker.port());
    // MQTT topics are compared by case, so everything published for "hilltop" is invisible to a
    // display of "Hilltop".
    s.availability("online");  // of "hilltop"; the display asks for "Hilltop"
    s.panel(0, "1");
    std::string reason;
    const auto start = std::chrono::steady_clock::now();
    auto l = line::open_mqtt_line(path_of(broker.port(), "Hilltop"), reason, {});
    ASSERT_NE(l, nullptr) << reason;
    ASSERT_TRUE(pump_until([&] { return !l->status().note.empty(); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(l->status().note, "no bridge publishes site Hilltop");
    // The broker did answer, so the link counts as connected, and the missing bridge is told in
    // the note only.
    EXPECT_EQ(l->status().state, line::link_state::connected);

    mqtt_subscriber bridge(broker.port(), "nothing/#");
    bridge.publish("vexmon/Hilltop/availability", "online", 1, true);
    ASSERT_TRUE(pump_until([&] { return l->status().note.empty(); }));

    // The site that is published is not said to be empty.
    auto right = line::open_mqtt_line(path_of(broker.port()), reason, {});
    ASSERT_NE(right, nullptr) << reason;
    // A condition that never holds turns the wait into 1.8 s of running the loop, long enough for
    // the note to have appeared if it were coming.
    pump_until([] { return false; }, 1800ms);
    EXPECT_EQ(right->status().note, "");
}

TEST_F(mqtt_line, a_bridge_online_whose_run_sends_nothing_is_said_until_it_sends) {
    mosquitto_broker broker;
    site s(broker.port());
    s.availability("online");
    s.panel(0, "1");
    line::mqtt_line_options o;
    o.quiet_after = 400ms;
    std::string reason;
    auto l = line::open_mqtt_line(path_of(broker.port()), reason, o);
    ASSERT_NE(l, nullptr) << reason;
    EXPECT_EQ(take_until(*l, "[1]"), "[1]");
    const auto quiet_from = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump_until([&] { return !l->status().note.empty(); }, 5s));
    // The line may have begun counting its silence shortly before "[1]" was read here, so the
    // check allows 100 ms less than quiet_after.
    EXPECT_GE(std::chrono::steady_clock::now() - quiet_from, 300ms);
    EXPECT_EQ(l->status().note, "bridge online, sends nothing");
    s.chunk(0, "[2]");
    EXPECT_EQ(take_until(*l, "[2]"), "[2]");
    EXPECT_EQ(l->status().note, "");
    // Each silence is told anew: the byte cleared the note, and another quiet spell brings it
    // back.
    ASSERT_TRUE(pump_until([&] { return !l->status().note.empty(); }, 5s));
    // Offline is said as a lost line, not as a quiet one.
    s.availability("offline");
    ASSERT_TRUE(pump_until([&] { return l->status().state != line::link_state::connected; }));
    EXPECT_EQ(l->status().note, "");
}

TEST_F(mqtt_line, two_displays_have_client_ids_of_their_own_and_both_stay) {
    mosquitto_broker broker;
    std::string reason;
    auto a = line::open_mqtt_line(path_of(broker.port()), reason, {});
    auto b = line::open_mqtt_line(path_of(broker.port()), reason, {});
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // A broker drops the older of two connections that share a client id, so displays with equal
    // ids would keep throwing each other out.
    EXPECT_NE(a->client_id(), b->client_id());
    EXPECT_EQ(a->client_id().rfind("vexmon-", 0), 0u);
    host::run_once(300);
    EXPECT_EQ(a->status().state, line::link_state::connected);
    EXPECT_EQ(b->status().state, line::link_state::connected);
    // One connect only: the first display was not dropped and brought back between the checks of
    // its state.
    EXPECT_EQ(a->client().counters().connects, 1u);
}

TEST_F(mqtt_line, an_open_that_cannot_be_had_says_why) {
    broker_config cfg;
    cfg.anonymous = false;
    cfg.users = {{"viewer", "correct-horse"}};
    mosquitto_broker broker(cfg);
    const std::string dir = ::testing::TempDir();
    // One file holds the wrong password, one the right password in a file others can read, and one
    // is in order, so each refusal below has a single cause.
    const std::string wrong = dir + "/mqtt-wrong", open_to_all = dir + "/mqtt-open", right = dir + "/mqtt-right";
    std::ofstream(wrong) << "battery-staple\n";
    std::ofstream(open_to_all) << "correct-horse\n";
    std::ofstream(right) << "correct-horse\n";
    ::chmod(wrong.c_str(), 0600);
    ::chmod(open_to_all.c_str(), 0644);
    ::chmod(right.c_str(), 0600);
    const std::string fifo = dir + "/mqtt-fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: an open that waits never ends
    mosquitto_broker nobody({}, false);  // its port is free

    // Each row gives a path, a password file and a piece of the reason expected. In the last two
    // rows the file is good, so the address alone is at fault.
    struct {
        std::string path;
        std::string password_file;
        std::string want;
    } table[] = {
        {path_of(broker.port()), wrong, "refused the connection: not authorised"},
        {path_of(broker.port()), open_to_all, "can be read by others (mode 0644); make it the owner's alone: chmod 600"},
        {path_of(broker.port()), dir + "/none", "cannot read the MQTT password file (VEXMON_MQTT_PASSWORD_FILE)"},
        {path_of(broker.port()), fifo, "(VEXMON_MQTT_PASSWORD_FILE) '" + fifo + "' is not a regular file"},
        {path_of(nobody.port()), right, "127.0.0.1:" + std::to_string(nobody.port()) + ": Connection refused"},
        {"mqtt://127.0.0.1:" + std::to_string(broker.port()), right, "names no site"},
    };
    for (const auto& c : table) {
        line::mqtt_line_options o;
        o.user = "viewer";
        o.password_file = c.password_file;
        std::string reason;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(line::open_mqtt_line(c.path, reason, o), nullptr) << c.path;
        EXPECT_NE(reason.find(c.want), std::string::npos) << reason;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << reason;
    }
    // The counterpart to the table: the same user with the good file gets in. The file ends in a
    // newline, which therefore is not taken as part of the password.
    line::mqtt_line_options o;
    o.user = "viewer";
    o.password_file = right;
    std::string reason;
    EXPECT_NE(line::open_mqtt_line(path_of(broker.port()), reason, o), nullptr) << reason;
}

TEST_F(mqtt_line, over_tls_it_trusts_the_ca_it_is_given) {
    broker_config cfg;
    cfg.tls = true;
    mosquitto_broker broker(cfg);
    const std::string path = "mqtts://127.0.0.1:" + std::to_string(broker.tls_port()) + "/hilltop";
    std::string reason;
    line::mqtt_line_options o;
    // ca_file is still empty here. The next open uses the same options with only that set, so the
    // CA is what makes the difference.
    EXPECT_EQ(line::open_mqtt_line(path, reason, o), nullptr);  // the system's CA store knows nothing of it
    EXPECT_NE(reason.find("127.0.0.1:" + std::to_string(broker.tls_port())), std::string::npos) << reason;
    o.ca_file = broker.ca_file();
    auto l = line::open_mqtt_line(path, reason, o);
    ASSERT_NE(l, nullptr) << reason;
    // The bridge publishes over the broker's plain port while the display listens on the TLS one,
    // and the broker joins the two.
    site s(broker.port());
    s.panel(0, "A");
    EXPECT_EQ(take_until(*l, "[A]"), "[A]");
}

TEST(mqtt_path, reads_host_port_and_site_and_says_what_is_wrong) {
    // The rows without a port show the defaults, 1883 for mqtt and 8883 for mqtts. An IPv6 host is
    // written in brackets but comes out without them.
    struct {
        const char* path;
        bool tls;
        const char* host;
        std::uint16_t port;
        const char* site;
    } good[] = {
        {"mqtt://broker.lan/hilltop", false, "broker.lan", 1883, "hilltop"},
        {"mqtt://10.0.0.2:1884/hill-top_2", false, "10.0.0.2", 1884, "hill-top_2"},
        {"mqtts://broker.lan/x", true, "broker.lan", 8883, "x"},
        {"mqtts://[::1]:9001/x", true, "::1", 9001, "x"},
        {"mqtt://[fe80::1]/x", false, "fe80::1", 1883, "x"},
    };
    for (const auto& g : good) {
        std::string reason;
        const auto a = line::parse_mqtt_path(g.path, reason);
        // Has to stop the test on failure, as the lines after it read through the result.
        ASSERT_TRUE(a) << g.path << ": " << reason;
        EXPECT_EQ(a->tls, g.tls) << g.path;
        EXPECT_EQ(a->host, g.host) << g.path;
        EXPECT_EQ(a->port, g.port) << g.path;
        EXPECT_EQ(a->site, g.site) << g.path;
        EXPECT_TRUE(line::is_mqtt_path(g.path));
    }
    // `says` is the part of the reason that belongs to the mistake. The expected form of a path
    // must stand in the reason as well, whichever mistake it was.
    struct {
        const char* path;
        const char* says;
    } bad[] = {
        {"mqtt://broker.lan", "names no site"},
        {"mqtt://broker.lan/", "the site ''"},
        {"mqtt://broker.lan/a/b", "the site 'a/b'"},
        {"mqtt://broker.lan/+", "the site '+'"},
        {"mqtt:///hilltop", "names no broker host"},
        {"mqtt://broker.lan:/x", "'', which is no port number"},
        {"mqtt://broker.lan:70000/x", "'70000', which is no port number"},
        {"mqtt://[::1/x", "in brackets"},
        {"mqtt://[::1]x/y", "in brackets"},
        {"tcp:broker:1883", "is no broker address"},
    };
    for (const auto& b : bad) {
        std::string reason;
        EXPECT_FALSE(line::parse_mqtt_path(b.path, reason)) << b.path;
        EXPECT_NE(reason.find(b.says), std::string::npos) << b.path << ": " << reason;
        EXPECT_NE(reason.find("mqtt://HOST[:PORT]/SITE"), std::string::npos) << reason;
    }
    EXPECT_FALSE(line::is_mqtt_path("/dev/ttyUSB0"));
    EXPECT_FALSE(line::is_mqtt_path("tcp:broker:1883"));
}

}  // namespace
