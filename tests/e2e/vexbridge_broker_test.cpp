// vexbridge and its broker coming and going: the will when the bridge dies,
// "offline" said on purpose when it is stopped, the discovery again when
// Home Assistant says it is back, and the whole state again after the broker
// lost it or came late.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "status/lamps.h"
#include "tests/e2e/retained_snapshot.h"
#include "tests/e2e/vexbridge_process.h"
#include "tests/support/e2e_program.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/mqtt_subscriber.h"

namespace {

using json = nlohmann::json;
using mqtt::test::mosquitto_broker;
using mqtt::test::mqtt_subscriber;
using mqtt::test::received;

// Every lamp known, lit and dark ones among them, "1 Second" lit.
const std::string frame = "[0123456789ABCD]";
// The lamps, the counters, a state and a last heard per path, the line: no DTMF.
constexpr std::size_t discovery_configs = 55 + 30 + 3 + 3 + 1;

// Each hex digit holds four lamps, the lowest bit first, and the 1 skips the opening bracket. Lamp
// 13 is in digit 13 / 4 = 3, a '3' (binary 0011), at bit 1, so it is lit; lamp 14 at bit 2 is
// dark. The frame has 14 digits, so lamp must be 0 to 55, and its letters must be capitals.
bool lit(int lamp) {
    const char digit = frame[1 + static_cast<std::size_t>(lamp / 4)];
    const int value = digit <= '9' ? digit - '0' : digit - 'A' + 10;
    return (value >> (lamp % 4)) & 1;
}

// A bridge on a line the test writes, publishing to the broker.
class vexbridge_broker : public ::testing::Test {
protected:
    // Starts the bridge and writes the frame once the line shows 9600 baud, the sign that the
    // bridge has opened it and set it up; a frame sent sooner could be lost. The ASSERT leaves
    // just this helper, so tests follow it with a wait of their own that fails if the line was not
    // ready.
    void start_bridge(const mosquitto_broker& broker, const std::string& site) {
        site_ = site;
        port_ = broker.port();
        bridge_ = std::make_unique<e2e::vexbridge_process>(std::vector<std::string>{
            "--site", site, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port()), line_.path()});
        unsigned baud = 0;
        int bits = 0;
        // Both start as true, the opposite of what is expected, so the checks below pass only on
        // values really read from the line.
        bool parity = true, two_stop = true;
        ASSERT_TRUE(e2e::eventually([&] { return line_.slave_settings(baud, bits, parity, two_stop) && baud == 9600; }))
            << bridge_->err();
        EXPECT_EQ(bits, 8);
        EXPECT_FALSE(parity);
        EXPECT_FALSE(two_stop);
        line_.write(frame);
    }

    std::string base() const { return "vexmon/" + site_ + "/"; }

    // What of the site's state is missing from the retained messages; empty
    // when all of it is there.
    std::string missing(const std::map<std::string, std::string>& retained) const {
        // An absent topic gives an empty string, which equals no expected word and is not valid
        // JSON, so the checks below need no case of their own for it.
        auto at = [&](const std::string& topic) {
            const auto it = retained.find(topic);
            return it == retained.end() ? std::string() : it->second;
        };
        // Gathers every gap instead of stopping at the first, so that a failed test names all that
        // is missing.
        std::string out;
        if (at(base() + "availability") != "online") out += " availability";
        for (int i = 0; i < status::lamp_count; ++i) {
            const std::string label(status::lamp_labels[static_cast<std::size_t>(i)]);
            const std::string topic = base() + "lamp/" + status::slug(label);
            // The reverse of the other lamps: this one must not be published, so finding its topic
            // is the error.
            if (label == "1 Second") {
                if (retained.count(topic)) out += " (the skipped " + label + ")";
            } else if (at(topic) != (lit(i) ? "ON" : "OFF")) {
                out += " " + label;
            }
        }
        for (const auto& path : status::radio_paths) {
            // The false makes a bad payload a discarded value instead of an exception; it is no
            // object, so it counts as missing.
            const json a = json::parse(at(base() + "activity/" + std::string(path.name)), nullptr, false);
            if (!a.is_object() || !a.contains("total")) out += " activity/" + std::string(path.name);
        }
        const json l = json::parse(at(base() + "line"), nullptr, false);
        // The object check must stay first, because value() throws on anything that is not an
        // object.
        if (!l.is_object() || l.value("state", "") != "up" || l.value("path", "") != line_.path()) out += " line";
        std::size_t configs = 0;
        for (const auto& [topic, payload] : retained) {
            // The slashes around the name keep out a site whose name merely begins with this
            // one's.
            if (topic.rfind("homeassistant/", 0) == 0 && topic.find("/vexmon_" + site_ + "/") != std::string::npos &&
                json::parse(payload, nullptr, false).is_object())
                ++configs;
        }
        // The sum is 92 and must be met exactly: a config too many is reported just like one too
        // few.
        if (configs != discovery_configs) out += " discovery (" + std::to_string(configs) + " configs)";
        return out;
    }

