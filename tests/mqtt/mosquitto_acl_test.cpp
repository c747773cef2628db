// The ACL shipped in examples/mosquitto/ in force on a real mosquitto: a
// site's bridge publishes its own topics and discovery and reads Home
// Assistant's status, and nothing of another site; a display and Home
// Assistant read and cannot write under vexmon/.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/mosquitto_broker.h"
#include "tests/support/mqtt_subscriber.h"

namespace {

using mqtt::test::broker_config;
using mqtt::test::mosquitto_broker;
using mqtt::test::mqtt_subscriber;
using mqtt::test::received;

const std::vector<std::pair<std::string, std::string>> users = {
    {"bridge-hilltop", "pw-hilltop"},
    {"bridge-valley", "pw-valley"},
    {"viewer", "pw-viewer"},
    {"homeassistant", "pw-ha"},
};

std::string password_of(const std::string& user) {
    for (const auto& [u, p] : users) {
        if (u == user) return p;
    }
    return {};
}

broker_config with_acl() {
    broker_config c;
    c.anonymous = false;
    c.users = users;
    c.acl_file = std::string(VEXMON_SOURCE_DIR) + "/examples/mosquitto/acl";
    return c;
}

TEST(mosquitto_acl, each_bridge_writes_only_its_own_site_and_readers_only_read) {
    mosquitto_broker broker(with_acl());
    auto as = [&](const std::string& user, const std::string& filter = "nothing/#") {
        return std::make_unique<mqtt_subscriber>(broker.port(), filter, user, password_of(user));
    };
    // Home Assistant reads both trees; a display reads vexmon/.
    auto ha_vexmon = as("homeassistant", "vexmon/#");
    auto ha_discovery = as("homeassistant", "homeassistant/#");
    auto display = as("viewer", "vexmon/#");
    auto hilltop = as("bridge-hilltop", "homeassistant/status");
    auto valley = as("bridge-valley");
    auto viewer = as("viewer");

    struct {
        mqtt_subscriber* from;
        const char* who;
        std::string topic;
        bool passes;
    } table[] = {
        {hilltop.get(), "bridge-hilltop", "vexmon/hilltop/panel", true},
        {hilltop.get(), "bridge-hilltop", "vexmon/hilltop/availability", true},
        {hilltop.get(), "bridge-hilltop", "homeassistant/binary_sensor/vexmon_hilltop/cor_main/config", true},
        {hilltop.get(), "bridge-hilltop", "homeassistant/sensor/vexmon_hilltop/main_keyups/config", true},
        {hilltop.get(), "bridge-hilltop", "vexmon/valley/panel", false},
        {hilltop.get(), "bridge-hilltop", "vexmon/valley/raw", false},
        {hilltop.get(), "bridge-hilltop", "homeassistant/binary_sensor/vexmon_valley/cor_main/config", false},
        {hilltop.get(), "bridge-hilltop", "homeassistant/status", false},
        {valley.get(), "bridge-valley", "vexmon/valley/panel", true},
        {valley.get(), "bridge-valley", "vexmon/hilltop/panel", false},
        {viewer.get(), "viewer", "vexmon/hilltop/panel", false},
        {viewer.get(), "viewer", "vexmon/hilltop/raw", false},
        {viewer.get(), "viewer", "homeassistant/binary_sensor/vexmon_hilltop/cor_main/config", false},
        {ha_vexmon.get(), "homeassistant", "vexmon/hilltop/availability", false},
    };
    int n = 0;
    for (const auto& c : table) {
        const std::string payload = "message " + std::to_string(++n);
        ASSERT_TRUE(c.from->publish_acknowledged(c.topic, payload)) << c.who << " " << c.topic;
        // Acknowledged, the message is passed on or dropped; a marker from a
        // bridge after it reaches every reader behind it.
        const std::string marker = "marker " + std::to_string(n);
        ASSERT_TRUE(hilltop->publish_acknowledged("vexmon/hilltop/marker", marker));
        ASSERT_TRUE(ha_vexmon->wait_for("vexmon/hilltop/marker", marker));
        ASSERT_TRUE(display->wait_for("vexmon/hilltop/marker", marker));
        const bool discovery = c.topic.rfind("homeassistant/", 0) == 0;
        if (discovery) {
            // The other tree has no marker of its own: the bridge's own
            // discovery topic serves.
            ASSERT_TRUE(hilltop->publish_acknowledged("homeassistant/sensor/vexmon_hilltop/marker/config", marker));
            ASSERT_TRUE(ha_discovery->wait_for("homeassistant/sensor/vexmon_hilltop/marker/config", marker));
        }
        const mqtt_subscriber& reader = discovery ? *ha_discovery : *ha_vexmon;
        bool seen = false;
        for (const received& r : reader.messages()) seen = seen || (r.topic == c.topic && r.payload == payload);
        EXPECT_EQ(seen, c.passes) << c.who << " writing " << c.topic;
        if (!discovery) {
            bool shown = false;
            for (const received& r : display->messages()) shown = shown || (r.topic == c.topic && r.payload == payload);
            EXPECT_EQ(shown, c.passes) << c.who << " writing " << c.topic << ", as a display reads it";
        }
    }

    // Home Assistant's birth reaches the bridges, which publish discovery again.
    ASSERT_TRUE(as("homeassistant")->publish_acknowledged("homeassistant/status", "online"));
    EXPECT_TRUE(hilltop->wait_for("homeassistant/status", "online"));
    // A display reads nothing of Home Assistant's.
    auto nosy = as("viewer", "homeassistant/#");
    ASSERT_TRUE(hilltop->publish_acknowledged("homeassistant/sensor/vexmon_hilltop/late/config", "x"));
    ASSERT_TRUE(ha_discovery->wait_for("homeassistant/sensor/vexmon_hilltop/late/config", "x"));
    ASSERT_TRUE(hilltop->publish_acknowledged("vexmon/hilltop/marker", "end"));
    ASSERT_TRUE(display->wait_for("vexmon/hilltop/marker", "end"));
    EXPECT_TRUE(nosy->messages().empty());
}

}  // namespace
