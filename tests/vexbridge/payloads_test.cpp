// Home Assistant's configs as built, the discovery prefix made whole, and
// which topics a site may clear as its own.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "status/lamps.h"
#include "vexbridge/payloads.h"

namespace {

using json = nlohmann::json;
using vexbridge::topics;

TEST(discovery_prefix, empty_levels_are_dropped) {
    const std::pair<const char*, const char*> cases[] = {
        {"homeassistant", "homeassistant"}, {"homeassistant/", "homeassistant"}, {"/homeassistant", "homeassistant"},
        {"ha//site", "ha/site"},            {"a///b//", "a/b"},                  {"x/y", "x/y"},
    };
    for (const auto& [given, want] : cases) {
        EXPECT_EQ(vexbridge::normal_prefix(given), want) << given;
        EXPECT_EQ(topics("s", given).discovery_status(), std::string(want) + "/status") << given;
    }
}

TEST(site_topics, a_site_owns_its_prefix_and_its_nodes_configs_under_any_prefix_and_nothing_else) {
    const topics t("north", "homeassistant");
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

std::map<std::string, json> configs(const status::lamp_set& skip, bool dtmf) {
    std::map<std::string, json> out;
    for (const auto& m : vexbridge::discovery_messages(topics("s1", "ha/"), skip, dtmf))
        out[m.topic] = json::parse(m.payload);
    return out;
}

TEST(discovery, the_controllers_entities_follow_the_bridge_and_the_line_and_the_lines_sensor_only_the_bridge) {
    const auto all = configs({}, true);
    const json want = json::array(
        {{{"topic", "vexmon/s1/availability"}},
         {{"topic", "vexmon/s1/line"}, {"value_template", "{{ 'online' if value_json.state == 'up' else 'offline' }}"}}});
    int controller = 0;
    for (const auto& [topic, c] : all) {
        SCOPED_TRACE(topic);
        EXPECT_EQ(topic.rfind("ha/", 0), 0u) << "the prefix without its empty level";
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
        EXPECT_EQ(c["availability_mode"], "all");
    }
    EXPECT_EQ(controller, 56 + 3 * (10 + 2) + 1) << "lamps, each path's counters, state and last heard, DTMF";
}

TEST(discovery, counters_are_totals_last_heard_is_a_timestamp_and_binary_sensors_have_a_class_where_one_fits) {
    const auto all = configs({}, false);
    for (const auto& path : status::radio_paths) {
        const std::string node = "ha/sensor/vexmon_s1/" + std::string(path.name);
        for (const char* span : {"today", "total"})
            for (const char* key : {"keyups", "kerchunks", "timeouts", "receive_seconds", "transmit_seconds"}) {
                const json& c = all.at(node + "_" + key + "_" + span + "/config");
                EXPECT_EQ(c["state_class"], "total_increasing") << path.name << " " << key << " " << span;
            }
        const json& heard = all.at(node + "_last_heard/config");
        EXPECT_EQ(heard["device_class"], "timestamp");
        EXPECT_EQ(heard["state_topic"], "vexmon/s1/activity/" + std::string(path.name));
        EXPECT_FALSE(heard.contains("state_class"));
    }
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
