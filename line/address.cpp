/*
 * Turns a written address into a scheme, a host and a port. split_scheme cuts off the prefix,
 * port_rule_of gives that scheme's port rule, and parse_host_port applies such a rule to the
 * remaining text. A failed parse returns through fault, which leaves the address unset.
 */
#include "line/address.h"

#include <array>

namespace line {
namespace {

struct scheme_entry {
    std::string_view prefix;
    scheme kind;
};
constexpr std::array<scheme_entry, 4> schemes{{
    {"tcp:", scheme::tcp},
    {"rfc2217:", scheme::rfc2217},
    {"mqtt://", scheme::mqtt},
    {"mqtts://", scheme::mqtts},
}};

address_parse fault(address_fault f, std::string_view port = {}) {
    address_parse p;
    p.fault = f;
    p.port_text = std::string(port);
    return p;
}

// The cast lets bytes above 0x7f pass; where char is signed they would otherwise compare as
// negative and be refused.
bool plain_host(std::string_view host) {
    for (char c : host)
        if (c == '/' || c == ' ' || static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return false;
    return true;
}

}  // namespace

std::optional<scheme_split> split_scheme(std::string_view text) {
    // No prefix begins another, so the table's order does not matter. The rest is a view into
    // text, which must outlive it.
    for (const auto& s : schemes)
        if (text.starts_with(s.prefix)) return scheme_split{s.kind, text.substr(s.prefix.size())};
    return std::nullopt;
}

port_rule port_rule_of(scheme s) {
    switch (s) {
    case scheme::mqtt: return {1883};
    case scheme::mqtts: return {8883};
    case scheme::tcp:
    case scheme::rfc2217: break;
    }
    return {};
}

address_parse parse_host_port(std::string_view text, port_rule rule) {
    std::string_view host;
    std::optional<std::string_view> port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return fault(address_fault::unclosed_bracket);
        // In "[::1]:80" close is 4, so three characters from index 1 give "::1".
        host = text.substr(1, close - 1);
        const std::string_view after = text.substr(close + 1);
        if (!after.empty() && after.front() != ':') return fault(address_fault::after_bracket);
        if (!after.empty()) port = after.substr(1);
    } else {
        const auto colon = text.find(':');
        if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
            return fault(address_fault::bare_ipv6);
        // Without a colon the count is npos, which takes the whole text.
        host = text.substr(0, colon);
        if (colon != std::string_view::npos) port = text.substr(colon + 1);
    }
    if (host.empty()) return fault(address_fault::no_host);
    if (!plain_host(host)) return fault(address_fault::bad_host);
    address_parse p;
    // The 0 is never returned as a missing port: no_port is reported first.
    p.address = host_port{std::string(host), rule.fallback.value_or(0)};
    if (!port) {
        if (!rule.fallback) return fault(address_fault::no_port);
        return p;
    }
    // Five digits at most keep v within 99999, so "00080" is 80 but "000080" is refused.
    const bool digits = !port->empty() && port->size() <= 5 && port->find_first_not_of("0123456789") == std::string_view::npos;
    unsigned long v = 0;
    for (char c : digits ? *port : std::string_view{}) v = v * 10 + static_cast<unsigned long>(c - '0');
    if (!digits || v < rule.lowest || v > 65535) return fault(address_fault::bad_port, *port);
    p.address->port = static_cast<std::uint16_t>(v);
    return p;
}

}  // namespace line
