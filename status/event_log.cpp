/*
 * Turns each report from the model into one line of JSON and hands it to append_. The methods all
 * go through write, which puts the time first, lets the caller's fill add its own keys and ends
 * the line. The keys stay in the order they were added because the object is an ordered_json. Once
 * append_ returns false, failed_ turns every later write into a no-op.
 */
#include "status/event_log.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "host/clock.h"

namespace status {
namespace {

// A string of nothing but blanks gives an empty view, which parse_skip passes over.
std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// Empty items are allowed, so "1 Second, ,Voice" sets lamps 50 and 32, and an empty list skips
// nothing. The first unknown label ends the parse, and the lamps found before it are dropped.
std::optional<lamp_set> parse_skip(std::string_view list, std::string* unknown) {
    lamp_set out;
    while (true) {
        const auto comma = list.find(',');
        const std::string_view item = trimmed(list.substr(0, comma));
        if (!item.empty()) {
            const int lamp = lamp_index(item);
            if (lamp < 0) {
                if (unknown) *unknown = item;
                return std::nullopt;
            }
            out.set(static_cast<std::size_t>(lamp));
        }
        if (comma == std::string_view::npos) return out;
        list.remove_prefix(comma + 1);
    }
}

event_log::event_log(append_fn append, lamp_set skip) : append_(std::move(append)), skip_(skip) {}

template <class Fill>
void event_log::write(stamp at, Fill fill) {
    if (failed_) return;
    nlohmann::ordered_json j;
    j["t"] = host::utc_text(at.wall, 3);
    fill(j);
    // A port name is whatever the user typed: never let a stray byte cost the line.
    std::string line = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    line += '\n';
    if (!append_(line)) failed_ = true;
}

void event_log::start(stamp at, std::string_view program, std::string_view port) {
    write(at, [&](auto& j) {
        j["start"] = program;
        j["port"] = port;
    });
}

void event_log::stop(stamp at, int exit_status) {
    write(at, [&](auto& j) { j["stop"] = exit_status; });
}

void event_log::on_lamp(const lamp_change& c) {
    if (skip_.test(static_cast<std::size_t>(c.lamp))) return;
    // A resync restates every lamp; only the ones that differ are news.
    if (!c.initial && !c.changed) return;
    write(c.at, [&](auto& j) {
        j["lamp"] = lamp_labels[static_cast<std::size_t>(c.lamp)];
        j["on"] = c.on;
        // The key is written only when true, so a lamp line without it means a change, including
        // one found after the line came back.
        if (c.initial) j["initial"] = true;
    });
}

void event_log::on_dtmf(char shown, stamp at) {
    write(at, [&](auto& j) { j["dtmf"] = std::string(1, shown); });
}

void event_log::on_frame_error(frame_error kind, stamp at) {
    write(at, [&](auto& j) { j["error"] = message(kind); });
}

void event_log::on_line(bool up, stamp at) {
    write(at, [&](auto& j) { j["line"] = up ? "back" : "lost"; });
}

}  // namespace status
