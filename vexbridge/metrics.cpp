#include "vexbridge/metrics.h"

#include <cstdio>

#include "status/lamps.h"

namespace vexbridge {
namespace {

std::string escaped(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    // Trailing zeros say nothing.
    std::string s(buf);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

double seconds_of(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

class writer {
public:
    explicit writer(std::string site) : site_(escaped(site)) {}

    void family(const char* name, const char* type, const char* help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
        name_ = name;
    }
    void sample(double value, const char* label = nullptr, std::string_view label_value = {}) {
        out_ += name_;
        out_ += "{site=\"" + site_ + "\"";
        if (label != nullptr) out_ += std::string(",") + label + "=\"" + escaped(label_value) + "\"";
        out_ += "} " + number(value) + "\n";
    }
    std::string take() { return std::move(out_); }

private:
    std::string site_;
    std::string name_;
    std::string out_;
};

}  // namespace

std::string metrics_text(const metrics_source& src, status::stamp now) {
    writer w(src.site);
    const status::model& m = *src.model;
    w.family("vexmon_lamp_on", "gauge", "Whether the lamp is lit (1) or dark (0); only lamps received.");
    for (int i = 0; i < status::lamp_count; ++i) {
        const auto s = m.state(i);
        if (s != status::lamp_state::unknown)
            w.sample(s == status::lamp_state::on ? 1 : 0, "lamp", status::lamp_labels[static_cast<std::size_t>(i)]);
    }
    w.family("vexmon_lamp_transitions_total", "counter", "Changes of the lamp since the start.");
    for (int i = 0; i < status::lamp_count; ++i)
        if (m.state(i) != status::lamp_state::unknown)
            w.sample(static_cast<double>(m.lamp(i).transitions), "lamp",
                     status::lamp_labels[static_cast<std::size_t>(i)]);
    w.family("vexmon_lamp_on_seconds_total", "counter", "Time the lamp was lit since the start, in seconds.");
    for (int i = 0; i < status::lamp_count; ++i)
        if (m.state(i) != status::lamp_state::unknown)
            w.sample(seconds_of(m.on_time(i, now)), "lamp", status::lamp_labels[static_cast<std::size_t>(i)]);

    const status::figures f = src.activity->at(now);
    struct path_metric {
        const char* name;
        const char* help;
        double (*value)(const status::path_counts&);
    };
    const path_metric per_path[] = {
        {"vexmon_keyups_total", "Keyups (the COR lamp coming on) since the start.",
         [](const status::path_counts& c) { return static_cast<double>(c.keyups); }},
        {"vexmon_kerchunks_total", "Keyups shorter than 2 s since the start.",
         [](const status::path_counts& c) { return static_cast<double>(c.kerchunks); }},
        {"vexmon_timeouts_total", "Time-outs (the TOT lamp coming on) since the start.",
         [](const status::path_counts& c) { return static_cast<double>(c.timeouts); }},
        {"vexmon_receive_seconds_total", "Time the path received (COR lit) since the start, in seconds.",
         [](const status::path_counts& c) { return seconds_of(c.receive); }},
        {"vexmon_transmit_seconds_total", "Time the path transmitted (PTT lit) since the start, in seconds.",
         [](const status::path_counts& c) { return seconds_of(c.transmit); }},
    };
    for (const auto& pm : per_path) {
        w.family(pm.name, "counter", pm.help);
        for (int p = 0; p < status::path_count; ++p)
            w.sample(pm.value(f.paths[static_cast<std::size_t>(p)].total), "path",
                     status::radio_paths[static_cast<std::size_t>(p)].name);
    }
    w.family("vexmon_dtmf_digits_total", "counter", "DTMF digits received since the start.");
    w.sample(static_cast<double>(m.dtmf_digits()));
    w.family("vexmon_frame_errors_total", "counter", "Frames without their closing character since the start.");
    w.sample(static_cast<double>(m.frame_errors(status::frame_error::expected_bracket)), "kind", "missing_bracket");
    w.sample(static_cast<double>(m.frame_errors(status::frame_error::expected_brace)), "kind", "missing_brace");

    const line::link_status* l = src.link;
    w.family("vexmon_line_up", "gauge", "Whether the line to the controller is up.");
    w.sample(l != nullptr && l->state == line::link_state::connected ? 1 : 0);
    w.family("vexmon_line_received_bytes_total", "counter", "Bytes received on the line since the start.");
    w.sample(static_cast<double>(src.bytes));
    if (l != nullptr && l->counts_errors) {
        w.family("vexmon_line_errors_total", "counter", "Receive errors the line's device counted since the start.");
        w.sample(static_cast<double>(l->framing_errors), "kind", "framing");
        w.sample(static_cast<double>(l->parity_errors), "kind", "parity");
        w.sample(static_cast<double>(l->overruns), "kind", "overrun");
        w.sample(static_cast<double>(l->breaks), "kind", "break");
    }
    w.family("vexmon_line_reconnects_total", "counter", "Times the line came back after a loss.");
    w.sample(static_cast<double>(src.reconnects));
    if (src.event_log_up) {
        w.family("vexmon_event_log_up", "gauge", "Whether the event log is written (0 once a write failed).");
        w.sample(*src.event_log_up ? 1 : 0);
    }
    w.family("vexmon_status_frames_total", "counter", "Status frames from the controller since the start.");
    w.sample(static_cast<double>(m.status_frames()));
    if (const auto& last = m.last_status()) {
        w.family("vexmon_last_status_frame_timestamp_seconds", "gauge",
                 "When the controller's last status frame arrived, as Unix time.");
        w.sample(std::chrono::duration<double>(last->wall.time_since_epoch()).count());
    }
    if (src.mqtt_connected) {
        w.family("vexmon_mqtt_connected", "gauge", "Whether the bridge is connected to its MQTT broker.");
        w.sample(*src.mqtt_connected ? 1 : 0);
    }
    return w.take();
}

}  // namespace vexbridge
