// The site's state on MQTT: availability, a retained topic per lamp, the
// activity of each radio path, the line's health, DTMF digits when asked,
// and Home Assistant's discovery, all republished after every connect.
//
// A lamp is "None" (unknown) from a loss of the line until its group is
// received again: what it showed before the gap says nothing of now.
//
// After every connect it reads the retained record of what the run before
// published (topics::record) and clears, with an empty retained payload,
// what this one no longer does, then records its own. MQTT 3.1.1 says
// nothing of when a subscription's retained messages are over, so the bridge
// publishes a marker of its own under the record's subscription once it is
// subscribed: the broker sends one client's messages in order, the retained
// ones of a subscription first, so whatever record there is has come when
// the marker comes back.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/loop.h"
#include "mqtt/host_hooks.h"
#include "mqtt/mqtt_client.h"
#include "status/activity.h"
#include "status/model_tap.h"
#include "status/model.h"
#include "vexbridge/payloads.h"

namespace vexbridge {

struct publisher_settings {
    topics names;
    status::lamp_set skip;
    bool discovery = true;
    bool dtmf = false;
    mqtt::mqtt_settings mqtt;
    // Retained topics of the site published by others on this connection
    // (the shared line's panel), kept in the record too.
    std::vector<std::string> also_retained{};
    // The moment as the model's stamps have it: a replay's runs on the recording's clock.
    std::function<status::stamp()> now = status::line_now;
};

class publisher : public status::listener {
public:
    using clock = std::chrono::steady_clock;
    using health_fn = std::function<line_health()>;
    using say_fn = std::function<void(const std::string&)>;

    publisher(publisher_settings settings, status::model& model, status::activity& activity, health_fn health,
              say_fn say);
    ~publisher() override;

    void start();
    // Publishes what changed, the activity and line topics at most once a
    // second of now. The client's timed work runs on a timer of the loop.
    void update(status::stamp now);
    clock::time_point next_deadline() const;
    // The line delivered bytes or changed its health: its topic is owed.
    void note_line() { line_dirty_ = true; }
    // What is still owed, then retained "offline" and the disconnect, giving
    // up after a bound.
    void stop();

    bool connected() const { return client_->state() == mqtt::mqtt_state::connected; }
    const mqtt::mqtt_client& client() const { return *client_; }
    // For what else publishes on the same connection, told after every
    // connect once the site's own topics are out.
    mqtt::mqtt_client& client() { return *client_; }
    void also_on_connect(std::function<void()> f) { also_on_connect_ = std::move(f); }

    void on_lamp(const status::lamp_change& c) override;
    void on_dtmf(char shown, status::stamp at) override;
    void on_line(bool up, status::stamp at) override;

    static constexpr std::chrono::seconds min_interval{1};
    // Home Assistant saying "online" again within this gets the discovery
    // once, when it is over: a flood of them must not hold the loop.
    static constexpr std::chrono::seconds discovery_interval{1};

    // The retained topics this run publishes: what the record says.
    std::vector<std::string> retained_topics() const;
    std::uint64_t discovery_rounds() const { return discovery_rounds_; }

private:
    void on_connected();
    void publish_lamp(int lamp);
    void want_discovery();
    void publish_discovery();
    void settle_record();
    void publish_figures(status::stamp now, bool force);
    void publish_line(bool force);

    publisher_settings settings_;
    status::model& model_;
    status::activity& activity_;
    health_fn health_;
    say_fn say_;
    // Before the client: its hooks call into it until it is gone. The
    // client's own moments (retries, keep-alive) are its host timer, so an
    // idle connection wakes the bridge only for them.
    mqtt::host_hooks hooks_;
    std::unique_ptr<mqtt::mqtt_client> client_;

    bool figures_dirty_ = true;
    clock::time_point figures_due_{};
    std::array<std::string, status::path_count> activity_sent_;
    clock::time_point activity_at_{};
    std::string line_sent_;
    bool line_dirty_ = true;
    clock::time_point line_at_{};
    bool pending_ = false;  // something changed within the interval
    std::string last_state_reason_;
    std::function<void()> also_on_connect_;

    status::lamp_set fresh_;  // received since the line was last lost
    status::lamp_set said_;   // given a state on the broker by this run

    clock::time_point discovery_at_{};
    host::timer_id discovery_timer_ = 0;
    std::uint64_t discovery_rounds_ = 0;

    std::string marker_;  // the record's marker awaited; empty once read
    std::vector<std::string> recorded_;  // by the run before, as read
    std::uint64_t markers_ = 0;
};

}  // namespace vexbridge
