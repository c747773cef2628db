// What Home Assistant makes of vexbridge on a real broker: the controller's
// entities down while the line is, lamps unknown until heard again, entities
// of a run before removed when this one no longer has them, and a flood of
// "online" answered without holding the lamps back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "status/lamps.h"
#include "tests/e2e/ha_templates.h"
#include "tests/e2e/retained_snapshot.h"
#include "tests/e2e/vexbridge_process.h"
#include "tests/support/e2e_program.h"
#include "tests/support/line_server.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/mqtt_subscriber.h"

namespace {

using json = nlohmann::json;
using mqtt::test::mosquitto_broker;
using mqtt::test::mqtt_subscriber;

using e2e::line_server;

std::string lamp_topic(const std::string& site, int lamp) {
    return "vexmon/" + site + "/lamp/" + status::slug(status::lamp_labels[static_cast<std::size_t>(lamp)]);
}

// The site's discovery configs found retained, parsed.
std::map<std::string, json> configs_of(const std::map<std::string, std::string>& retained, const std::string& site) {
    std::map<std::string, json> out;
    for (const auto& [topic, payload] : retained)
        if (topic.find("/vexmon_" + site + "/") != std::string::npos && !payload.empty())
            out[topic] = json::parse(payload);
    return out;
}

std::string line_state(const std::map<std::string, std::string>& retained, const std::string& site) {
    const auto it = retained.find("vexmon/" + site + "/line");
    if (it == retained.end()) return "";
    return json::parse(it->second, nullptr, false).value("state", "");
}

// How many of the site's entities Home Assistant shows available; the line's
// own sensor is counted apart.
struct shown {
    int controller_up = 0, controller_down = 0;
    bool line_sensor_up = false;
};
shown available(const std::map<std::string, std::string>& retained, const std::string& site) {
    shown s;
    for (const auto& [topic, up] : e2e::availability(configs_of(retained, site), retained)) {
        if (topic.find("/line/config") != std::string::npos)
            s.line_sensor_up = up;
        else
            (up ? s.controller_up : s.controller_down)++;
    }
    return s;
}

// Every lamp known; the first three groups differ in the second frame.
const std::string first_frame = "[0123456789ABCD]";
const std::string partial_frame = "[F0A]";

TEST(vexbridge_home_assistant, while_the_line_is_lost_the_controller_is_unavailable_and_lamps_heard_again_come_back) {
    mosquitto_broker broker;
    line_server line;
    const std::string site = "ha_line";
    e2e::vexbridge_process bridge(
        {"--site", site, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port()), line.path()});
    ASSERT_TRUE(line.accept_within(e2e::bridge_wait_ms)) << bridge.err();
    line.send(first_frame);
    const int entities = 55 + 30 + 3 + 3;  // "1 Second" is skipped unless asked
    std::map<std::string, std::string> retained;
    ASSERT_TRUE(e2e::eventually([&] {
        retained = e2e::retained_snapshot(broker.port());
        return line_state(retained, site) == "up" && retained[lamp_topic(site, 0)] == "OFF" &&
               retained[lamp_topic(site, 55)] == "ON" && available(retained, site).controller_up == entities;
    })) << bridge.err();
    EXPECT_TRUE(available(retained, site).line_sensor_up);

    line.hang_up();
    ASSERT_TRUE(e2e::eventually([&] {
        retained = e2e::retained_snapshot(broker.port());
        return line_state(retained, site) == "lost";
    })) << bridge.err();
    const shown lost = available(retained, site);
    EXPECT_EQ(lost.controller_up, 0);
    EXPECT_EQ(lost.controller_down, entities);
    EXPECT_TRUE(lost.line_sensor_up) << "the line's sensor says why";
    ASSERT_TRUE(e2e::eventually([&] {
        retained = e2e::retained_snapshot(broker.port());
        for (int i = 0; i < status::lamp_count; ++i)
            if (i != status::lamp_index("1 Second") && retained[lamp_topic(site, i)] != "None") return false;
        return true;
    })) << "every lamp unknown once the line is lost";

    // Back with the first three groups only: those twelve are known again,
    // the rest stay unknown rather than showing what they were.
    ASSERT_TRUE(line.accept_within(e2e::bridge_wait_ms)) << bridge.err();
    line.send(partial_frame);
    std::map<std::string, std::string> want;
    for (int i = 0; i < status::lamp_count; ++i) {
        if (i == status::lamp_index("1 Second")) continue;
        const int digit = i < 4 ? 0xF : i < 8 ? 0 : i < 12 ? 0xA : -1;
        want[lamp_topic(site, i)] = digit < 0 ? "None" : (digit >> (i % 4)) & 1 ? "ON" : "OFF";
    }
    auto lamps = [&] {
        std::map<std::string, std::string> got;
        for (const auto& [topic, payload] : retained)
            if (topic.rfind("vexmon/" + site + "/lamp/", 0) == 0) got[topic] = payload;
        return got;
    };
    EXPECT_TRUE(e2e::eventually([&] {
        retained = e2e::retained_snapshot(broker.port());
        return lamps() == want && line_state(retained, site) == "up";
    })) << bridge.err();
    EXPECT_EQ(lamps(), want);
    EXPECT_EQ(available(retained, site).controller_up, entities);

    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait_exit(), 0) << bridge.err();
}

