// The site's line itself on MQTT, for displays elsewhere (vexmon with
// VEXMON_COMn=mqtt://BROKER/SITE): the bytes on vexmon/SITE/raw as they come,
// and on vexmon/SITE/panel, retained, what a display that starts now needs to
// show what a display on the line shows. line/shared_line.h has the formats.
//
// A run id, new at every start, and each byte's offset in the run let a
// display tell a hole in the chunks, and a new run, from a stream it follows.
// While the broker is away the offsets go on and nothing is queued: the
// panel sent at the next connect is where displays pick up again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "line/shared_line.h"
#include "status/model.h"
#include "vexbridge/payloads.h"

namespace vexbridge {

// 16 hex digits from the kernel's random source.
std::string new_run_id();

// What the model shows, as a panel current to offset.
line::line_panel panel_of(const status::model& model, const std::string& run, std::uint64_t offset);

class line_share {
public:
    using clock = std::chrono::steady_clock;
    // The connection's publish: false when the message was not taken.
    using publish_fn = std::function<bool(std::string_view topic, std::string_view payload, int qos, bool retain)>;
    // A chunk holds the bytes of this long at most, from its first.
    static constexpr std::chrono::milliseconds chunk_span{15};

    line_share(const topics& names, const status::model& model, publish_fn publish, std::string run = new_run_id());

    // A byte as the line delivers it, before the model has it: a chunk
    // starts in the decoder state the model stands in then.
    void take(std::uint8_t byte, clock::time_point now);
    // Sends the chunk once its span is over, and the panel when it changed.
    void update(clock::time_point now);
    std::optional<clock::time_point> next_deadline() const;
    // After every connect: the bytes so far, then the panel whatever it was.
    void on_connected();
    // The bytes so far, at once (before a clean stop), and the panel if it changed.
    void flush();

    const std::string& run() const { return run_; }
    std::uint64_t offset() const { return offset_; }
    std::uint64_t chunks_sent() const { return chunks_sent_; }
    std::uint64_t panels_sent() const { return panels_sent_; }

private:
    void send_chunk();
    void publish_panel(bool force);

    std::string raw_topic_;
    std::string panel_topic_;
    const status::model& model_;
    publish_fn publish_;
    std::string run_;

    std::uint64_t offset_ = 0;  // bytes taken in the run
    std::string pending_;
    std::uint64_t pending_offset_ = 0;
    std::uint8_t pending_state_ = 0;
    clock::time_point pending_since_{};

    std::optional<line::line_panel> sent_;  // the panel last published
    bool panel_owed_ = false;               // changed, and its publish refused
    std::uint64_t panel_at_ = 0;            // the offset of the newest panel, sent or owed
    std::uint64_t chunks_sent_ = 0;
    std::uint64_t panels_sent_ = 0;
};

}  // namespace vexbridge
