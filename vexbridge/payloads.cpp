/*
 * Turns the repeater's figures, the line's health and the lamp table into MQTT topics and JSON
 * text, and does no sending itself. Publisher asks topics for a name and one of the JSON functions
 * for its payload, then compares activity and line texts with the last ones sent to skip repeats.
 * The discovery configs point back at those same topics and pick values out by key, so keys
 * written in one function are read by templates in another. Nothing is kept between calls: each
 * result follows from the arguments, apart from the local time zone used for the date.
 */
#include "vexbridge/payloads.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>

#include "host/clock.h"

namespace vexbridge {
namespace {

using json = nlohmann::ordered_json;

double seconds_of(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Tenths of a second are all a dashboard shows.
double rounded(double s) { return static_cast<double>(static_cast<long long>(s * 10 + 0.5)) / 10; }

// Serves both "today" and "total". The keys are also spelled in the counters table of
// discovery_messages, whose templates read value_json.today.keyups and the like; a key renamed
// here alone leaves that sensor without a value.
json counts(const status::path_counts& c) {
    return {{"keyups", c.keyups},
            {"kerchunks", c.kerchunks},
            {"timeouts", c.timeouts},
            {"receive_seconds", rounded(seconds_of(c.receive))},
            {"transmit_seconds", rounded(seconds_of(c.transmit))}};
}

// A missing time becomes an explicit null, so the key is there in every message and a template can
// test it.
json time_or_null(const std::optional<status::stamp>& s) {
    return s ? json(host::utc_text(s->wall, 3)) : json(nullptr);
}

// The day is named in local time, unlike the UTC stamps beside it, because the counters roll over
// at local midnight.
std::string local_date(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&secs, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
}

// Every config carries this same identifier, which is how Home Assistant gathers the entities
// under one device. Changing it would make a new device.
json device_of(const topics& t) {
    return {{"identifiers", json::array({"vexmon_" + t.site})},
            {"name", "VXT-9 controller " + t.site},
            {"manufacturer", "vexmon"},
            {"model", "VXT-9 repeater and link controller"},
            {"sw_version", VEXMON_VERSION}};
}

// Compact, on one line. Bytes that are not valid UTF-8, as a device path or an error text may
// hold, are replaced; the library's default handler would throw instead.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// "homeassistant/" or "a//b" would put every config under an empty level
// that Home Assistant never subscribes to.
std::string normal_prefix(std::string_view given) {
    std::string out;
    // For "a//b": level 0 to 1 gives "a", the level at 2 is empty and skipped, and the level at 3
    // ends at the size, 4, since no slash is found; the result is "a/b". A prefix of slashes alone
    // comes out empty.
    for (std::size_t at = 0; at < given.size();) {
        const std::size_t end = std::min(given.find('/', at), given.size());
        if (end > at) {
            if (!out.empty()) out += '/';
            out.append(given.substr(at, end - at));
        }
        at = end + 1;
    }
    return out;
}

topics::topics(std::string s, std::string discovery_prefix)
    : site_topics(std::move(s)), discovery(normal_prefix(discovery_prefix)) {}

// The slash after the prefix is required, so with the prefix vexmon/club, vexmon/club/line is
// owned but vexmon/club2/line is not. publisher::settle_record clears a recorded topic only when
// this returns true.
bool topics::owns(std::string_view topic) const {
    if (topic.size() > prefix.size() && topic.compare(0, prefix.size(), prefix) == 0 && topic[prefix.size()] == '/')
        return true;
    // PREFIX/COMPONENT/vexmon_SITE/OBJECT/config, under whatever prefix a
    // run before this one was given.
    const std::string node = "/vexmon_" + site + "/";
    const auto at = topic.find(node);
    // At 0 there would be no prefix or component before the node, so it is no config topic.
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view rest = topic.substr(at + node.size());
    // Exactly one non-empty level, then "/config". For "dtmf/config" the size is 11 and the first
    // slash is at 4, which is 11 - 7; "a/b/config" fails because its first slash comes sooner.
    return rest.size() > 7 && rest.find('/') == rest.size() - 7 && rest.substr(rest.size() - 7) == "/config";
}

// The index is not checked: it must lie from 0 to below status::lamp_count.
std::string topics::lamp(int index) const {
    return prefix + "/lamp/" + status::slug(status::lamp_labels[static_cast<std::size_t>(index)]);
}

std::string topics::activity(int path) const {
    return prefix + "/activity/" + std::string(status::radio_paths[static_cast<std::size_t>(path)].name);
}

// The text must stay the same while the figures do, since publisher::publish_figures skips a text
// equal to the last one sent. A field such as the current time would make every round a new
// message.
std::string activity_json(const status::path_figures& f, const status::day_span& day) {
    const char* state = f.receiving && f.transmitting ? "receiving+transmitting"
                        : f.receiving                 ? "receiving"
                        : f.transmitting              ? "transmitting"
                                                      : "idle";
    json j = {{"state", state},
              {"rx_since", time_or_null(f.receiving)},
              {"tx_since", time_or_null(f.transmitting)},
              {"today", counts(f.today)},
              {"total", counts(f.total)}};
    // "t" is when the last transmission ended, not when it began. The last_heard sensor's template
    // tests for the null.
    if (f.last_heard)
        j["last_heard"] = {{"t", host::utc_text(f.last_heard->end, 3)},
                           {"seconds", rounded(seconds_of(f.last_heard->length))}};
    else
        j["last_heard"] = nullptr;
    j["day"] = local_date(day.begin);
    auto hours = [](const status::hour_figures& h) {
        json a = json::array();
        // Each hour is rounded to the nearest second on its own: 59.6 becomes 60 and 0.4 becomes
        // 0. The 24 values therefore need not add up to today's receive_seconds.
        for (const auto& d : h) a.push_back(static_cast<long long>(seconds_of(d) + 0.5));
        return a;
    };
    j["hours"] = {{"receive_seconds", hours(f.receive_hours)}, {"transmit_seconds", hours(f.transmit_hours)}};
    return dump(j);
}

std::string line_json(const line_health& h) {
    const line::link_status* l = h.link;
    // Opened with no link of its own: a recording, which delivers as long as it runs.
    const bool up = h.opened && (l == nullptr || l->state == line::link_state::connected);
    // Kept apart from "lost" because a port still making its first connect has no moment of loss
    // to report.
    const bool connecting = l != nullptr && l->state == line::link_state::connecting;
    // null where the device counts no line errors: a zero would claim a clean line.
    const bool counted = l != nullptr && l->counts_errors;
    auto count = [counted](std::uint64_t n) { return counted ? json(n) : json(nullptr); };
    // opened is tested first, so a line never opened is "absent" whatever its link says. Only "up"
    // counts as available in line_availability_template.
    json j = {{"state", !h.opened ? "absent" : up ? "up" : connecting ? "connecting" : "lost"},
              {"path", h.path},
              {"bytes", h.bytes},
              {"framing", count(l ? l->framing_errors : 0)},
              {"parity", count(l ? l->parity_errors : 0)},
              {"overrun", count(l ? l->overruns : 0)},
              {"break", count(l ? l->breaks : 0)},
              {"reconnects", h.reconnects}};
    // Given in every state that has a link, so a lost line still tells when it last delivered.
    j["last_byte"] = l && l->last_byte ? json(host::utc_text(*l->last_byte, 3)) : json(nullptr);
    j["lost_since"] = l && !up && !connecting ? json(host::utc_text(l->lost_since, 3)) : json(nullptr);
    // Unlike lost_since, this is also given while connecting, once an attempt has failed.
    j["reason"] = l && !up && !l->last_failure.empty() ? json(l->last_failure) : json(nullptr);
    return dump(j);
}

// Home Assistant's event entity reads event_type and accepts only the values listed in its config,
// so any character passed here must also be in the event_types list of discovery_messages. The
// character is made a string because JSON would otherwise hold it as a number.
std::string dtmf_json(char shown, std::chrono::system_clock::time_point at) {
    return dump(json{{"event_type", std::string(1, shown)}, {"t", host::utc_text(at, 3)}});
}

// Site "Hill-2" with component "sensor" and object "line" gives "sensor.vexmon_hill_2_line". The
// unique_id keeps the site's own spelling.
std::string entity_id(const topics& t, std::string_view component, std::string_view object) {
    std::string id = std::string(component) + ".vexmon_";
    // Home Assistant's entity ids have only lower-case letters, digits and '_'.
    for (const char c : t.site + "_" + std::string(object)) {
        if (c >= 'A' && c <= 'Z')
            id += static_cast<char>(c - 'A' + 'a');
        else
            id += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_';
    }
    return id;
}

const char* lamp_device_class(std::string_view label) {
    // A timed-out transmitter is a fault; the recorder and the phone's bell
    // have classes of their own. Inputs and outputs mean what the site wired.
    if (label.size() > 4 && label.substr(label.size() - 4) == " TOT") return "problem";
    if (label == "DVR Active") return "running";
    if (label == "Phone Ring") return "sound";
    // No class: discovery_messages then leaves device_class out of the config.
    return nullptr;
}

// publisher::retained_topics calls this for the topics alone, to decide which recorded ones to
// keep. A lamp newly skipped or DTMF switched off thus drops out of the list, and its old config
// is cleared.
std::vector<discovery_message> discovery_messages(const topics& t, const status::lamp_set& skip, bool dtmf) {
    std::vector<discovery_message> out;
    const std::string node = "vexmon_" + t.site;
    const json device = device_of(t);
    // The controller's entities are down while the bridge is or the line is:
    // both topics are retained, so Home Assistant knows at its subscription.
    const json controller_availability = json::array(
        {{{"topic", t.availability()}},
         {{"topic", t.line()}, {"value_template", line_availability_template}}});
    // Home Assistant takes either an availability list or a single availability_topic, not both,
    // hence the two branches. Mode "all" needs the bridge online and the line up together.
    auto add_with = [&](const std::string& component, const std::string& object, json config, bool of_controller) {
        if (of_controller) {
            config["availability"] = controller_availability;
            config["availability_mode"] = "all";
        } else {
            config["availability_topic"] = t.availability();
        }
        config["default_entity_id"] = entity_id(t, component, object);
        config["device"] = device;
        // For site "club" the line's sensor goes to homeassistant/sensor/vexmon_club/line/config
        // under the default prefix. topics::owns matches this shape, so the two must change
        // together.
        out.push_back({t.discovery + "/" + component + "/" + node + "/" + object + "/config", dump(config)});
    };
    auto add = [&](const std::string& component, const std::string& object, json config) {
        add_with(component, object, std::move(config), true);
    };
    for (int i = 0; i < status::lamp_count; ++i) {
        if (skip.test(static_cast<std::size_t>(i))) continue;
        const std::string_view label = status::lamp_labels[static_cast<std::size_t>(i)];
        const std::string slug = status::slug(label);
        // Home Assistant knows an entity by its unique_id; another slug or node would register a
        // second entity.
        json config = {{"name", std::string(label)},
                       {"unique_id", node + "_" + slug},
                       {"state_topic", t.lamp(i)},
                       {"payload_on", "ON"},
                       {"payload_off", "OFF"}};
        if (const char* dc = lamp_device_class(label)) config["device_class"] = dc;
        add("binary_sensor", slug, std::move(config));
    }
    struct counter {
        const char* key;
        const char* name;
        bool seconds;
    };
    const counter counters[] = {{"keyups", "keyups", false},
                                {"kerchunks", "kerchunks", false},
                                {"timeouts", "time-outs", false},
                                {"receive_seconds", "receive time", true},
                                {"transmit_seconds", "transmit time", true}};
    for (int p = 0; p < status::path_count; ++p) {
        const auto& path = status::radio_paths[static_cast<std::size_t>(p)];
        // The span is both the JSON key and the end of the object name: PATH_keyups_today reads
        // value_json.today.keyups.
        for (const char* span : {"today", "total"}) {
            const bool total = std::string_view(span) == "total";
            for (const auto& c : counters) {
                const std::string object = std::string(path.name) + "_" + c.key + "_" + span;
                json config = {{"name", std::string(path.display) + " " + c.name + (total ? " since start" : " today")},
                               {"unique_id", node + "_" + object},
                               {"state_topic", t.activity(p)},
                               {"value_template", std::string("{{ value_json.") + span + "." + c.key + " }}"}};
                if (c.seconds) {
                    config["device_class"] = "duration";
                    config["unit_of_measurement"] = "s";
                }
                // Today's go back to 0 at midnight, which this class takes as a new cycle.
                config["state_class"] = "total_increasing";
                add("sensor", object, std::move(config));
            }
        }
        // With nothing heard yet the template renders None, which Home Assistant shows as unknown;
        // an empty text would not parse as a timestamp.
        add("sensor", std::string(path.name) + "_last_heard",
            {{"name", std::string(path.display) + " last heard"},
             {"unique_id", node + "_" + std::string(path.name) + "_last_heard"},
             {"state_topic", t.activity(p)},
             {"device_class", "timestamp"},
             {"value_template", "{{ value_json.last_heard.t if value_json.last_heard else None }}"}});
        add("sensor", std::string(path.name) + "_state",
            {{"name", std::string(path.display) + " state"},
             {"unique_id", node + "_" + std::string(path.name) + "_state"},
             {"state_topic", t.activity(p)},
             {"value_template", "{{ value_json.state }}"}});
    }
    // Available whatever the line does: it is what says why the rest is not.
    add_with("sensor", "line",
             {{"name", "line"},
              {"unique_id", node + "_line"},
              {"state_topic", t.line()},
              {"value_template", "{{ value_json.state }}"},
              {"json_attributes_topic", t.line()},
              {"entity_category", "diagnostic"}},
             false);
    if (dtmf) {
        json types = json::array();
        for (const char* e : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "A", "B", "C", "D", "*", "#", "?"})
            types.push_back(e);
        add("event", "dtmf",
            {{"name", "DTMF"}, {"unique_id", node + "_dtmf"}, {"state_topic", t.dtmf()}, {"event_types", types}});
    }
    return out;
}

}  // namespace vexbridge
