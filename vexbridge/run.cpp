#include "vexbridge/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

#include "host/loop.h"
#include "host/reasons.h"
#include "host/refresh.h"
#include "host/signals.h"
#include "status/activity.h"
#include "status/event_file.h"
#include "status/event_log.h"
#include "status/model_tap.h"
#include "status/model.h"
#include <systemd/sd-daemon.h>

#include "vexbridge/line_share.h"
#include "vexbridge/http_server.h"
#include "vexbridge/metrics.h"
#include "vexbridge/password.h"
#include "vexbridge/publisher.h"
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

// The TLS library would only find out at each connect, and a connect is
// retried; a CA file that cannot be read or holds no certificate never gets better.
bool ca_file_usable(const std::string& path, std::string& reason) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        reason = "cannot read the CA file '" + path + "' (--mqtt-ca): " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    std::string text;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[65536];
    ssize_t n = 0;
    while (regular && text.size() < (16u << 20) && (n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    const int read_errno = n < 0 ? errno : 0;
    ::close(fd);
    if (!regular) {
        reason = "the CA file '" + path + "' (--mqtt-ca) is not a regular file";
        return false;
    }
    if (read_errno != 0) {
        reason = "cannot read the CA file '" + path + "' (--mqtt-ca): " + std::strerror(read_errno);
        return false;
    }
    if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        reason = "the CA file '" + path + "' (--mqtt-ca) holds no certificate: give the PEM file of the CA that "
                 "signed the broker's certificate";
        return false;
    }
    return true;
}

// A piece's timed work on one host timer, moved whenever its moment does.
class moment {
public:
    explicit moment(std::function<void()> work) : work_(std::move(work)) {}
    ~moment() { host::cancel_timer(timer_); }
    moment(const moment&) = delete;
    moment& operator=(const moment&) = delete;

    void at(std::optional<clock::time_point> due) {
        if (due == due_ && (timer_ != 0) == due.has_value()) return;
        host::cancel_timer(timer_);
        timer_ = 0;
        due_ = due;
        if (!due) return;
        timer_ = host::add_timer(*due, [this] {
            timer_ = 0;
            due_.reset();
            work_();
        });
    }

private:
    std::function<void()> work_;
    host::timer_id timer_ = 0;
    std::optional<clock::time_point> due_;
};

}  // namespace