// Runs a bridge with these options until it has recorded what it publishes,
// then stops it; the retained messages as it left them.
std::map<std::string, std::string> run_until_recorded(const mosquitto_broker& broker, const std::string& site,
                                                      std::vector<std::string> extra) {
    const std::string record_topic = "vexmon/" + site + "/published";
    // Live, not retained: this run's record. It is the last thing of a
    // connect, after the clearing, so a snapshot taken then has it all.
    mqtt_subscriber record(broker.port(), record_topic);
    e2e::serial_line line;
    std::vector<std::string> args = {"--site", site, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port())};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(line.path());
    e2e::vexbridge_process bridge(args);
    EXPECT_TRUE(record.wait_for([](const mqtt::test::received& r) { return !r.retained; },
                                std::chrono::milliseconds(e2e::bridge_wait_ms)))
        << bridge.err();
    auto retained = e2e::retained_snapshot(broker.port());
    // The record lists exactly the site's retained topics (lamps only once
    // received, and no frame was sent).
    std::set<std::string> listed, present;
    for (const auto& t : json::parse(retained[record_topic])) listed.insert(t.get<std::string>());
    for (const auto& [topic, payload] : retained)
        if ((topic.rfind("vexmon/" + site + "/", 0) == 0 || topic.find("/vexmon_" + site + "/") != std::string::npos) &&
            topic != record_topic)
            present.insert(topic);
    for (const auto& t : listed)
        if (t.find("/lamp/") == std::string::npos) {
            EXPECT_TRUE(present.count(t)) << t << " listed, not retained";
        }
    for (const auto& t : present) EXPECT_TRUE(listed.count(t)) << t << " retained, not listed";
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait_exit(), 0) << bridge.err();
    return e2e::retained_snapshot(broker.port());
}

TEST(vexbridge_home_assistant, what_a_run_no_longer_publishes_is_cleared_and_nothing_of_another_site) {
    mosquitto_broker broker;
    const std::string site = "ha_opts";
    const std::string ha = "homeassistant/";
    auto config = [&](const std::string& component, const std::string& object) {
        return ha + component + "/vexmon_" + site + "/" + object + "/config";
    };
    // Another site's entities and state, which must survive every run.
    const std::map<std::string, std::string> foreign = {
        {"vexmon/other/lamp/cw_tone", "ON"},
        {ha + "binary_sensor/vexmon_other/cw_tone/config", "{}"},
        {ha + "binary_sensor/vexmon_ha_opts_2/cw_tone/config", "{}"},
        {"vexmon/ha_opts_2/lamp/cw_tone", "OFF"},
    };
    {
        mqtt_subscriber other(broker.port(), "vexmon-test/none");
        for (const auto& [t, p] : foreign) ASSERT_TRUE(other.publish(t, p, 1, true));
        ASSERT_TRUE(e2e::eventually([&] { return e2e::retained_snapshot(broker.port()).size() == foreign.size(); }));
    }

    auto first = run_until_recorded(broker, site, {"--publish-dtmf", "--discovery-prefix", "ha_old"});
    EXPECT_TRUE(first.count("ha_old/event/vexmon_" + site + "/dtmf/config"));
    EXPECT_TRUE(first.count("ha_old/binary_sensor/vexmon_" + site + "/cw_tone/config"));

    // The record names another site's topics too, as a hand-edited or
    // misdirected one might: a bridge clears only its own.
    {
        json record = json::parse(first.at("vexmon/" + site + "/published"));
        for (const auto& [t, p] : foreign) record.push_back(t);
        mqtt_subscriber edit(broker.port(), "vexmon-test/none");
        // And a lamp as a run before left it: stale once that run is gone.
        ASSERT_TRUE(edit.publish("vexmon/" + site + "/lamp/ptt_main", "ON", 1, true));
        ASSERT_TRUE(edit.publish("vexmon/" + site + "/published", record.dump(), 1, true));
        ASSERT_TRUE(e2e::eventually(
            [&] { return e2e::retained_value(broker.port(), "vexmon/" + site + "/published") == record.dump(); }));
    }

    auto second = run_until_recorded(broker, site, {"--skip", "1 Second,CW Tone"});
    for (const auto& [topic, payload] : second)
        EXPECT_EQ(topic.rfind("ha_old/", 0), std::string::npos) << topic << ": under the old prefix";
    EXPECT_FALSE(second.count(config("event", "dtmf"))) << "no DTMF without --publish-dtmf";
    EXPECT_FALSE(second.count(config("binary_sensor", "cw_tone")));
    EXPECT_FALSE(second.count("vexmon/" + site + "/lamp/cw_tone")) << "a lamp now skipped";
    EXPECT_TRUE(second.count(config("binary_sensor", "ptt_main")));
    EXPECT_EQ(second["vexmon/" + site + "/lamp/ptt_main"], "None") << "not received by this run: unknown";
    EXPECT_TRUE(second.count(config("sensor", "line")));
    for (const auto& [t, p] : foreign) EXPECT_EQ(second[t], p) << t;

    auto third = run_until_recorded(broker, site, {"--no-discovery", "--no-raw"});
    EXPECT_TRUE(configs_of(third, site).empty()) << configs_of(third, site).begin()->first;
    EXPECT_FALSE(third.count("vexmon/" + site + "/panel")) << "the shared line's panel, no longer shared";
    EXPECT_TRUE(third.count("vexmon/" + site + "/line"));
    for (const auto& [t, p] : foreign) EXPECT_EQ(third[t], p) << t;
    const json record = json::parse(third.at("vexmon/" + site + "/published"));
    for (const auto& t : record) EXPECT_EQ(t.get<std::string>().rfind("vexmon/" + site + "/", 0), 0u) << t;
}

