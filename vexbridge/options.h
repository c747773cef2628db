// vexbridge's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexbridge {

struct mqtt_target {
    bool tls = false;
    std::string host;
    std::uint16_t port = 1883;
};

struct options {
    std::string line;         // LINE: a device path, tcp:HOST:PORT or rfc2217:HOST:PORT
    std::string replay;       // --replay FILE instead of a line
    double speed = 0;         // --speed N; 0: as fast as it can be read
    std::string site;         // --site, default the host name up to its first dot
    std::optional<mqtt_target> mqtt;
    std::string mqtt_ca;
    std::string mqtt_user;
    std::string mqtt_password_file;
    std::string mqtt_client_id;  // default vexbridge-SITE
    std::string discovery_prefix = "homeassistant";
    bool discovery = true;
    bool publish_dtmf = false;
    bool raw = true;  // the line itself, for viewers
    std::string skip = "1 Second";
    std::string events;  // --events FILE, "-" standard output
    // --http (or its old name --metrics) ADDR:PORT; "off" leaves it off. Unset: on by default for a
    // line, off for a replay.
    std::optional<std::string> metrics;
    std::string http_option = "--http";  // as the user named it, for messages
    unsigned http_clients = 32;           // --http-clients: /events streams at once
    bool help = false;
    bool version = false;
};

// The default port of the metrics endpoint.
inline constexpr std::uint16_t metrics_port = 9853;

// nullopt with the reason (what is wrong and what to do) for a command line
// that cannot be run; help and version are answered before anything else.
std::optional<options> parse_options(const std::vector<std::string>& args, std::string& reason);

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; IPv6 in brackets.
std::optional<mqtt_target> parse_mqtt_url(const std::string& url, std::string& reason);

// Letters, digits, '-' and '_' only.
bool valid_site(const std::string& site);
// The host name up to its first dot, as a site name would take it; empty
// when the host name makes no valid one.
std::string default_site();

std::string usage();

}  // namespace vexbridge
