#include "vexbridge/run.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>

#include "host/loop.h"
#include "host/signals.h"
#include "line/net_serial.h"
#include "status/activity.h"
#include "status/event_file.h"
#include "status/event_log.h"
#include "status/line_feed.h"
#include "status/model.h"
#include "vexbridge/replay_source.h"
#include "vexbridge/site_line.h"

namespace vexbridge {
namespace {

using clock = std::chrono::steady_clock;

void say(const std::string& text) { std::cerr << "vexbridge: " << text << std::endl; }

int refuse(const std::string& reason) {
    say(reason);
    return 1;
}

// Milliseconds until the nearest of the deadlines; -1 for none.
int wait_ms(std::initializer_list<std::optional<clock::time_point>> deadlines) {
    std::optional<clock::time_point> nearest;
    for (const auto& d : deadlines)
        if (d && (!nearest || *d < *nearest)) nearest = d;
    if (!nearest) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*nearest - clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

}  // namespace

int run(const options& o) {
    std::string unknown;
    const auto skip = status::parse_skip(o.skip, &unknown);
    if (!skip) return refuse("--skip names no lamp '" + unknown + "'; give labels as the panel shows them");
    if (!o.line.empty() && line::is_net_path(o.line)) {
        std::string reason;
        if (!line::parse_net_path(o.line, reason)) return refuse(reason);
    }

    status::model model;
    status::activity activity;
    model.attach(activity);

    std::unique_ptr<status::event_file> file;
    std::unique_ptr<status::event_log> events;
    if (!o.events.empty()) {
        std::string reason;
        file = status::event_file::open(o.events, "--events", reason);
        if (!file) return refuse(reason);
        events = std::make_unique<status::event_log>(
            [f = file.get()](std::string_view line) { return f->append(line); }, *skip);
        model.attach(*events);
    }

    std::unique_ptr<replay_source> replay;
    std::unique_ptr<site_line> line;
    if (!o.replay.empty()) {
        std::string reason;
        replay = replay_source::open(o.replay, o.speed, model, reason);
        if (!replay) return refuse(reason);
    } else {
        line = std::make_unique<site_line>(o.line, model, say);
    }

    host::install_signal_handlers(nullptr);
    if (events) {
        // A replay's log is dated by the recording, so it reads as the live one did.
        const status::stamp at = replay ? replay->upcoming().value_or(status::line_now()) : status::line_now();
        events->start(at, "vexbridge " VEXMON_VERSION, replay ? "replay " + o.replay : o.line);
    }
    if (line) line->start();

    for (;;) {
        if (replay && !replay->feed_due()) break;
        if (line) line->drain();
        if (host::take_ending_signal() != 0) break;
        host::run_once(wait_ms({line ? line->next_deadline() : std::nullopt,
                                replay ? replay->next_due() : std::nullopt}));
    }

    const status::stamp end = replay && replay->last() ? *replay->last() : status::line_now();
    if (events) events->stop(end, 0);
    return 0;
}

}  // namespace vexbridge
