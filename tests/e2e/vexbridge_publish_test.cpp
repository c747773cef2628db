// vexbridge on vexsim's stream against a real broker: what a subscriber
// sees live while it flows, and what one arriving after it has ended gets as
// retained, compared with a status model fed the same stream in-process.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "status/activity.h"
#include "status/lamps.h"
#include "status/model.h"
#include "tests/e2e/ha_templates.h"
#include "tests/e2e/retained_snapshot.h"
#include "tests/e2e/vexbridge_process.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/mqtt_subscriber.h"
#include "tests/support/simulator.h"

namespace {

using json = nlohmann::json;
using mqtt::test::mosquitto_broker;
using mqtt::test::mqtt_subscriber;
using mqtt::test::received;

constexpr const char* seed = "5";
constexpr std::size_t stream_bytes = 5000;  // about 5 s at 9600 baud, DTMF digits among it

// What the stream leaves a status model with, fed in-process a byte time apart.
struct expected_site {
    std::array<status::lamp_state, status::lamp_count> lamps{};
    // Per lamp: the state at its first reception, then at every change.
    std::array<std::vector<std::string>, status::lamp_count> published;
    std::string dtmf;
    std::array<std::uint64_t, status::path_count> keyups{}, timeouts{};
};

expected_site expect_from(const std::string& bytes) {
    struct recorder : status::listener {
        expected_site* e;
        void on_lamp(const status::lamp_change& c) override {
            if (c.initial || c.changed) e->published[static_cast<std::size_t>(c.lamp)].push_back(c.on ? "ON" : "OFF");
        }
        void on_dtmf(char shown, status::stamp) override { e->dtmf += shown; }
    };
    expected_site e;
    status::model m;
    status::activity a;
    recorder r;
    r.e = &e;
    m.attach(a);
    m.attach(r);
    status::stamp at{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
    for (const char b : bytes) {
        m.feed(static_cast<std::uint8_t>(b), at);
        at.wall += std::chrono::microseconds(1042);
        at.mono += std::chrono::microseconds(1042);
    }
    for (int i = 0; i < status::lamp_count; ++i) e.lamps[static_cast<std::size_t>(i)] = m.state(i);
    const status::figures f = a.at(at);
    for (int p = 0; p < status::path_count; ++p) {
        e.keyups[static_cast<std::size_t>(p)] = f.paths[static_cast<std::size_t>(p)].total.keyups;
        e.timeouts[static_cast<std::size_t>(p)] = f.paths[static_cast<std::size_t>(p)].total.timeouts;
    }
    return e;
}

bool is_time_or_null(const json& j) { return j.is_null() || (j.is_string() && e2e::utc_ms(j.get<std::string>())); }

// "{{ value_json.total.keyups }}" looked up in the state topic's JSON.
const json* template_target(const std::string& value_template, const json& state) {
    static const std::regex form(R"(^\{\{ value_json\.([a-z_]+(?:\.[a-z_]+)*) \}\}$)");
    std::smatch m;
    if (!std::regex_match(value_template, m, form)) return nullptr;
    const json* at = &state;
    std::string path = m[1];
    for (std::size_t from = 0;;) {
        const auto dot = path.find('.', from);
        const std::string key = path.substr(from, dot - from);
        if (!at->is_object() || !at->contains(key)) return nullptr;
        at = &(*at)[key];
        if (dot == std::string::npos) return at;
        from = dot + 1;
    }
}

struct site_case {
    const char* name;
    std::vector<std::string> extra;  // options beside --site and --mqtt
    bool dtmf;
    std::string prefix;  // discovery
    std::set<std::string> skipped;  // lamp labels
};

void PrintTo(const site_case& c, std::ostream* os) { *os << c.name; }

class vexbridge_publish : public ::testing::TestWithParam<site_case> {};

TEST_P(vexbridge_publish, a_late_subscriber_gets_the_whole_site_retained_and_a_live_one_every_change) {
    const site_case& c = GetParam();
    const std::string site = std::string("pub_") + c.name;
    const std::string base = "vexmon/" + site + "/";
    const expected_site want = expect_from(
        e2e::vexsim_output({"--stdout", "--unpaced", "--busy", "--seed", seed, "--count", std::to_string(stream_bytes)}));
    ASSERT_GT(want.dtmf.size(), 3u) << "the stream was meant to carry DTMF digits";

    mosquitto_broker broker;
    mqtt_subscriber live(broker.port(), "#");
    const std::string dir = e2e::make_temp_dir();
    const std::string line = dir + "/line";  // absent until the stream is ready
    std::vector<std::string> args = {"--site", site, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port())};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(line);
    const auto started = std::chrono::steady_clock::now();
    e2e::vexbridge_process bridge(args);
    // Connected first, so that every digit on the line is published.
    ASSERT_TRUE(live.wait_for(base + "availability", "online", std::chrono::seconds(30))) << bridge.err();

    e2e::simulator sim({"--busy", "--seed", seed, "--count", std::to_string(stream_bytes)});
    std::filesystem::create_symlink(sim.path(), line);
    const auto sim_end = sim.wait_end(60000);
    // Its pseudo-terminal's number goes to the next one made: the bridge must
    // not reopen another test's line.
    std::filesystem::remove(line);
    ASSERT_EQ(sim_end, 0) << bridge.err();
    json line_state;
    ASSERT_TRUE(e2e::eventually([&] {
        line_state = json::parse(e2e::retained_value(broker.port(), base + "line"), nullptr, false);
        return line_state.is_object() && line_state.value("bytes", 0u) == stream_bytes &&
               line_state.value("state", "") == "lost" && line_state["reason"].is_string();
    })) << line_state.dump() << "\n" << bridge.err();
    // The activity follows the line's loss within its second.
    std::map<std::string, std::string> retained;
    ASSERT_TRUE(e2e::eventually([&] {
        retained = e2e::retained_snapshot(broker.port());
        const json main = json::parse(retained[base + "activity/main"], nullptr, false);
        return main.is_object() && main.value("state", "") == "idle";
    })) << retained[base + "activity/main"];
    const double seconds_run = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // The line's health; the reason came with the first reopen that failed.
    EXPECT_EQ(line_state["path"], line);
    // A pseudo-terminal counts no line errors: null, not a clean 0.
    for (const char* count : {"framing", "parity", "overrun", "break"})
        EXPECT_TRUE(line_state.contains(count) && line_state[count].is_null()) << count << ": " << line_state.dump();
    EXPECT_EQ(line_state["reconnects"], 1) << "absent at the start, then opened";
    EXPECT_TRUE(is_time_or_null(line_state["last_byte"]) && !line_state["last_byte"].is_null());
    EXPECT_TRUE(is_time_or_null(line_state["lost_since"]) && !line_state["lost_since"].is_null());

    // Exactly the site's own topics are retained under its prefix.
    // panel: the line shared for remote viewers, on by default; published:
    // the record of all the retained topics.
    std::set<std::string> want_topics = {base + "availability", base + "line", base + "panel", base + "published"};
    for (const auto& path : status::radio_paths) want_topics.insert(base + "activity/" + std::string(path.name));
    for (int i = 0; i < status::lamp_count; ++i) {
        const std::string label(status::lamp_labels[static_cast<std::size_t>(i)]);
        if (!c.skipped.count(label)) want_topics.insert(base + "lamp/" + status::slug(label));
    }
    std::set<std::string> got_topics;
    for (const auto& [topic, payload] : retained)
        if (topic.rfind(base, 0) == 0) got_topics.insert(topic);
    EXPECT_EQ(got_topics, want_topics);
    EXPECT_EQ(retained[base + "availability"], "online");

    // Live, every lamp: its first state, each change in order, then unknown
    // once the line is lost, which is what stays retained.
    for (int i = 0; i < status::lamp_count; ++i) {
        const std::string label(status::lamp_labels[static_cast<std::size_t>(i)]);
        const std::string topic = base + "lamp/" + status::slug(label);
        SCOPED_TRACE(label);
        std::vector<std::string> seen;
        for (const auto& r : live.on(topic)) seen.push_back(r.payload);
        if (c.skipped.count(label)) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        EXPECT_EQ(retained[topic], "None");
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), "None");
        seen.pop_back();
        EXPECT_EQ(seen, want.published[static_cast<std::size_t>(i)]);
        EXPECT_EQ(seen.back(), want.lamps[static_cast<std::size_t>(i)] == status::lamp_state::on ? "ON" : "OFF");
    }

    // Each path's activity.
    for (int p = 0; p < status::path_count; ++p) {
        const auto& path = status::radio_paths[static_cast<std::size_t>(p)];
        SCOPED_TRACE(std::string(path.name));
        const std::string topic = base + "activity/" + std::string(path.name);
        const json a = json::parse(retained[topic], nullptr, false);
        ASSERT_TRUE(a.is_object()) << retained[topic];
        EXPECT_EQ(a["state"], "idle") << "nothing is known to be on the air once the line is lost";
        EXPECT_TRUE(is_time_or_null(a["rx_since"]) && is_time_or_null(a["tx_since"])) << a.dump();
        for (const char* span : {"today", "total"}) {
            ASSERT_TRUE(a[span].is_object()) << a.dump();
            for (const char* key : {"keyups", "kerchunks", "timeouts", "receive_seconds", "transmit_seconds"})
                EXPECT_TRUE(a[span][key].is_number() && a[span][key].get<double>() >= 0) << span << "." << key;
        }
        EXPECT_EQ(a["total"]["keyups"], want.keyups[static_cast<std::size_t>(p)]);
        EXPECT_EQ(a["total"]["timeouts"], want.timeouts[static_cast<std::size_t>(p)]);
        EXPECT_EQ(a["today"]["keyups"], a["total"]["keyups"]) << "one day's run";
        EXPECT_TRUE(a["last_heard"].is_null() ||
                    (is_time_or_null(a["last_heard"]["t"]) && a["last_heard"]["seconds"].is_number()))
            << a.dump();
        EXPECT_TRUE(std::regex_match(a.value("day", ""), std::regex(R"(\d{4}-\d{2}-\d{2})"))) << a.dump();
        // At most once a second: publishing on every change would send hundreds.
        EXPECT_LE(static_cast<double>(live.on(topic).size()), seconds_run + 3) << seconds_run << " s";
    }

    // DTMF: the digits in order, never retained; nothing at all unless asked.
    std::string digits;
    for (const auto& r : live.on(base + "dtmf")) {
        EXPECT_FALSE(r.retained);
        const json d = json::parse(r.payload, nullptr, false);
        ASSERT_TRUE(d.is_object() && d["event_type"].is_string() && d["t"].is_string()) << r.payload;
        EXPECT_TRUE(e2e::utc_ms(d["t"].get<std::string>())) << r.payload;
        digits += d["event_type"].get<std::string>();
    }
    EXPECT_EQ(digits, c.dtmf ? want.dtmf : "");
    EXPECT_EQ(retained.count(base + "dtmf"), 0u);

    // Home Assistant's discovery: one device, one entity per published topic.
    const std::string node = "vexmon_" + site;
    std::set<std::string> unique_ids;
    std::set<std::string> lamp_entities;  // state topics
    std::set<std::pair<std::string, std::string>> counters;  // state topic, value_template
    std::optional<json> device;
    std::map<std::string, json> all_configs;
    int events = 0, configs = 0, last_heard = 0;
    for (const auto& [topic, payload] : retained) {
        if (topic.rfind(c.prefix + "/", 0) != 0) continue;
        SCOPED_TRACE(topic);
        ++configs;
        static const std::regex form(R"(^([^/]+)/([a-z_]+)/([^/]+)/([a-z0-9_]+)/config$)");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(topic, m, form));
        EXPECT_EQ(m[3], node);
        const json config = json::parse(payload, nullptr, false);
        ASSERT_TRUE(config.is_object()) << payload;
        EXPECT_TRUE(unique_ids.insert(config.value("unique_id", "")).second) << "unique_id used twice";
        all_configs[topic] = config;
        ASSERT_TRUE(config["device"].is_object());
        if (!device) device = config["device"];
        EXPECT_EQ(config["device"], *device) << "all of one device";
        EXPECT_TRUE(config["name"].is_string());
        const std::string component = m[2], state_topic = config.value("state_topic", "");
        if (component == "binary_sensor") {
            EXPECT_EQ(config["payload_on"], "ON");
            EXPECT_EQ(config["payload_off"], "OFF");
            // Its state is retained, once a full frame has come: unknown since the loss.
            EXPECT_EQ(retained[state_topic], "None") << state_topic;
            lamp_entities.insert(state_topic);
        } else if (component == "sensor") {
            ASSERT_TRUE(retained.count(state_topic)) << state_topic;
            const json state = json::parse(retained[state_topic], nullptr, false);
            const std::string tpl = config.value("value_template", "");
            if (config.value("device_class", "") == "timestamp") {
                ++last_heard;
                const std::string shown = e2e::render_templates({{tpl, retained[state_topic]}}).at(0);
                EXPECT_EQ(shown, state["last_heard"].is_null() ? "None" : state["last_heard"]["t"].get<std::string>())
                    << tpl;
                continue;
            }
            const json* value = template_target(tpl, state);
            ASSERT_NE(value, nullptr) << tpl << " on " << retained[state_topic];
            if (tpl.find(".state ") != std::string::npos) {
                EXPECT_TRUE(value->is_string());
                continue;
            }
            EXPECT_TRUE(value->is_number()) << tpl;
            counters.insert({state_topic, tpl});
            const bool seconds = tpl.find("_seconds ") != std::string::npos;
            // Today's reset at midnight, which this class takes as a new cycle.
            EXPECT_EQ(config["state_class"], "total_increasing") << tpl;
            if (seconds) {
                EXPECT_EQ(config["device_class"], "duration") << tpl;
                EXPECT_EQ(config["unit_of_measurement"], "s") << tpl;
            } else {
                EXPECT_FALSE(config.contains("device_class")) << tpl;
            }
        } else if (component == "event") {
            ++events;
            EXPECT_EQ(state_topic, base + "dtmf");
            std::multiset<std::string> types;
            for (const auto& t : config["event_types"]) types.insert(t.get<std::string>());
            EXPECT_EQ(types, (std::multiset<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "A", "B",
                                                         "C", "D", "*", "#", "?"}));
        } else {
            ADD_FAILURE() << "a component of no known kind";
        }
    }
    std::set<std::string> want_lamps;
    for (const auto& t : want_topics)
        if (t.rfind(base + "lamp/", 0) == 0) want_lamps.insert(t);
    EXPECT_EQ(lamp_entities, want_lamps);
    std::set<std::pair<std::string, std::string>> want_counters;
    for (const auto& path : status::radio_paths)
        for (const char* span : {"today", "total"})
            for (const char* key : {"keyups", "kerchunks", "timeouts", "receive_seconds", "transmit_seconds"})
                want_counters.insert({base + "activity/" + std::string(path.name),
                                      std::string("{{ value_json.") + span + "." + key + " }}"});
    EXPECT_EQ(counters, want_counters);
    EXPECT_EQ(events, c.dtmf ? 1 : 0);
    EXPECT_EQ(last_heard, 3);
    EXPECT_EQ(configs, static_cast<int>(want_lamps.size() + want_counters.size()) + 3 + 3 + 1 + events)
        << "lamps, counters, a state and a last heard per path, the line, DTMF when published";
    // The line is lost: as Home Assistant works it out from the retained
    // topics, the controller's entities are unavailable, the line's is not.
    for (const auto& [topic, available] : e2e::availability(all_configs, retained))
        EXPECT_EQ(available, topic.find("/line/config") != std::string::npos) << topic;
    if (device) {
        EXPECT_EQ((*device)["identifiers"], json::array({node}));
    }
    // Nothing under the prefix not asked for.
    for (const auto& [topic, payload] : retained) {
        if (topic.find("/config") != std::string::npos) {
            EXPECT_EQ(topic.rfind(c.prefix + "/", 0), 0u) << topic;
        }
    }

    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait_exit(), 0) << bridge.err();
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    sites, vexbridge_publish,
    ::testing::Values(site_case{"dtmf_published", {"--publish-dtmf"}, true, "homeassistant", {"1 Second"}},
                      site_case{"own_skip_and_prefix",
                                {"--skip", "Voice, CW Tone", "--discovery-prefix", "ha"},
                                false,
                                "ha",
                                {"Voice", "CW Tone"}}),
    [](const ::testing::TestParamInfo<site_case>& info) { return std::string(info.param.name); });

}  // namespace
