/*
 * Turns the command line into an options value, or into a sentence for the user that says what is
 * wrong with it. parse_options() goes through the arguments once, with valued() storing the plain
 * text options and parse_mqtt_url() taking the broker's URL apart. Checks that involve several
 * options wait until the loop is over, so the order on the command line does not matter to them.
 * Failure is an empty optional with reason set, and nothing is printed here.
 */
#include "vexbridge/options.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include "line/address.h"
#include "line/site_topics.h"

namespace vexbridge {
namespace {

// The options that take a value, and where it goes.
using setter = void (*)(options&, const std::string&);
// Values are stored unchecked; what needs checking is checked after the loop in parse_options().
// An option given twice keeps its last value. --http and --metrics fill the same field, and
// http_option keeps which of the two was used last.
const std::map<std::string, setter>& valued() {
    static const std::map<std::string, setter> m = {
        {"--site", [](options& o, const std::string& v) { o.site = v; }},
        {"--mqtt-ca", [](options& o, const std::string& v) { o.mqtt_ca = v; }},
        {"--mqtt-user", [](options& o, const std::string& v) { o.mqtt_user = v; }},
        {"--mqtt-password-file", [](options& o, const std::string& v) { o.mqtt_password_file = v; }},
        {"--mqtt-client-id", [](options& o, const std::string& v) { o.mqtt_client_id = v; }},
        {"--discovery-prefix", [](options& o, const std::string& v) { o.discovery_prefix = v; }},
        {"--skip", [](options& o, const std::string& v) { o.skip = v; }},
        {"--events", [](options& o, const std::string& v) { o.events = v; }},
        {"--replay", [](options& o, const std::string& v) { o.replay = v; }},
        {"--http", [](options& o, const std::string& v) { o.metrics = v, o.http_option = "--http"; }},
        {"--metrics", [](options& o, const std::string& v) { o.metrics = v, o.http_option = "--metrics"; }},
    };
    return m;
}

// '+' and '#' are MQTT's wildcards and may not stand in a topic that is published to. '/' passes,
// as a prefix may have several levels. The cast keeps UTF-8 bytes from 0x80 up, negative where
// char is signed, from counting as control characters.
bool valid_topic_part(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c == '+' || c == '#' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

}  // namespace

bool valid_site(const std::string& site) { return line::valid_site(site); }

// Gives relay for a host called relay.example.org, and a name without a dot as it is. When the
// name cannot be read or makes no valid site, the result is empty, and parse_options() then asks
// for --site.
std::string default_site() {
    // Zeroed and one byte longer than gethostname() is told, so the name ends in a null even if it
    // was cut short.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    std::string site(name);
    site = site.substr(0, site.find('.'));
    return valid_site(site) ? site : "";
}

std::optional<mqtt_target> parse_mqtt_url(const std::string& url, std::string& reason) {
    const auto scheme = line::split_scheme(url);
    if (!scheme || (scheme->kind != line::scheme::mqtt && scheme->kind != line::scheme::mqtts)) {
        reason = "--mqtt takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not '" + url + "'";
        return std::nullopt;
    }
    const std::string_view rest = scheme->rest;
    // Not echoed: the URL may hold the password itself.
    if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) {
        reason = "--mqtt: no user or password in the URL, where anyone can read them; give --mqtt-user NAME and "
                 "the password in --mqtt-password-file FILE (or VEXBRIDGE_MQTT_PASSWORD)";
        return std::nullopt;
    }
    // The scheme decides the rule for the port, so mqtt and mqtts can differ in what applies when
    // the URL names none.
    const line::address_parse p = line::parse_host_port(rest, line::port_rule_of(scheme->kind));
    if (!p.address) {
        switch (p.fault) {
        case line::address_fault::unclosed_bracket:
            reason = "--mqtt: the address in '" + url + "' lacks its closing ']'";
            break;
        case line::address_fault::after_bracket:
            reason = "--mqtt: nothing but :PORT may follow ']' in '" + url + "'";
            break;
        case line::address_fault::bare_ipv6:
            reason = "--mqtt: write an IPv6 address in brackets, as in mqtt://[::1]:1883, not '" + url + "'";
            break;
        case line::address_fault::no_host:
        case line::address_fault::bad_host: reason = "--mqtt: '" + url + "' names no broker host"; break;
        case line::address_fault::no_port:
        case line::address_fault::bad_port:
            reason = "--mqtt: '" + p.port_text + "' in '" + url + "' is no port number (1 to 65535)";
            break;
        }
        return std::nullopt;
    }
    // The scheme alone decides on TLS; the port has no say in it.
    return mqtt_target{scheme->kind == line::scheme::mqtts, p.address->host, p.address->port};
}

// The loop only collects and checks single values; everything that depends on two options, or on a
// default, comes after it. A --help or --version returns at once, so what follows it is not looked
// at, though a mistake before it is still reported.
std::optional<options> parse_options(const std::vector<std::string>& args, std::string& reason) {
    options o;
    bool site_given = false;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        std::optional<std::string> inline_value;
        if (a.rfind("--", 0) == 0) {
            // Splits at the first '=' only, so --skip=a=b gives the value a=b. Arguments that do
            // not start with "--" stay whole, which leaves a LINE with an '=' in it intact.
            if (const auto eq = a.find('='); eq != std::string::npos) {
                inline_value = a.substr(eq + 1);
                a = a.substr(0, eq);
            }
        }
        // Takes the part after '=' or else the next argument, and steps i over it so that the loop
        // does not read it again. The next argument is taken whatever it looks like, even with
        // leading dashes. An inline value may be empty: --skip= counts as given.
        auto value = [&](std::string& out) {
            if (inline_value) {
                out = *inline_value;
                return true;
            }
            if (i + 1 >= args.size()) {
                reason = a + " needs a value; see vexbridge --help";
                return false;
            }
            out = args[++i];
            return true;
        };
        if (a == "-h" || a == "--help") {
            o.help = true;
            return o;
        }
        if (a == "--version") {
            o.version = true;
            return o;
        }
        if (a == "--no-discovery" || a == "--publish-dtmf" || a == "--no-raw") {
            if (inline_value) {
                // An inline value is refused and not ignored, since --no-raw=false would otherwise
                // do the opposite of what it says.
                reason = a + " takes no value";
                return std::nullopt;
            }
            if (a == "--no-discovery") o.discovery = false;
            if (a == "--publish-dtmf") o.publish_dtmf = true;
            if (a == "--no-raw") o.raw = false;
            continue;
        }
        // Has its own message instead of falling through to the unknown options below, which
        // repeat the whole argument and with it the password in --mqtt-password=....
        if (a == "--mqtt-password") {
            reason = "the MQTT password is never taken from the command line, where anyone can read it; "
                     "use --mqtt-password-file FILE or VEXBRIDGE_MQTT_PASSWORD";
            return std::nullopt;
        }
        if (a == "--mqtt" || a == "--speed" || a == "--http-clients") {
            std::string v;
            if (!value(v)) return std::nullopt;
            if (a == "--http-clients") {
                // strtol() alone would let through leading blanks, a sign and trailing letters, so
                // the digits are checked first. Four of them cannot overflow a long, and whatever
                // fails becomes 0, which the range check refuses.
                const bool digits = !v.empty() && v.size() <= 4 && v.find_first_not_of("0123456789") == std::string::npos;
                const long n = digits ? std::strtol(v.c_str(), nullptr, 10) : 0;
                if (n < 1 || n > 1000) {
                    reason = "--http-clients takes a number from 1 to 1000, not '" + v + "'";
                    return std::nullopt;
                }
                o.http_clients = static_cast<unsigned>(n);
            } else if (a == "--mqtt") {
                o.mqtt = parse_mqtt_url(v, reason);
                if (!o.mqtt) return std::nullopt;
            } else {
                char* end = nullptr;
                // strtod() sets errno on a range error but does not clear it on success, so an
                // older value would count as a failure.
                errno = 0;
                o.speed = std::strtod(v.c_str(), &end);
                // Each part catches something else: *end a rest such as the x in 2x, errno a range
                // error, and !(speed > 0) also NaN, which speed <= 0 would let pass. Infinity
                // falls to the upper bound.
                if (v.empty() || *end != '\0' || errno != 0 || !(o.speed > 0) || o.speed > 1e6) {
                    reason = "--speed takes a number above 0, not '" + v + "'";
                    return std::nullopt;
                }
            }
            continue;
        }
        if (auto it = valued().find(a); it != valued().end()) {
            std::string v;
            if (!value(v)) return std::nullopt;
            it->second(o, v);
            // Remembered apart from the value, so that an empty --site= is reported as a bad site
            // and not replaced by the host name.
            if (a == "--site") site_given = true;
            continue;
        }
        // A lone "-" is not an option and goes on to the positional arguments. The message shows
        // args[i], the argument as typed, because a has lost its "=value" by now.
        if (a.size() > 1 && a.front() == '-') {
            reason = "unknown option '" + args[i] + "'; see vexbridge --help";
            return std::nullopt;
        }
        positional.push_back(a);
    }
    // An empty --replay= counts as not given, so a LINE is then required.
    if (!o.replay.empty()) {
        if (!positional.empty()) {
            reason = "--replay reads a recording instead of a line: give no LINE with it";
            return std::nullopt;
        }
    } else {
        if (positional.size() != 1) {
            reason = positional.empty() ? "no LINE given: name the controller's serial device, tcp:HOST:PORT or "
                                          "rfc2217:HOST:PORT; see vexbridge --help"
                                        : "only one LINE may be given";
            return std::nullopt;
        }
        // The loop accepts only speeds above 0, so a positive one here means that --speed was
        // given.
        if (o.speed > 0) {
            reason = "--speed paces a replay: give it with --replay";
            return std::nullopt;
        }
        o.line = positional.front();
    }
    // The host name is looked up only when no --site was given. It passes the same check as a
    // given one, and just the message differs.
    if (!site_given) o.site = default_site();
    if (!valid_site(o.site)) {
        reason = site_given ? "--site '" + o.site + "': a site name has only letters, digits, '-' and '_'"
                            : "the host name makes no site name; give one with --site NAME";
        return std::nullopt;
    }
    // Has to come before the check for empty levels, which calls front() and back() and so needs a
    // prefix with at least one character.
    if (!valid_topic_part(o.discovery_prefix)) {
        reason = "--discovery-prefix '" + o.discovery_prefix + "' is no topic (no '+', '#' or control characters)";
        return std::nullopt;
    }
    // An empty level makes topics Home Assistant never subscribes to ("homeassistant//sensor/...").
    if (const auto& p = o.discovery_prefix;
        p.front() == '/' || p.back() == '/' || p.find("//") != std::string::npos) {
        reason = "--discovery-prefix '" + p + "' has an empty level: no leading, trailing or doubled '/' "
                 "(Home Assistant's default is homeassistant)";
        return std::nullopt;
    }
    // Built only now, when the site is final and valid.
    if (o.mqtt_client_id.empty()) o.mqtt_client_id = "vexbridge-" + o.site;
    // Refused and not ignored, as someone who gives these expects a broker connection that would
    // never be made.
    if (!o.mqtt && (!o.mqtt_ca.empty() || !o.mqtt_user.empty() || !o.mqtt_password_file.empty())) {
        reason = "--mqtt-ca, --mqtt-user and --mqtt-password-file need --mqtt URL";
        return std::nullopt;
    }
    if (o.mqtt && !o.mqtt->tls && !o.mqtt_ca.empty()) {
        reason = "--mqtt-ca checks a broker's certificate: it needs an mqtts:// URL";
        return std::nullopt;
    }
    return o;
}

