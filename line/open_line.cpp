/*
 * Sorts a path by its scheme and hands it to the matching opener: host device, network port or
 * broker line. open_line and line_path_ok share this sorting and the broker refusal, so the check
 * and the open agree on what kind a path is. Keep their switches in step when a kind is added.
 */
#include "line/open_line.h"

#include "line/address.h"
#include "line/host_serial.h"
#include "line/net_serial.h"

namespace line {
namespace {

enum class line_kind : std::uint8_t { device, network, broker };

line_kind kind_of(const std::string& path) {
    const auto s = split_scheme(path);
    if (!s) return line_kind::device;
    // A scheme other than mqtt and mqtts counts as network.
    return s->kind == scheme::mqtt || s->kind == scheme::mqtts ? line_kind::broker : line_kind::network;
}

std::string no_broker(const std::string& path) {
    return path + " is a site's line through a broker, which only a display follows; name the controller's "
                  "serial device, tcp:HOST:PORT or rfc2217:HOST:PORT";
}

}  // namespace

std::unique_ptr<host_line> open_line(const std::string& path, std::string& reason, open_options options) {
    switch (kind_of(path)) {
    case line_kind::device: return open_host_device(path, reason);
    case line_kind::network: {
        net_options net;
        net.wait_at_open = options.wait_at_open;
        return open_net_serial(path, reason, std::move(net));
    }
    case line_kind::broker:
        if (!options.broker) {
            reason = no_broker(path);
            return nullptr;
        }
        // The environment is consulted only when the caller gave no options.
        return open_mqtt_line(path, reason, options.mqtt ? *options.mqtt : mqtt_line_options::from_environment());
    }
    return nullptr;
}

bool line_path_ok(const std::string& path, std::string& reason, const open_options& options) {
    switch (kind_of(path)) {
    // A device path has no form to check; a missing device shows only in open_line.
    case line_kind::device: return true;
    case line_kind::network: return parse_net_path(path, reason).has_value();
    case line_kind::broker:
        if (!options.broker) {
            reason = no_broker(path);
            return false;
        }
        return parse_mqtt_path(path, reason).has_value();
    }
    return false;
}

}  // namespace line