    // Waits until a late subscriber finds the whole state; what was missing
    // at the last look otherwise.
    std::string wait_complete() {
        std::string gap;
        e2e::eventually([&] {
            // Each look takes a new snapshot, so what counts is what the broker has kept and not
            // what passed by live.
            gap = missing(e2e::retained_snapshot(port_));
            return gap.empty();
        });
        // The result of the wait is not needed: the gap is empty on success and otherwise
        // describes the last look.
        return gap;
    }

    std::string retained(const std::string& topic) const { return e2e::retained_value(port_, topic); }

    // Declared before bridge_, so it is destroyed after it: the bridge is gone before its line is
    // taken away.
    e2e::serial_line line_;
    std::string site_;
    std::uint16_t port_ = 0;
    std::unique_ptr<e2e::vexbridge_process> bridge_;
};

TEST_F(vexbridge_broker, killed_it_leaves_offline_retained_by_its_will) {
    mosquitto_broker broker;
    start_bridge(broker, "killed");
    // "online" has to be retained before the kill, so that the "offline" found afterwards is a
    // change the kill brought.
    ASSERT_EQ(wait_complete(), "") << bridge_->err();
    bridge_->signal(SIGKILL);
    // Death by a signal is reported as 1000 plus its number, here 1009, out of reach of ordinary
    // exit codes. SIGKILL cannot be caught, so the bridge has no chance to say "offline" itself.
    ASSERT_EQ(bridge_->wait_exit(), 1000 + SIGKILL);
    // Polled, as the broker sends the will only after it has noticed the lost connection, which
    // may be later than the exit.
    EXPECT_TRUE(e2e::eventually([&] { return retained(base() + "availability") == "offline"; }))
        << broker.log();
}

TEST_F(vexbridge_broker, a_stop_signal_says_offline_itself_then_disconnects_and_exits_0) {
    // Each signal has its own broker and site, so no "offline" of an earlier round can be taken
    // for this one's. SIGHUP ends the bridge like the other two.
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(sig));
        mosquitto_broker broker;
        start_bridge(broker, "stopped" + std::to_string(sig));
        ASSERT_EQ(wait_complete(), "") << bridge_->err();
        bridge_->signal(sig);
        EXPECT_EQ(bridge_->wait_exit(), 0) << bridge_->err();
        EXPECT_EQ(retained(base() + "availability"), "offline");
        // A clean DISCONNECT: the broker drops the will, so the bridge said it.
        EXPECT_NE(broker.log().find("Client vexbridge-" + site_ + " disconnected."), std::string::npos)
            << broker.log();
    }
}

// How many times each discovery config has arrived.
std::map<std::string, int> config_counts(const mqtt_subscriber& s) {
    std::map<std::string, int> n;
    // Goes through the subscriber's whole history, so the counts can only grow. The size is tested
    // first because size() - 7 would wrap round on a shorter topic.
    for (const auto& r : s.messages())
        if (r.topic.size() > 7 && r.topic.compare(r.topic.size() - 7, 7, "/config") == 0) ++n[r.topic];
    return n;
}

bool all_at_least(const std::map<std::string, int>& counts, int n) {
    // Without this an empty map would pass, the loop having nothing to object to. All 92 topics
    // must be there before their counts matter.
    if (counts.size() != discovery_configs) return false;
    for (const auto& [topic, count] : counts)
        if (count < n) return false;
    return true;
}

TEST_F(vexbridge_broker, home_assistant_saying_online_brings_the_discovery_again_and_offline_does_not) {
    mosquitto_broker broker;
    // Subscribed before the bridge starts, so that the very first set is counted too.
    mqtt_subscriber configs(broker.port(), "homeassistant/+/+/+/config");
    mqtt_subscriber ha(broker.port(), "homeassistant/status");
    start_bridge(broker, "ha_live");
    ASSERT_TRUE(e2e::eventually([&] { return all_at_least(config_counts(configs), 1); })) << bridge_->err();
    ASSERT_EQ(wait_complete(), "");
    // "offline" goes first on the same connection, so anything it set off would be seen by the
    // time the set for "online" is complete.
    ASSERT_TRUE(ha.publish("homeassistant/status", "offline", 1, false));
    ASSERT_TRUE(ha.publish("homeassistant/status", "online", 1, false));
    ASSERT_TRUE(e2e::eventually([&] { return all_at_least(config_counts(configs), 2); }));
    // Published in the order asked: any set for "offline" would have come first.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Exactly 2: one for the connect and one for "online". Had "offline" brought a set as well,
    // there would be 3.
    for (const auto& [topic, count] : config_counts(configs)) EXPECT_EQ(count, 2) << topic;
    for (const auto& r : configs.messages()) EXPECT_TRUE(!r.retained) << r.topic;
}

