// Home Assistant's configs as built, the discovery prefix made whole, and
// which topics a site may clear as its own.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "status/event_log.h"
#include "status/lamps.h"
#include "vexbridge/payloads.h"

namespace {

using json = nlohmann::json;
using vexbridge::topics;

// Checks the MQTT topics and Home Assistant configs that are built from a topics object. The first
// tests cover the prefix and topic ownership on plain strings. The discovery tests then parse the
// generated payloads as JSON and look entities up by topic, mostly through configs(). The
// dashboard test compares the generated entity ids with the example file in the source tree, so a
// change to ids, lamp labels or lamp places has to be carried into that file too.
TEST(discovery_prefix, empty_levels_are_dropped) {
    const std::pair<const char*, const char*> cases[] = {
        {"homeassistant", "homeassistant"}, {"homeassistant/", "homeassistant"}, {"/homeassistant", "homeassistant"},
        {"ha//site", "ha/site"},            {"a///b//", "a/b"},                  {"x/y", "x/y"},
    };
    for (const auto& [given, want] : cases) {
        EXPECT_EQ(vexbridge::normal_prefix(given), want) << given;
        // The raw prefix goes to the constructor, which must normalise it by itself: "a///b//" has
        // to give "a/b/status".
        EXPECT_EQ(topics("s", given).discovery_status(), std::string(want) + "/status") << given;
    }
}

TEST(site_topics, a_site_owns_its_prefix_and_its_nodes_configs_under_any_prefix_and_nothing_else) {
    const topics t("north", "homeassistant");
    // The refused topics are near misses. "vexmon/northeast" and "vexmon_north_2" both begin with
    // this site's name, so a match on leading characters without the following slash would claim
    // another site's topics.
    const std::pair<const char*, bool> cases[] = {
        {"vexmon/north/lamp/ptt_main", true},
        {"vexmon/north/activity/link1", true},
        {"homeassistant/binary_sensor/vexmon_north/ptt_main/config", true},
        {"ha/old/sensor/vexmon_north/line/config", true},  // a prefix given to a run before
        {"vexmon/north", false},
        {"vexmon/northeast/lamp/ptt_main", false},
        {"vexmon/north_2/lamp/ptt_main", false},
        {"homeassistant/binary_sensor/vexmon_north_2/ptt_main/config", false},
        {"homeassistant/binary_sensor/vexmon_north/ptt_main/state", false},
        {"homeassistant/binary_sensor/vexmon_north/a/b/config", false},
        {"vexmon_north/ptt_main/config", false},
        {"homeassistant/status", false},
        {"", false},
    };
    for (const auto& [topic, own] : cases) EXPECT_EQ(t.owns(topic), own) << topic;
}

// Keyed by topic, so two messages on one topic would collapse into one entry and show up as a
// short count in the test that totals them. A payload that is not valid JSON throws and fails the
// calling test.
std::map<std::string, json> configs(const status::lamp_set& skip, bool dtmf) {
    std::map<std::string, json> out;
    for (const auto& m : vexbridge::discovery_messages(topics("s1", "ha/"), skip, dtmf))
        out[m.topic] = json::parse(m.payload);
    return out;
}

TEST(discovery, the_controllers_entities_follow_the_bridge_and_the_line_and_the_lines_sensor_only_the_bridge) {
    const auto all = configs({}, true);
    // Arrays compare in order, so the bridge's topic must come first. The template turns the
    // line's state into online or offline: "up" gives online, and every other state gives offline.
    const json want = json::array(
        {{{"topic", "vexmon/s1/availability"}},
         {{"topic", "vexmon/s1/line"}, {"value_template", "{{ 'online' if value_json.state == 'up' else 'offline' }}"}}});
    int controller = 0;
    for (const auto& [topic, c] : all) {
        SCOPED_TRACE(topic);
        // rfind with position 0 can match only at the start, so this is a starts-with test.
        EXPECT_EQ(topic.rfind("ha/", 0), 0u) << "the prefix without its empty level";
        // The line's own sensor has to stay available while the line is down, or it could not
        // report that. It therefore follows the bridge alone, and the continue keeps it out of the
        // controller count.
        if (topic == "ha/sensor/vexmon_s1/line/config") {
            EXPECT_EQ(c["availability_topic"], "vexmon/s1/availability");
            EXPECT_FALSE(c.contains("availability"));
            EXPECT_EQ(c["entity_category"], "diagnostic");
            EXPECT_EQ(c["json_attributes_topic"], "vexmon/s1/line");
            continue;
        }
        ++controller;
        EXPECT_FALSE(c.contains("availability_topic")) << "the two forms may not be mixed";
        EXPECT_EQ(c["availability"], want);
        // With "all", an entity is available only while both the bridge and the line say online.
        EXPECT_EQ(c["availability_mode"], "all");
    }
    // 56 lamps, then for each of three paths five counters times two spans plus state and last
    // heard, then one for DTMF: 56 + 36 + 1 = 93.
    EXPECT_EQ(controller, 56 + 3 * (10 + 2) + 1) << "lamps, each path's counters, state and last heard, DTMF";
}

TEST(discovery, counters_are_totals_last_heard_is_a_timestamp_and_binary_sensors_have_a_class_where_one_fits) {
    const auto all = configs({}, false);
    for (const auto& path : status::radio_paths) {
        const std::string node = "ha/sensor/vexmon_s1/" + std::string(path.name);
        for (const char* span : {"today", "total"})
            for (const char* key : {"keyups", "kerchunks", "timeouts", "receive_seconds", "transmit_seconds"}) {
                // at() throws when the topic is missing, so a renamed entity fails here. The main
                // path's key-ups for today are looked up as
                // ha/sensor/vexmon_s1/main_keyups_today/config.
                const json& c = all.at(node + "_" + key + "_" + span + "/config");
                // With total_increasing Home Assistant takes a fall in the value as the start of a
                // new cycle, which suits a daily count that starts over.
                EXPECT_EQ(c["state_class"], "total_increasing") << path.name << " " << key << " " << span;
            }
        const json& heard = all.at(node + "_last_heard/config");
        EXPECT_EQ(heard["device_class"], "timestamp");
        EXPECT_EQ(heard["state_topic"], "vexmon/s1/activity/" + std::string(path.name));
        EXPECT_FALSE(heard.contains("state_class"));
    }
    // Lamps not listed here must carry no device_class at all, so giving a lamp a class means
    // adding its slug.
    const std::map<std::string, std::string> classes = {
        {"main_tot", "problem"}, {"link_1_tot", "problem"}, {"link_2_tot", "problem"},
        {"dvr_active", "running"}, {"phone_ring", "sound"}};
    for (const auto& label : status::lamp_labels) {
        const std::string slug = status::slug(label);
        const json& c = all.at("ha/binary_sensor/vexmon_s1/" + slug + "/config");
        const auto it = classes.find(slug);
        if (it == classes.end())
            EXPECT_FALSE(c.contains("device_class")) << slug;
        else
            EXPECT_EQ(c.value("device_class", ""), it->second) << slug;
    }
}

}  // namespace

