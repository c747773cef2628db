#include "line/mqtt_line.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "host/signals.h"
#include "line/address.h"
#include "line/secret_file.h"
#include "line/site_topics.h"

namespace line {
namespace {

using steady = std::chrono::steady_clock;

std::string form_hint() { return "give mqtt://HOST[:PORT]/SITE or mqtts://HOST[:PORT]/SITE"; }

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// vexmon-HOST-PID-RANDOM: two displays on one host, or one started again
// while the broker still holds its old session, never take each other's place.
std::string make_client_id() {
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::string name;
    for (const char* c = host; *c != '\0' && *c != '.' && name.size() < 32; ++c) {
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-';
        name += plain ? *c : '_';
    }
    std::uint32_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        random = static_cast<std::uint32_t>(steady::now().time_since_epoch().count());
    char tail[32];
    std::snprintf(tail, sizeof tail, "-%ld-%08x", static_cast<long>(::getpid()), random);
    return "vexmon-" + (name.empty() ? std::string("host") : name) + tail;
}

// Retained messages follow the SUBACK of a subscription sent with the
// CONNACK's answer on the same connection, so they come about one round trip
// after it. MQTT 3.1.1 has no end-of-retained marker; a message of our own
// after them would be one, but a display publishes nothing (its user may
// read the site and no more), so a quiet spell stands in: long enough for a
// slow link, short enough that the status line says it within 2 s.
constexpr std::chrono::milliseconds nobody_wait{1500};

std::string seconds_text(std::chrono::milliseconds d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(d.count()) / 1000.0);
    return buf;
}

}  // namespace

bool is_mqtt_path(const std::string& path) {
    const auto s = split_scheme(path);
    return s && (s->kind == scheme::mqtt || s->kind == scheme::mqtts);
}

std::optional<mqtt_address> parse_mqtt_path(const std::string& path, std::string& reason) {
    auto refuse = [&](const std::string& what) {
        reason = "'" + path + "' " + what + "; " + form_hint();
        return std::nullopt;
    };
    if (!is_mqtt_path(path)) return refuse("is no broker address");
    const scheme_split url = *split_scheme(path);
    // The host ends at the first '/': none is in an IPv6 address.
    const auto slash = url.rest.find('/');
    const address_parse p = parse_host_port(url.rest.substr(0, slash), port_rule_of(url.kind));
    if (!p.address) {
        switch (p.fault) {
        case address_fault::unclosed_bracket:
        case address_fault::after_bracket:
        case address_fault::bare_ipv6:
            return refuse("has an IPv6 address not in brackets, or more than :PORT after them");
        case address_fault::no_host:
        case address_fault::bad_host: return refuse("names no broker host");
        case address_fault::no_port:
        case address_fault::bad_port:
            return refuse("has '" + p.port_text + "', which is no port number (1 to 65535)");
        }
    }
    if (slash == std::string_view::npos) return refuse("names no site");
    mqtt_address a;
    a.tls = url.kind == scheme::mqtts;
    a.host = p.address->host;
    a.port = p.address->port;
    a.site = std::string(url.rest.substr(slash + 1));
    if (!valid_site(a.site)) return refuse("has the site '" + a.site + "': only letters, digits, '-' and '_'");
    return a;
}

mqtt_line_options mqtt_line_options::from_environment() {
    mqtt_line_options o;
    o.ca_file = env("VEXMON_MQTT_CA");
    o.user = env("VEXMON_MQTT_USER");
    o.password_file = env("VEXMON_MQTT_PASSWORD_FILE");
    return o;
}