int run(const options& o) {
    std::string unknown;
    const auto skip = status::parse_skip(o.skip, &unknown);
    if (!skip) return refuse("--skip names no lamp '" + unknown + "'; give labels as the panel shows them");
    if (!o.line.empty()) {
        std::string reason;
        if (!line::line_path_ok(o.line, reason, site_line_options())) return refuse(reason);
    }

    status::model model;
    status::activity activity;
    model.attach(activity);

    std::unique_ptr<replay_source> replay;
    std::unique_ptr<site_line> line;
    if (!o.replay.empty()) {
        std::string reason;
        replay = replay_source::open(o.replay, o.speed, model, reason);
        if (!replay) return refuse(reason);
    } else {
        line = std::make_unique<site_line>(o.line, model, say);
    }

    // Whatever can be refused is, before the event log is created.
    std::string password;
    if (o.mqtt) {
        std::string reason;
        if (!mqtt_password(o.mqtt_password_file, password, reason)) return refuse(reason);
        if (!o.mqtt_ca.empty() && !ca_file_usable(o.mqtt_ca, reason)) return refuse(reason);
    }
    // On by default for a line; a replay serves figures only when asked.
    const std::string metrics_at =
        o.metrics ? *o.metrics : replay ? "off" : "127.0.0.1:" + std::to_string(metrics_port);
    std::optional<listen_address> metrics_address;
    if (metrics_at != "off") {
        std::string reason;
        metrics_address = parse_listen_address(metrics_at, reason, o.http_option);
        if (!metrics_address) return refuse(reason);
    }

    std::unique_ptr<publisher> mqtt;
    std::unique_ptr<status::event_file> file;
    std::unique_ptr<status::event_log> events;
    // The line's health as the line topic and the page tell it.
    auto health = [&line, &replay, &o] {
        line_health h;
        h.path = line ? line->path() : "replay " + o.replay;
        h.opened = line ? line->open() : true;
        h.link = line ? line->link() : nullptr;
        h.bytes = line ? line->bytes() : replay ? replay->bytes() : 0;
        h.reconnects = line ? line->reconnects() : 0;
        return h;
    };
    // A replay's moments are the recording's.
    auto now = [&replay] {
        if (!replay) return status::line_now();
        return replay->last() ? *replay->last() : replay->upcoming().value_or(status::line_now());
    };
    std::unique_ptr<web_feed> web;
    // The last of the start checks: the HTTP address is bound or refused.
    std::unique_ptr<http_server> metrics;
    if (metrics_address) {
        std::string reason;
        const auto& at = metrics_address;
        auto source = [&] {
            metrics_source m;
            m.site = o.site;
            m.model = &model;
            m.activity = &activity;
            m.link = line ? line->link() : nullptr;
            m.bytes = line ? line->bytes() : replay->bytes();
            m.reconnects = line ? line->reconnects() : 0;
            if (mqtt) m.mqtt_connected = mqtt->connected();
            if (file) m.event_log_up = !file->failed();
            return m;
        };
        web = std::make_unique<web_feed>(
            web_feed::source{o.site, o.publish_dtmf, health, now,
                             [&mqtt] { return mqtt ? std::optional(mqtt->connected()) : std::nullopt; }},
            model, activity);
        model.attach(*web);
        metrics = http_server::start(*at, {source, web.get(), o.http_clients, o.http_option}, reason);
        if (!metrics) return refuse(reason);
        const std::string base = "http://" + (at->host.find(':') != std::string::npos ? "[" + at->host + "]" : at->host) +
                                 ":" + std::to_string(metrics->port());
        say("the live page at " + base + "/, metrics at " + base + "/metrics");
    }

    // Before the event log is touched: it may meet a file-size limit.
    host::install_signal_handlers(nullptr);
    if (!o.events.empty()) {
        std::string reason;
        file = status::event_file::open(o.events, "--events", reason);
        if (!file) return refuse(reason);
        // Said at once, for the journal: nobody reads a bridge's standard
        // error at its end. The line and MQTT go on without the log.
        events = std::make_unique<status::event_log>(
            [f = file.get()](std::string_view line) {
                if (f->append(line)) return true;
                for (const auto& r : host::take_reasons()) say(r + "; going on without the event log");
                return false;
            },
            *skip);
        model.attach(*events);
    }

    if (o.mqtt) {
        publisher_settings ps{topics(o.site, o.discovery_prefix), *skip, o.discovery, o.publish_dtmf, {}};
        ps.mqtt.host = o.mqtt->host;
        ps.mqtt.port = o.mqtt->port;
        ps.mqtt.tls = o.mqtt->tls;
        ps.mqtt.ca_file = o.mqtt_ca;
        ps.mqtt.user = o.mqtt_user;
        ps.mqtt.client_id = o.mqtt_client_id;
        ps.mqtt.password = password;
        ps.now = now;
        if (line && o.raw) ps.also_retained.push_back(topics(o.site).panel());
        mqtt = std::make_unique<publisher>(std::move(ps), model, activity, health, say);
        model.attach(*mqtt);
    }
    std::unique_ptr<line_share> share;
    if (mqtt && line && o.raw) {
        share = std::make_unique<line_share>(
            topics(o.site), model, [c = &mqtt->client()](std::string_view t, std::string_view p, int qos, bool retain) {
                return c->publish(t, p, qos, retain);
            });
        line->tap([s = share.get()](std::uint8_t b) { s->take(b, line_share::clock::now()); });
        mqtt->also_on_connect([s = share.get()] { s->on_connected(); });
    }

    if (events) {
        // A replay's log is dated by the recording, so it reads as the live one did.
        const status::stamp at = replay ? replay->upcoming().value_or(status::line_now()) : status::line_now();
        events->start(at, "vexbridge " VEXMON_VERSION, replay ? "replay " + o.replay : o.line);
    }
    // A service run without a broker is more often a slip than a choice.
    if (line && !mqtt) say("MQTT is off: no --mqtt URL given");
    if (line) line->start();
    if (mqtt) mqtt->start();
    // Ready once the line is open or its retry is scheduled and the figures
    // are served; the broker may come whenever it comes.
    ::sd_notify(0, "READY=1");
    // From the loop itself: a loop that hangs stops saying so.
    std::uint64_t watchdog_us = 0;
    std::function<void()> heartbeat;
    host::timer_id heartbeat_timer = 0;
    if (::sd_watchdog_enabled(0, &watchdog_us) > 0) {
        heartbeat = [&] {
            ::sd_notify(0, "WATCHDOG=1");
            heartbeat_timer = host::add_timer(clock::now() + std::chrono::microseconds(watchdog_us / 2), heartbeat);
        };
        heartbeat();
    }

    // Asked to publish a replay, it waits for the broker: else it could
    // well end before the first connect.
    auto feeding = [&] { return replay && (!mqtt || mqtt->client().counters().connects > 0); };
    bool replay_over = false;
    auto feed_replay = [&] {
        if (feeding() && !replay->feed_due()) replay_over = true;
    };
    // What came from the line's descriptor or a timer is passed on after every wake.
    auto pass_on = [&] {
        if (line && line->drain()) {
            if (mqtt) mqtt->note_line();
            // The page hears the line's state and reason only when they move.
            if (web) web->note_line();
        }
        if (share) share->update(clock::now());
        if (mqtt) mqtt->update(now());
        if (metrics) metrics->run();
    };
    // Each piece's timed work at its own moment; the line's is a retry of the
    // open or of a lost device, which its drain does when due.
    moment line_due(pass_on);
    moment replay_due(feed_replay);
    moment share_due([&] { share->update(clock::now()); });
    moment publisher_due([&] { mqtt->update(now()); });
    moment metrics_due([&] { metrics->run(); });
    // No display refreshes here: a busy line is read once a tick regardless,
    // and what a pass publishes leaves together at its end.
    host::refresh::pace_lines(host::refresh::pacing::always);
    for (;;) {
        if (mqtt) mqtt->client().gather_writes();
        feed_replay();
        if (replay_over) break;
        pass_on();
        if (mqtt) mqtt->client().send_gathered();
        if (host::take_ending_signal() != 0) break;
        line_due.at(line ? line->next_deadline() : std::nullopt);
        replay_due.at(feeding() ? replay->next_due() : std::nullopt);
        // While the refresh ticks for the line, a chunk due goes at the next
        // tick's pass, not at a wake of its own.
        share_due.at(share && !host::refresh::ticking() ? share->next_deadline() : std::nullopt);
        const auto publisher_at = mqtt ? mqtt->next_deadline() : clock::time_point::max();
        publisher_due.at(publisher_at != clock::time_point::max() ? std::optional(publisher_at) : std::nullopt);
        metrics_due.at(metrics ? metrics->next_deadline() : std::nullopt);
        host::run_once(-1);
    }
    host::cancel_timer(heartbeat_timer);

    ::sd_notify(0, "STOPPING=1");
    const status::stamp end = replay && replay->last() ? *replay->last() : status::line_now();
    if (events) events->stop(end, 0);
    if (share) share->flush();
    if (mqtt) {
        model.detach(*mqtt);
        mqtt->stop();
    }
    if (web) model.detach(*web);
    return 0;
}

}  // namespace vexbridge
