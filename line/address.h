// Addresses as users write them: a scheme, then HOST[:PORT] with an IPv6
// address in brackets. Each caller words what is wrong for its own option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace line {

enum class scheme : std::uint8_t { tcp, rfc2217, mqtt, mqtts };

struct scheme_split {
    scheme kind;
    std::string_view rest;  // what follows "tcp:", "mqtt://" and so on
};
// nullopt when text starts with none of the schemes.
std::optional<scheme_split> split_scheme(std::string_view text);

struct port_rule {
    std::optional<std::uint16_t> fallback;  // nullopt: a port must be given
    std::uint16_t lowest = 1;               // 0 where the system chooses one
};
// A broker's port has a default (TLS or not); a network COM port has none.
port_rule port_rule_of(scheme s);

enum class address_fault : std::uint8_t {
    unclosed_bracket,  // "[::1"
    after_bracket,     // "[::1]x": only :PORT may follow ']'
    bare_ipv6,         // more than one ':' outside brackets
    no_host,
    bad_host,  // white space, '/' or a control character in it
    no_port,   // none given, and the rule has no fallback
    bad_port,  // not a number in the rule's range
};

struct host_port {
    std::string host;  // an IPv6 address without its brackets
    std::uint16_t port = 0;
};

struct address_parse {
    std::optional<host_port> address;
    address_fault fault = address_fault::no_host;  // when address is nullopt
    std::string port_text;                         // the port as written, for bad_port
};

// HOST, HOST:PORT, [IPv6] or [IPv6]:PORT, the whole of text.
address_parse parse_host_port(std::string_view text, port_rule rule);

}  // namespace line
