// What the bridge's web page is told: the snapshot at /state and the changes
// streamed at /events. Each change is serialised once, into a short log that
// every stream reads from at its own pace.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "line/link_status.h"
#include "status/activity.h"
#include "status/model.h"
#include "vexbridge/payloads.h"

namespace vexbridge {

class web_feed : public status::listener {
public:
    struct source {
        std::string site;
        bool dtmf = false;  // the ticker and the digits only when published
        std::function<line_health()> health;
        std::function<status::stamp()> now;
        std::function<std::optional<bool>()> mqtt_connected;  // nullopt: no broker asked for
    };
    // A stream further behind than this has stopped reading: it is dropped.
    static constexpr std::size_t events_kept = 512;

    web_feed(source src, const status::model& model, status::activity& activity);

    std::string state_json();
    // One server-sent event: "id: N\nevent: KIND\ndata: JSON\n\n".
    std::string snapshot_event();

    // Ids of the events kept: [first_id, next_id).
    std::uint64_t first_id() const { return next_id_ - events_.size(); }
    std::uint64_t next_id() const { return next_id_; }
    const std::string& event(std::uint64_t id) const { return events_[id - first_id()]; }

    // The line's health may have changed (called by the loop, as for the publisher).
    void note_line();
    // Told after every new event.
    std::function<void()> on_event;

    void on_lamp(const status::lamp_change& c) override;
    void on_dtmf(char shown, status::stamp at) override;
    void on_line(bool up, status::stamp at) override;

private:
    void push(const char* kind, const std::string& data);
    void push_activity(int path);

    source src_;
    const status::model& model_;
    status::activity& activity_;
    std::deque<std::string> events_;
    std::uint64_t next_id_ = 1;
    std::string line_sent_;
    // What the line's state and reason are made of, as last looked at.
    struct line_inputs {
        bool opened, linked;
        line::link_state state;
        std::string failure;
        friend bool operator==(const line_inputs&, const line_inputs&) = default;
    };
    std::optional<line_inputs> line_inputs_;
};

// The panel's lamps in frame order with their places, as the page lays them out.
std::string panel_layout_json();

}  // namespace vexbridge