// The defaults in the text are written out by hand, so a changed default or a new option needs a
// change here as well.
std::string usage() {
    return R"(Usage: vexbridge [options] LINE
       vexbridge [options] --replay FILE

Reads the controller's status stream from LINE (a serial device such as
/dev/ttyUSB0, tcp:HOST:PORT or rfc2217:HOST:PORT) and publishes it.

  --site NAME               the site in topics, client id and labels
                            (default: the host name up to its first dot)
  --mqtt URL                mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS)
  --mqtt-ca FILE            CA certificates for mqtts (default: the system's)
  --mqtt-user NAME          user name at the broker
  --mqtt-password-file FILE the password, in a file only its owner can read
                            (or the environment variable VEXBRIDGE_MQTT_PASSWORD)
  --mqtt-client-id ID       default vexbridge-SITE
  --discovery-prefix P      Home Assistant discovery prefix (default homeassistant)
  --no-discovery            publish no Home Assistant discovery
  --publish-dtmf            publish DTMF digits (they may carry access codes)
  --no-raw                  do not publish the line's bytes for remote viewers
  --skip LAMPS              lamps left out of events and MQTT, comma-separated
                            (default "1 Second")
  --events FILE             append the event log to FILE ("-": standard output)
  --http ADDR:PORT          serve the live page at /, /state and /events, and
                            Prometheus metrics at /metrics (default 127.0.0.1:9853;
                            "off" for none; off with --replay unless given);
                            --metrics is its old name
  --http-clients N          live pages served at once (default 32)
  --replay FILE             read a recording (or a raw capture, taken as at
                            9600 baud) instead of LINE, then end
  --speed N                 replay N times as fast as recorded (default: at once)
  -h, --help                this text
  --version                 the version
)";
}

}  // namespace vexbridge