std::unique_ptr<mqtt_line> open_mqtt_line(const std::string& path, std::string& reason, mqtt_line_options options) {
    const std::optional<mqtt_address> address = parse_mqtt_path(path, reason);
    if (!address) return nullptr;
    mqtt::mqtt_settings s;
    s.host = address->host;
    s.port = address->port;
    s.tls = address->tls;
    s.ca_file = options.ca_file;
    s.user = options.user;
    if (!options.password_file.empty() &&
        !read_secret_file(options.password_file, "the MQTT password file (VEXMON_MQTT_PASSWORD_FILE)", s.password,
                          reason)) {
        return nullptr;
    }
    // Someone is watching: a dead broker is noticed within seconds, and
    // looked for again soon.
    s.keep_alive = std::chrono::seconds(10);
    s.connect_timeout = options.open_limit;
    s.retry_first = std::chrono::milliseconds(1000);
    s.retry_max = std::max(options.retry_max, s.retry_first);
    std::unique_ptr<mqtt_line> l(new mqtt_line(path, *address, std::move(s), options.quiet_after));

    // The program is starting: a bounded wait, with the loop running the
    // connect's hand-back and the socket.
    const auto give_up = steady::now() + options.open_limit;
    l->client_->start();
    while (!l->broker_up_) {
        // Left noted, for the program to act on as it would anywhere.
        if (const int sig = host::pending_ending_signal(); sig != 0) {
            reason = path + ": interrupted by signal " + std::to_string(sig) + " while connecting";
            return nullptr;
        }
        if (l->client_->state() == mqtt::mqtt_state::waiting) {
            reason = path + ": " + l->client_->last_error();
            return nullptr;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - steady::now());
        if (left.count() <= 0) {
            reason = path + ": no answer from the broker within " + seconds_text(options.open_limit);
            return nullptr;
        }
        host::run_once(static_cast<int>(std::min<long long>(left.count() + 1, 50)));
    }
    return l;
}

mqtt_line::mqtt_line(std::string path, const mqtt_address& address, mqtt::mqtt_settings settings,
                     std::chrono::milliseconds quiet_after)
    : path_(std::move(path)),
      site_(address.site),
      client_id_(make_client_id()),
      follower_(quiet_after),
      quiet_after_(quiet_after) {
    const site_topics names(site_);
    raw_topic_ = names.raw();
    panel_topic_ = names.panel();
    availability_topic_ = names.availability();
    status_.path = path_;
    settings.client_id = client_id_;
    settings.will.reset();

    mqtt::mqtt_events events;
    events.on_state = [this](mqtt::mqtt_state s, const std::string& reason) { on_state(s, reason); };
    events.on_message = [this](const std::string& topic, const std::string& payload, bool retained) {
        on_message(topic, payload, retained);
    };
    client_ = std::make_unique<mqtt::mqtt_client>(std::move(settings), hooks_.hooks(), std::move(events));
    hooks_.drive(*client_);
    // In this order at every connect: chunks published while the panel is
    // on its way are held, not missed.
    client_->subscribe(raw_topic_, 0);
    client_->subscribe(panel_topic_, 1);
    client_->subscribe(availability_topic_, 1);
}

mqtt_line::~mqtt_line() {
    for (host::timer_id* t : {&nobody_timer_, &check_timer_, &quiet_timer_}) {
        if (*t != 0) host::cancel_timer(*t);
        *t = 0;
    }
    client_->stop(std::chrono::milliseconds(500));
}

void mqtt_line::on_state(mqtt::mqtt_state s, const std::string& reason) {
    if (nobody_timer_ != 0) host::cancel_timer(nobody_timer_);
    nobody_timer_ = 0;
    if (s == mqtt::mqtt_state::connected) {
        broker_up_ = true;
        broker_failure_.clear();
        // The subscriptions just made are the broker's word, as a check is.
        follower_.checking(steady::now());
        heard_from_site_ = false;
        nobody_said_ = false;
        nobody_timer_ = host::add_timer(steady::now() + nobody_wait, [this] {
            nobody_timer_ = 0;
            nobody_said_ = !heard_from_site_;
            follow_health();
        });
    } else {
        // Whatever went by meanwhile, the panel makes good.
        if (broker_up_) follower_.restart();
        broker_up_ = false;
        if (!reason.empty()) broker_failure_ = reason;
    }
    follow_health();
}

