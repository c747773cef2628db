// A COM port whose bytes come from a site bridge through an MQTT broker
// ("mqtt://HOST[:PORT]/SITE", or "mqtts://" with TLS): the display elsewhere
// shows what a display on the site's line shows. It only ever subscribes:
// nothing is published, not even a will, and bytes written to it go nowhere.
//
// The broker's CA file, user name and password file come from VEXMON_MQTT_CA,
// VEXMON_MQTT_USER and VEXMON_MQTT_PASSWORD_FILE (refused when anyone but its
// owner can read it). The bridge saying "offline", or the broker going away,
// is a lost line with its reason; back, the display catches up from the panel.
// Which run is the site's is line_follower's to choose; the broker's word it
// asks for is a second subscription to the panel and the availability,
// which the broker answers with what it retains.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mqtt/host_hooks.h"
#include "mqtt/mqtt_client.h"
#include "host/loop.h"
#include "line/line_follower.h"
#include "line/link_status.h"
#include "line/host_line.h"

namespace line {

struct mqtt_address {
    bool tls = false;
    std::string host;  // an IPv6 address without its brackets
    std::uint16_t port = 1883;
    std::string site;
};

bool is_mqtt_path(const std::string& path);
// nullopt with a reason that shows the form when path is malformed.
std::optional<mqtt_address> parse_mqtt_path(const std::string& path, std::string& reason);

struct mqtt_line_options {
    std::string ca_file;
    std::string user;
    std::string password_file;
    // The open waits this long for the broker's CONNACK at most.
    std::chrono::milliseconds open_limit{5000};
    // Between attempts once it was connected, at most.
    std::chrono::milliseconds retry_max{8000};
    // The run followed sending nothing this long while the bridge says it is
    // online is said on the status line instead of "connected".
    std::chrono::milliseconds quiet_after{5000};

    // From VEXMON_MQTT_CA, VEXMON_MQTT_USER and VEXMON_MQTT_PASSWORD_FILE.
    static mqtt_line_options from_environment();
};

class mqtt_line;
// Connected, or nullptr with the reason: a malformed path, a password file
// others can read, a broker that cannot be reached or that refuses.
std::unique_ptr<mqtt_line> open_mqtt_line(const std::string& path, std::string& reason,
                                          mqtt_line_options options = mqtt_line_options::from_environment());

class mqtt_line final : public host_line {
public:
    ~mqtt_line() override;
    mqtt_line(const mqtt_line&) = delete;
    mqtt_line& operator=(const mqtt_line&) = delete;

    // The site's line is the bridge's to set; the display's settings go nowhere.
    void apply_line(const line_settings&) override {}
    void set_modem_outputs(bool, bool) override {}
    std::optional<modem_inputs> modem_status() override { return std::nullopt; }
    void set_break(bool) override {}
    void write_byte(std::uint8_t) override {}
    bool take_byte(received_byte& out) override;
    const link_status* link() const override { return &status_; }

    const link_status& status() const { return status_; }
    const line_follower& follower() const { return follower_; }
    const mqtt::mqtt_client& client() const { return *client_; }
    // The client id it connects with: unique per display.
    const std::string& client_id() const { return client_id_; }

private:
    friend std::unique_ptr<mqtt_line> open_mqtt_line(const std::string&, std::string&, mqtt_line_options);
    mqtt_line(std::string path, const mqtt_address& address, mqtt::mqtt_settings settings,
              std::chrono::milliseconds quiet_after);

    void on_message(const std::string& topic, const std::string& payload, bool retained);
    void on_state(mqtt::mqtt_state s, const std::string& reason);
    void follow_health();
    void arrange_check();
    void arrange_quiet_watch();
    std::string note() const;

    std::string path_;
    std::string site_;
    std::string raw_topic_, panel_topic_, availability_topic_;
    std::string client_id_;
    // Before the client: its hooks call into it until it is gone.
    mqtt::host_hooks hooks_{true};
    std::unique_ptr<mqtt::mqtt_client> client_;
    line_follower follower_;
    link_status status_;

    std::chrono::milliseconds quiet_after_;
    bool broker_up_ = false;
    bool bridge_offline_ = false;
    bool bridge_online_ = false;  // its availability said "online" last
    bool heard_from_site_ = false;  // since the connect: anything on its topics
    bool nobody_said_ = false;      // the wait for it after the connect ended in vain
    host::timer_id nobody_timer_ = 0;
    host::timer_id check_timer_ = 0;
    host::timer_id quiet_timer_ = 0;
    std::string broker_failure_;
};

}  // namespace line
