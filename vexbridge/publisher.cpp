#include "vexbridge/publisher.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "host/loop.h"
#include "status/lamps.h"
#include "status/model_tap.h"

namespace vexbridge {

publisher::publisher(publisher_settings settings, status::model& model, status::activity& activity,
                     health_fn health, say_fn say)
    : settings_(std::move(settings)), model_(model), activity_(activity), health_(std::move(health)),
      say_(std::move(say)) {
    settings_.mqtt.will = mqtt::mqtt_will{settings_.names.availability(), "offline", 1, true};
    mqtt::mqtt_events events;
    events.on_connected = [this] { on_connected(); };
    events.on_state = [this](mqtt::mqtt_state s, const std::string& reason) {
        // Said once per reason: a broker away all night must not fill the journal.
        if (s == mqtt::mqtt_state::connected) {
            say_("connected to the MQTT broker " + settings_.mqtt.host + ":" + std::to_string(settings_.mqtt.port));
            last_state_reason_.clear();
        } else if (!reason.empty() && reason != last_state_reason_) {
            say_("MQTT: " + reason);
            last_state_reason_ = reason;
        }
    };
    events.on_message = [this](const std::string& topic, const std::string& payload, bool retained) {
        // Home Assistant came back and forgot its entities.
        if (settings_.discovery && topic == settings_.names.discovery_status() && payload == "online")
            want_discovery();
        if (marker_.empty()) return;
        if (topic == settings_.names.record() && retained) {
            recorded_.clear();
            const auto list = nlohmann::json::parse(payload, nullptr, false);
            if (list.is_array())
                for (const auto& t : list)
                    if (t.is_string()) recorded_.push_back(t.get<std::string>());
        } else if (topic == marker_) {
            settle_record();
        }
    };
    client_ = std::make_unique<mqtt::mqtt_client>(settings_.mqtt, hooks_.hooks(), std::move(events));
    hooks_.drive(*client_);
    if (settings_.discovery) client_->subscribe(settings_.names.discovery_status(), 1);
    // One subscription for the record and its marker, so that the marker
    // comes after the record's retained message.
    client_->subscribe(settings_.names.record() + "/#", 1);
}

publisher::~publisher() { host::cancel_timer(discovery_timer_); }

void publisher::start() { client_->start(); }

void publisher::stop() {
    host::cancel_timer(discovery_timer_);
    discovery_timer_ = 0;
    // The retained state is the last one, not that of up to a second ago.
    if (connected()) {
        publish_figures(settings_.now(), false);
        publish_line(false);
    }
    client_->stop(std::chrono::seconds(2));
}

void publisher::on_connected() {
    client_->publish(settings_.names.availability(), "online", 1, true);
    host::cancel_timer(discovery_timer_);
    discovery_timer_ = 0;
    if (settings_.discovery) publish_discovery();
    for (int i = 0; i < status::lamp_count; ++i) publish_lamp(i);
    publish_figures(settings_.now(), true);
    publish_line(true);
    if (also_on_connect_) also_on_connect_();
    // Unique to this connection: no other client's marker, nor one of ours
    // from before, can end this connection's wait.
    recorded_.clear();
    marker_ = settings_.names.record_marker(std::to_string(::getpid()) + "-" + std::to_string(++markers_));
    client_->publish(marker_, "", 1, false);
}

std::vector<std::string> publisher::retained_topics() const {
    std::vector<std::string> out;
    out.push_back(settings_.names.availability());
    if (settings_.discovery)
        for (const auto& m : discovery_messages(settings_.names, settings_.skip, settings_.dtmf)) out.push_back(m.topic);
    for (int i = 0; i < status::lamp_count; ++i)
        if (!settings_.skip.test(static_cast<std::size_t>(i))) out.push_back(settings_.names.lamp(i));
    for (int p = 0; p < status::path_count; ++p) out.push_back(settings_.names.activity(p));
    out.push_back(settings_.names.line());
    out.insert(out.end(), settings_.also_retained.begin(), settings_.also_retained.end());
    return out;
}

void publisher::settle_record() {
    marker_.clear();
    const std::vector<std::string> now = retained_topics();
    const std::set<std::string> kept(now.begin(), now.end());
    for (const auto& t : recorded_) {
        if (t == settings_.names.record() || !settings_.names.owns(t)) continue;
        if (!kept.count(t)) {
            client_->publish(t, "", 1, true);
            continue;
        }
        // A lamp the run before left lit or dark, not received since.
        for (int i = 0; i < status::lamp_count; ++i)
            if (t == settings_.names.lamp(i) && !said_.test(static_cast<std::size_t>(i)))
                client_->publish(t, "None", 0, true);
    }
    recorded_.clear();
    client_->publish(settings_.names.record(), nlohmann::json(now).dump(), 1, true);
}

void publisher::publish_lamp(int lamp) {
    const auto i = static_cast<std::size_t>(lamp);
    if (settings_.skip.test(i)) return;
    const status::lamp_state s = model_.state(lamp);
    if (fresh_.test(i) && s != status::lamp_state::unknown) {
        if (client_->publish(settings_.names.lamp(lamp), s == status::lamp_state::on ? "ON" : "OFF", 0, true))
            said_.set(i);
    } else if (said_.test(i)) {
        // Home Assistant's binary sensor takes it as unknown.
        client_->publish(settings_.names.lamp(lamp), "None", 0, true);
    }
    // Never received by this run and never said by it: nothing to say.
}

void publisher::want_discovery() {
    if (discovery_timer_ != 0) return;  // a round is coming: it answers this one too
    const clock::time_point due = discovery_at_ + discovery_interval;
    if (clock::now() >= due) {
        publish_discovery();
        return;
    }
    discovery_timer_ = host::add_timer(due, [this] {
        discovery_timer_ = 0;
        if (connected()) publish_discovery();
    });
}

void publisher::publish_discovery() {
    discovery_at_ = clock::now();
    ++discovery_rounds_;
    for (const auto& m : discovery_messages(settings_.names, settings_.skip, settings_.dtmf))
        client_->publish(m.topic, m.payload, 1, true);
}

void publisher::on_lamp(const status::lamp_change& c) {
    figures_dirty_ = true;
    fresh_.set(static_cast<std::size_t>(c.lamp));
    // A resync after a loss: it was "None" meanwhile, whatever it is now.
    if (c.initial || c.changed || c.resync) publish_lamp(c.lamp);
}

void publisher::on_dtmf(char shown, status::stamp at) {
    figures_dirty_ = true;
    // Events are never retained: a restart must not fire them again.
    if (settings_.dtmf) client_->publish(settings_.names.dtmf(), dtmf_json(shown, at.wall), 1, false);
}

void publisher::on_line(bool up, status::stamp) {
    figures_dirty_ = true;
    line_dirty_ = true;
    if (up) return;  // each group comes back as it is received
    fresh_.reset();
    if (connected())
        for (int i = 0; i < status::lamp_count; ++i) publish_lamp(i);
}

void publisher::publish_figures(status::stamp now, bool force) {
    const status::figures f = activity_.at(now);
    bool any_open = false;
    for (int p = 0; p < status::path_count; ++p) {
        const auto& pf = f.paths[static_cast<std::size_t>(p)];
        any_open = any_open || pf.receiving || pf.transmitting;
        std::string json = activity_json(pf, f.day);
        if (!force && json == activity_sent_[static_cast<std::size_t>(p)]) continue;
        if (client_->publish(settings_.names.activity(p), json, 0, true))
            activity_sent_[static_cast<std::size_t>(p)] = std::move(json);
    }
    activity_at_ = now.mono;
    figures_dirty_ = false;
    // A running timer changes the figures every second; otherwise midnight does.
    figures_due_ = any_open ? now.mono + min_interval
                            : now.mono + std::chrono::duration_cast<clock::duration>(f.day.end - now.wall);
}

void publisher::publish_line(bool force) {
    std::string json = line_json(health_());
    if (!force && json == line_sent_) return;
    if (client_->publish(settings_.names.line(), json, 0, true)) line_sent_ = std::move(json);
    line_at_ = clock::now();
    line_dirty_ = false;
}

void publisher::update(status::stamp now) {
    if (!connected()) return;
    if ((figures_dirty_ || now.mono >= figures_due_) && now.mono - activity_at_ >= min_interval)
        publish_figures(now, false);
    if (line_dirty_ && now.mono - line_at_ >= min_interval) publish_line(false);
}

publisher::clock::time_point publisher::next_deadline() const {
    clock::time_point next = clock::time_point::max();
    if (!connected()) return next;
    const auto figures = figures_dirty_ ? activity_at_ + min_interval : figures_due_;
    next = std::min(next, std::max(figures, activity_at_ + min_interval));
    // The line's counts move with every byte: sent at most once a second.
    if (line_dirty_) next = std::min(next, line_at_ + min_interval);
    return next;
}

}  // namespace vexbridge