void mqtt_line::on_message(const std::string& topic, const std::string& payload, bool retained) {
    const auto now = steady::now();
    if (topic == raw_topic_) {
        heard_from_site_ = true;
        follower_.on_chunk(payload, now);
    } else if (topic == panel_topic_) {
        heard_from_site_ = true;
        follower_.on_panel(payload, retained, now);
    } else if (topic == availability_topic_) {
        heard_from_site_ = true;
        const bool offline = payload == "offline";
        // A live "offline" may be anyone's, and would drop the run followed:
        // it waits for the broker's word. A false "online" costs nothing the
        // broker's word does not mend.
        if (retained || !offline) {
            if (offline && !bridge_offline_) follower_.restart();
            bridge_offline_ = offline;
            bridge_online_ = payload == "online";
        }
        if (!retained) follower_.want_check();
    }
    arrange_check();
    arrange_quiet_watch();
    follow_health();
    if (follower_.ready() > 0) host::note_activity();
}

// Asks the broker what it retains for the site, when the follower wants it
// and its pace allows: subscribing again is answered with the retained
// messages, flagged so.
void mqtt_line::arrange_check() {
    const std::optional<steady::time_point> due = follower_.check_due();
    if (!due || check_timer_ != 0 || !broker_up_) return;
    const auto now = steady::now();
    if (*due > now) {
        check_timer_ = host::add_timer(*due, [this] {
            check_timer_ = 0;
            arrange_check();
        });
        return;
    }
    follower_.checking(now);
    client_->subscribe(panel_topic_, 1);
    client_->subscribe(availability_topic_, 1);
}

// One timer, at the run's silence time after its last message, and only
// while the bridge says it is online: a quiet display stays asleep.
void mqtt_line::arrange_quiet_watch() {
    if (quiet_timer_ != 0 || !follower_.following() || !bridge_online_) return;
    quiet_timer_ = host::add_timer(follower_.last_heard() + quiet_after_, [this] {
        quiet_timer_ = 0;
        follow_health();
        // Again only when the run spoke since: its next silence is ahead.
        if (steady::now() - follower_.last_heard() < quiet_after_) arrange_quiet_watch();
    });
}

std::string mqtt_line::note() const {
    if (nobody_said_ && !heard_from_site_) return "no bridge publishes site " + site_;
    if (bridge_online_ && follower_.following() && steady::now() - follower_.last_heard() >= quiet_after_)
        return "bridge online, sends nothing";
    return {};
}

void mqtt_line::follow_health() {
    bool changed = false;
    if (broker_up_ && !bridge_offline_) {
        if (status_.state != link_state::connected) {
            status_.state = link_state::connected;
            status_.last_failure.clear();
            changed = true;
        }
        std::string n = note();
        if (n != status_.note) {
            status_.note = std::move(n);
            changed = true;
        }
    } else {
        // Short: the path before it names the site, and 80 columns end soon.
        const std::string why = broker_up_ ? std::string("bridge offline")
                                : broker_failure_.empty() ? std::string("not connected to the broker")
                                                          : broker_failure_;
        if (status_.state == link_state::connected) {
            status_.lost_since = std::chrono::system_clock::now();
            changed = true;
        }
        if (!status_.note.empty()) {
            status_.note.clear();
            changed = true;
        }
        if (status_.state != link_state::retrying || status_.last_failure != why) {
            status_.state = link_state::retrying;
            status_.last_failure = why;
            changed = true;
        }
    }
    if (status_.lost_bytes != follower_.lost_bytes()) {
        status_.lost_bytes = follower_.lost_bytes();
        changed = true;
    }
    if (changed) ++status_.generation;
}

bool mqtt_line::take_byte(received_byte& out) {
    std::uint8_t b = 0;
    if (!follower_.take(b)) return false;
    out = received_byte{};
    out.value = b;
    note_received(status_, out, std::chrono::system_clock::now());
    return true;
}

}  // namespace line