TEST(vexbridge_home_assistant, a_flood_of_online_gets_few_discovery_rounds_and_lamps_still_arrive_promptly) {
    mosquitto_broker broker;
    e2e::serial_line line;
    const std::string site = "ha_flood";
    const std::string probe = "homeassistant/sensor/vexmon_" + site + "/line/config";
    mqtt_subscriber configs(broker.port(), probe);
    e2e::vexbridge_process bridge(
        {"--site", site, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port()), line.path()});
    ASSERT_TRUE(configs.wait_for_count(1, std::chrono::milliseconds(e2e::bridge_wait_ms))) << bridge.err();
    const std::string input_1 = lamp_topic(site, 0);
    mqtt_subscriber lamps(broker.port(), input_1);
    unsigned baud = 0;
    int bits = 0;
    bool parity = false, two_stop = false;
    ASSERT_TRUE(e2e::eventually([&] { return line.slave_settings(baud, bits, parity, two_stop) && baud == 9600; }));
    // Input 1 lit on odd frames, dark on even ones; the time from the write
    // to the subscriber having it.
    auto change = [&](int n) -> std::chrono::steady_clock::duration {
        line.write(n % 2 ? "[10000000000000]" : "[00000000000000]");
        const auto from = std::chrono::steady_clock::now();
        while (lamps.on(input_1).size() < static_cast<std::size_t>(n)) {
            if (std::chrono::steady_clock::now() - from > std::chrono::seconds(5)) return std::chrono::hours(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::chrono::steady_clock::now() - from;
    };
    std::vector<double> quiet_ms, flood_ms;
    int n = 0;
    for (int i = 0; i < 20; ++i) quiet_ms.push_back(std::chrono::duration<double, std::milli>(change(++n)).count());
    const std::size_t rounds_before = configs.on(probe).size();

    mqtt_subscriber ha(broker.port(), "vexmon-test/none");
    // Another subscriber of the status: the flood has reached the bridge's
    // side of the broker once it has all of it.
    mqtt_subscriber heard(broker.port(), "homeassistant/status");
    const auto flood_start = std::chrono::steady_clock::now();
    std::thread flood([&] {
        for (int i = 0; i < 10000; ++i) ha.publish("homeassistant/status", "online", 0, false);
    });
    while (!heard.wait_for_count(10000, std::chrono::milliseconds(0)) || flood_ms.size() < 20)
        flood_ms.push_back(std::chrono::duration<double, std::milli>(change(++n)).count());
    flood.join();
    const double flood_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
    // The round due at the end of the last second of the flood.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::size_t rounds = configs.on(probe).size() - rounds_before;

    auto p99 = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * 0.99))];
    };
    std::printf("lamp change to subscriber: quiet p99 %.1f ms (%zu), under 10000 online p99 %.1f ms, max %.1f ms "
                "(%zu); flood %.2f s, %zu discovery rounds\n",
                p99(quiet_ms), quiet_ms.size(), p99(flood_ms), *std::max_element(flood_ms.begin(), flood_ms.end()),
                flood_ms.size(), flood_s, rounds);
    EXPECT_GE(rounds, 1u) << "Home Assistant said online: it gets the discovery";
    // At most one a second, and one at the end.
    EXPECT_LE(static_cast<double>(rounds), flood_s + 2);
    // Generous for a shared machine; the figures above are the measure.
    EXPECT_LT(p99(flood_ms), 1000.0);
    EXPECT_EQ(lamps.on(input_1).size(), static_cast<std::size_t>(n)) << "every change arrived";

    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait_exit(), 0) << bridge.err();
}

}  // namespace
