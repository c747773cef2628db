// The site's state on MQTT: availability, a retained topic per lamp, the
// activity of each radio path, the line's health, DTMF digits when asked,
// and Home Assistant's discovery, all republished after every connect.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/loop.h"
#include "mqtt/mqtt_client.h"
#include "status/activity.h"
#include "status/line_feed.h"
#include "status/model.h"
#include "vexbridge/payloads.h"

namespace vexbridge {

struct publisher_settings {
    topics names;
    status::lamp_set skip;
    bool discovery = true;
    bool dtmf = false;
    mqtt::mqtt_settings mqtt;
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

private:
    void on_connected();
    void publish_lamp(int lamp);
    void publish_discovery();
    void publish_figures(status::stamp now, bool force);
    void publish_line(bool force);

    publisher_settings settings_;
    status::model& model_;
    status::activity& activity_;
    health_fn health_;
    say_fn say_;
    std::unique_ptr<mqtt::mqtt_client> client_;
    host::timer_id client_timer_ = 0;
    clock::time_point client_due_{};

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
};

}  // namespace vexbridge