namespace {

// The example dashboard names only entities the discovery makes, by the ids
// it asks for, and every lamp not skipped by default, group by group as on
// the panel.
TEST(discovery, the_example_dashboard_names_the_entities_the_discovery_makes) {
    const topics t("hilltop");
    std::set<std::string> made;
    for (const auto& m : vexbridge::discovery_messages(t, *status::parse_skip("1 Second", nullptr), false)) {
        const json c = json::parse(m.payload);
        // This must come before the reads below, since operator[] on a const json requires the key
        // to exist.
        ASSERT_TRUE(c.contains("default_entity_id")) << m.topic;
        // The component is the level right after the prefix. With the 13-character prefix
        // "homeassistant", the text starts at 14 and the next slash is at 27, so 27 - 13 - 1 = 13
        // characters give "binary_sensor".
        const std::string component = m.topic.substr(t.discovery.size() + 1, m.topic.find('/', t.discovery.size() + 1) -
                                                                                 t.discovery.size() - 1);
        EXPECT_EQ(c["default_entity_id"].get<std::string>().rfind(component + ".vexmon_hilltop_", 0), 0u)
            << c["default_entity_id"];
        // insert reports false for an id already present, so two entities asking for the same id
        // fail here.
        EXPECT_TRUE(made.insert(c["default_entity_id"]).second) << c["default_entity_id"];
    }
    std::ifstream in(VEXMON_SOURCE_DIR "/examples/home-assistant/dashboard.yaml");
    ASSERT_TRUE(in) << "the example dashboard";
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::regex entity(R"(entity: (\S+))");
    std::vector<std::string> lamps;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entity); it != std::sregex_iterator(); ++it) {
        const std::string id = (*it)[1];
        EXPECT_TRUE(made.count(id)) << id << " is no entity of the discovery";
        // The lamps keep their order in the file for the comparison at the end; other entities are
        // only checked for existence.
        if (id.rfind("binary_sensor.", 0) == 0) lamps.push_back(id);
    }
    // Block by block, each group top to bottom.
    std::vector<std::string> panel;
    // Walking places column by column, then row by row, puts the lamps in panel order rather than
    // frame order. A place without a lamp adds nothing.
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 17; ++row)
            for (int i = 0; i < status::lamp_count; ++i)
                if (status::place_of(i).column == column && status::place_of(i).row == row &&
                    status::lamp_labels[static_cast<std::size_t>(i)] != "1 Second")
                    panel.push_back(vexbridge::entity_id(
                        t, "binary_sensor", status::slug(status::lamp_labels[static_cast<std::size_t>(i)])));
    // Comparing whole vectors catches a lamp that is missing, repeated or out of order.
    EXPECT_EQ(lamps, panel);
}

TEST(discovery, entity_ids_are_what_home_assistant_accepts) {
    // Entity ids allow only lower-case letters, digits and underscores, so "Hill-Top" becomes
    // "hill_top".
    EXPECT_EQ(vexbridge::entity_id(topics("Hill-Top"), "sensor", "main_state"), "sensor.vexmon_hill_top_main_state");
    EXPECT_EQ(vexbridge::entity_id(topics("north"), "binary_sensor", "cor_main"), "binary_sensor.vexmon_north_cor_main");
}

}  // namespace