TEST_F(vexbridge_broker, a_retained_online_of_home_assistant_brings_the_discovery_again_after_the_connect) {
    mosquitto_broker broker;
    {
        mqtt_subscriber ha(broker.port(), "homeassistant/status");
        ASSERT_TRUE(ha.publish("homeassistant/status", "online", 1, true));
        // Waits until the broker has given the message back, so it is surely retained when the
        // bridge subscribes.
        ASSERT_TRUE(ha.wait_for("homeassistant/status", "online"));
    }
    mqtt_subscriber configs(broker.port(), "homeassistant/+/+/+/config");
    start_bridge(broker, "ha_retained");
    // Once for the connect, once for the status found retained.
    EXPECT_TRUE(e2e::eventually([&] { return all_at_least(config_counts(configs), 2); }))
        << config_counts(configs).size() << " configs\n" << bridge_->err();
    EXPECT_EQ(wait_complete(), "");
}

TEST_F(vexbridge_broker, a_broker_restarted_without_its_retained_messages_gets_everything_again) {
    mosquitto_broker broker;
    start_bridge(broker, "restarted");
    ASSERT_EQ(wait_complete(), "") << bridge_->err();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The frame is not written again after a restart, so the lamps must come from what the
        // bridge remembers. The second round shows that a connection already renewed once recovers
        // as well.
        broker.restart();
        ASSERT_TRUE(e2e::retained_snapshot(broker.port()).empty()) << "the broker kept its retained messages";
        EXPECT_EQ(wait_complete(), "") << bridge_->err();
    }
    EXPECT_TRUE(bridge_->running());
}

TEST_F(vexbridge_broker, after_a_reconnect_only_the_lamps_received_are_published) {
    mosquitto_broker broker;
    // Set up by hand because start_bridge() would write the full frame, and then no lamp would be
    // left unreceived.
    site_ = "partial";
    port_ = broker.port();
    bridge_ = std::make_unique<e2e::vexbridge_process>(std::vector<std::string>{
        "--site", site_, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port()), line_.path()});
    ASSERT_TRUE(e2e::eventually([&] { return retained(base() + "availability") == "online"; })) << bridge_->err();
    unsigned baud = 0;
    int bits = 0;
    bool parity = false, two_stop = false;
    ASSERT_TRUE(e2e::eventually([&] { return line_.slave_settings(baud, bits, parity, two_stop) && baud == 9600; }));
    // Cut short: the first three groups only.
    line_.write("[0F5]");
    auto lamp_topics = [&] {
        std::map<std::string, std::string> lamps;
        for (const auto& [topic, payload] : e2e::retained_snapshot(port_))
            if (topic.rfind(base() + "lamp/", 0) == 0) lamps[topic] = payload;
        return lamps;
    };
    std::map<std::string, std::string> want;
    // Digits 0, F and 5 for lamps 0 to 11: 0 to 3 are off, 4 to 7 on, and of the last four 8 and
    // 10 are on, since 5 is binary 0101.
    for (int i = 0; i < 12; ++i) {
        const int digit = i < 4 ? 0 : i < 8 ? 0xF : 5;
        want[base() + "lamp/" + status::slug(status::lamp_labels[static_cast<std::size_t>(i)])] =
            (digit >> (i % 4)) & 1 ? "ON" : "OFF";
    }
    // The maps must be equal, so a lamp too many fails as well as one missing.
    EXPECT_TRUE(e2e::eventually([&] { return lamp_topics() == want; })) << bridge_->err();
    broker.restart();
    EXPECT_TRUE(e2e::eventually([&] { return retained(base() + "availability") == "online"; })) << bridge_->err();
    EXPECT_TRUE(e2e::eventually([&] { return lamp_topics() == want; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A second look after half a second: the maps may match for a moment while further lamps are
    // still on their way.
    EXPECT_EQ(lamp_topics(), want) << "a lamp never received was published";
}

TEST_F(vexbridge_broker, a_broker_that_comes_late_gets_everything_once_it_is_there) {
    // Made but not started; its port is already fixed, so the bridge can be given the address of a
    // broker that is not there yet.
    mosquitto_broker broker({}, false);
    start_bridge(broker, "late");
    ASSERT_TRUE(bridge_->wait_err("MQTT: 127.0.0.1:" + std::to_string(broker.port()))) << bridge_->err();
    // The line is read meanwhile: its lamps are published once connected.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(bridge_->running()) << bridge_->err();
    broker.start();
    // The frame was written once, before the broker was there, so a complete state shows that the
    // bridge kept the lamps until it could publish them.
    EXPECT_EQ(wait_complete(), "") << bridge_->err();
    EXPECT_TRUE(bridge_->wait_err("connected to the MQTT broker 127.0.0.1:" + std::to_string(broker.port())));
}

}  // namespace
