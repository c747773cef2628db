/*
 * Turns decoded panel status into JSON for a browser, as one full snapshot and as a numbered log
 * of server-sent events. Listener calls for lamps, digits and the line build a small JSON object
 * and hand it to push, which frames it, numbers it and trims the log. The snapshot carries the
 * number of the newest event, so a stream can go on from there without a gap. Lamp and ticker
 * values are read from the model and activity figures are worked out for the current time, so only
 * the log and the last line state are kept here.
 */
#include "vexbridge/web_feed.h"

#include <nlohmann/json.hpp>

#include "status/lamps.h"

namespace vexbridge {
namespace {

using json = nlohmann::ordered_json;

const char* state_name(status::lamp_state s) {
    return s == status::lamp_state::on ? "on" : s == status::lamp_state::off ? "off" : "unknown";
}

// Compact output stays on one line, which the event framing needs because a line break would end
// the data field. Invalid UTF-8 is replaced instead of throwing.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

bool of_a_path(int lamp) {
    for (const auto& p : status::radio_paths)
        if (lamp == p.cor || lamp == p.ptt || lamp == p.tot) return true;
    return false;
}

}  // namespace

std::string panel_layout_json() {
    json lamps = json::array();
    for (int i = 0; i < status::lamp_count; ++i) {
        const auto p = status::place_of(i);
        lamps.push_back({{"label", std::string(status::lamp_labels[static_cast<std::size_t>(i)])},
                         {"slug", status::slug(status::lamp_labels[static_cast<std::size_t>(i)])},
                         {"column", p.column},
                         {"row", p.row}});
    }
    json paths = json::array();
    for (const auto& p : status::radio_paths) paths.push_back({{"name", p.name}, {"display", p.display}});
    return dump(json{{"lamps", lamps}, {"paths", paths}});
}

web_feed::web_feed(source src, const status::model& model, status::activity& activity)
    : src_(std::move(src)), model_(model), activity_(activity) {}

std::string web_feed::state_json() {
    const status::stamp now = src_.now();
    json j;
    j["site"] = src_.site;
    // Three outcomes reach the page: true, false, or null when there is no callback or it gives
    // nullopt.
    const auto mqtt = src_.mqtt_connected ? src_.mqtt_connected() : std::nullopt;
    j["bridge"] = {{"version", VEXMON_VERSION}, {"mqtt", mqtt ? json(*mqtt) : json(nullptr)}};
    // Parsed back so that it nests as an object and not as a quoted string.
    j["line"] = json::parse(line_json(src_.health()));
    json lamps = json::array();
    for (int i = 0; i < status::lamp_count; ++i) {
        const auto p = status::place_of(i);
        lamps.push_back({{"label", std::string(status::lamp_labels[static_cast<std::size_t>(i)])},
                         {"column", p.column},
                         {"row", p.row},
                         {"state", state_name(model_.state(i))}});
    }
    j["lamps"] = lamps;
    const status::figures f = activity_.at(now);
    json paths = json::object();
    for (int p = 0; p < status::path_count; ++p)
        paths[std::string(status::radio_paths[static_cast<std::size_t>(p)].name)] =
            json::parse(activity_json(f.paths[static_cast<std::size_t>(p)], f.day));
    j["activity"] = paths;
    if (src_.dtmf) j["ticker"] = std::string(model_.ticker());
    return dump(j);
}

// With three events pushed next_id_ is 4, so the snapshot is id 3 and the stream continues at 4;
// before any event it is id 0.
std::string web_feed::snapshot_event() {
    // retry: how soon a browser tries again after the bridge went.
    return "retry: 2000\nid: " + std::to_string(next_id_ - 1) + "\nevent: snapshot\ndata: " + state_json() + "\n\n";
}

void web_feed::push(const char* kind, const std::string& data) {
    events_.push_back("id: " + std::to_string(next_id_) + "\nevent: " + kind + "\ndata: " + data + "\n\n");
    // Counted before the trim so that first_id, which is next_id_ less the log's size, stays
    // right: after event 513 next_id_ is 514, 512 are kept and the oldest is 2.
    ++next_id_;
    if (events_.size() > events_kept) events_.pop_front();
    // Called last, when the log and its ids already agree.
    if (on_event) on_event();
}

void web_feed::push_activity(int path) {
    const status::figures f = activity_.at(src_.now());
    json j = json::parse(activity_json(f.paths[static_cast<std::size_t>(path)], f.day));
    j["path"] = std::string(status::radio_paths[static_cast<std::size_t>(path)].name);
    push("activity", dump(j));
}

void web_feed::on_lamp(const status::lamp_change& c) {
    // A plain repeat of a known state sends nothing.
    if (!c.initial && !c.changed && !c.resync) return;
    push("lamp", dump(json{{"label", std::string(status::lamp_labels[static_cast<std::size_t>(c.lamp)])},
                           {"state", c.on ? "on" : "off"}}));
    if (!of_a_path(c.lamp)) return;
    // No early exit: a lamp listed under several paths refreshes each of them.
    for (int p = 0; p < status::path_count; ++p) {
        const auto& r = status::radio_paths[static_cast<std::size_t>(p)];
        if (c.lamp == r.cor || c.lamp == r.ptt || c.lamp == r.tot) push_activity(p);
    }
}

void web_feed::on_dtmf(char shown, status::stamp) {
    if (!src_.dtmf) return;
    push("dtmf", dump(json{{"digit", std::string(1, shown)}, {"ticker", std::string(model_.ticker())}}));
}

void web_feed::on_line(bool up, status::stamp) {
    if (!up)
        for (int p = 0; p < status::path_count; ++p) push_activity(p);
    note_line();
}

void web_feed::note_line() {
    // Only its state and reason: the byte count moves with every byte. What
    // they are made of is compared first, as this comes at every busy pass.
    const line_health h = src_.health();
    // Without a link the state is filled in as connected; the linked flag keeps that apart from a
    // real connected link.
    const line_inputs now{h.opened, h.link != nullptr, h.link ? h.link->state : line::link_state::connected,
                          h.link ? h.link->last_failure : std::string()};
    if (line_inputs_ && *line_inputs_ == now) return;
    line_inputs_ = now;
    json j = json::parse(line_json(h));
    // Different inputs can still give the same state and reason, so the rendered pair is compared
    // too. It is never empty, so the first call always sends.
    const std::string key = dump(json{{"state", j["state"]}, {"reason", j["reason"]}});
    if (key == line_sent_) return;
    line_sent_ = key;
    push("line", dump(j));
}

}  // namespace vexbridge
