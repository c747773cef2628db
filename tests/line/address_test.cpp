/*
 * Checks how the text that names a line is read, from a bare host and port up to whether a program
 * may open the path at all. Each test walks a table and compares the parsed parts, or the kind of
 * refusal, with the row. The default ports that the scheme test checks are the ones
 * parse_host_port fills in when it is given the same rule. No device or broker is needed, as the
 * one call to open_line is expected to be refused.
 */
#include "line/address.h"

#include <gtest/gtest.h>

#include <string>

#include "line/open_line.h"
#include "line/site_topics.h"

namespace {

using line::address_fault;

TEST(address, takes_host_and_port_and_names_what_is_wrong) {
    const line::port_rule required{};
    const line::port_rule mqtt = line::port_rule_of(line::scheme::mqtt);
    const line::port_rule any_port{std::nullopt, 0};
    // An IPv6 address without brackets is refused rather than guessed at: ::1:4001 could be an
    // address alone or one with a port. A colon with nothing after it is a bad port even where the
    // rule has a default, so h: does not become h:1883. Leading zeros are harmless: 00080 is 80.
    struct {
        const char* text;
        line::port_rule rule;
        const char* host;  // nullptr: refused with fault
        int port;
        address_fault fault;
    } cases[] = {
        {"127.0.0.1:4001", required, "127.0.0.1", 4001, {}},
        {"broker.lan", mqtt, "broker.lan", 1883, {}},
        {"broker.lan:1884", mqtt, "broker.lan", 1884, {}},
        {"[::1]", mqtt, "::1", 1883, {}},
        {"[fe80::1%eth0]:9001", required, "fe80::1%eth0", 9001, {}},
        {"0.0.0.0:0", any_port, "0.0.0.0", 0, {}},
        {"h:65535", required, "h", 65535, {}},
        {"h:00080", required, "h", 80, {}},
        {"127.0.0.1", required, nullptr, 0, address_fault::no_port},
        {"[::1]", required, nullptr, 0, address_fault::no_port},
        {":4001", required, nullptr, 0, address_fault::no_host},
        {"", mqtt, nullptr, 0, address_fault::no_host},
        {"[]:4001", required, nullptr, 0, address_fault::no_host},
        {"::1:4001", required, nullptr, 0, address_fault::bare_ipv6},
        {"::1", mqtt, nullptr, 0, address_fault::bare_ipv6},
        {"[::1:4001", required, nullptr, 0, address_fault::unclosed_bracket},
        {"[::1]4001", required, nullptr, 0, address_fault::after_bracket},
        {"broker lan", mqtt, nullptr, 0, address_fault::bad_host},
        {"broker/x", mqtt, nullptr, 0, address_fault::bad_host},
        {"h:", required, nullptr, 0, address_fault::bad_port},
        {"h:", mqtt, nullptr, 0, address_fault::bad_port},
        {"h:0", required, nullptr, 0, address_fault::bad_port},
        {"h:65536", any_port, nullptr, 0, address_fault::bad_port},
        {"h:-1", required, nullptr, 0, address_fault::bad_port},
        {"h:+80", required, nullptr, 0, address_fault::bad_port},
        {"h:40x1", required, nullptr, 0, address_fault::bad_port},
        {"h:123456", required, nullptr, 0, address_fault::bad_port},
    };
    for (const auto& c : cases) {
        const line::address_parse p = line::parse_host_port(c.text, c.rule);
        if (c.host == nullptr) {
            EXPECT_FALSE(p.address) << c.text;
            EXPECT_EQ(p.fault, c.fault) << c.text;
            continue;
        }
        ASSERT_TRUE(p.address) << c.text << ": fault " << static_cast<int>(p.fault);
        EXPECT_EQ(p.address->host, c.host) << c.text;
        EXPECT_EQ(p.address->port, c.port) << c.text;
    }
    // The caller quotes the port as written.
    EXPECT_EQ(line::parse_host_port("h:70000", required).port_text, "70000");
}

// Schemes are matched exactly: TCP: in capitals and mqtt:/ with one slash are not known. The rest
// is returned uncut, so h/s still holds its site.
TEST(address, schemes_and_their_default_ports) {
    struct {
        const char* text;
        bool known;
        line::scheme kind;
        const char* rest;
        int fallback;  // -1: a port must be given
    } cases[] = {
        {"tcp:h:1", true, line::scheme::tcp, "h:1", -1},
        {"rfc2217:h:1", true, line::scheme::rfc2217, "h:1", -1},
        {"mqtt://h/s", true, line::scheme::mqtt, "h/s", 1883},
        {"mqtts://h/s", true, line::scheme::mqtts, "h/s", 8883},
        {"/dev/ttyUSB0", false, {}, "", 0},
        {"mqtt:/h", false, {}, "", 0},
        {"TCP:h:1", false, {}, "", 0},
    };
    for (const auto& c : cases) {
        const auto s = line::split_scheme(c.text);
        ASSERT_EQ(s.has_value(), c.known) << c.text;
        // The ASSERT above has matched presence to the row, so an empty s is expected here and the
        // row's other columns go unused.
        if (!s) continue;
        EXPECT_EQ(s->kind, c.kind) << c.text;
        EXPECT_EQ(s->rest, c.rest) << c.text;
        const auto rule = line::port_rule_of(s->kind);
        EXPECT_EQ(rule.fallback ? *rule.fallback : -1, c.fallback) << c.text;
    }
}

TEST(site_topics, one_rule_for_site_names_and_the_shared_topics) {
    for (const char* good : {"hilltop", "hill-top_2", "A", "x123456789012345678901234567890123456789012345678901234567890123"})
        EXPECT_TRUE(line::valid_site(good)) << good;
    // The longest good name has 64 characters and the last bad one 65, which fixes the limit. A
    // slash would add a topic level, and + and # are MQTT wildcards.
    for (const char* bad : {"", "a/b", "+", "#", "hill top", "h.t", "x1234567890123456789012345678901234567890123456789012345678901234"})
        EXPECT_FALSE(line::valid_site(bad)) << bad;
    const line::site_topics t("hilltop");
    EXPECT_EQ(t.prefix, "vexmon/hilltop");
    EXPECT_EQ(t.raw(), "vexmon/hilltop/raw");
    EXPECT_EQ(t.panel(), "vexmon/hilltop/panel");
    EXPECT_EQ(t.availability(), "vexmon/hilltop/availability");
}

// A program that reads the controller itself refuses a broker's site before
// it would retry opening it; a malformed network path is refused the same way.
TEST(open_line, refuses_what_the_program_cannot_open) {
    line::open_options bridge;
    bridge.broker = false;
    // The last row is wrong twice, as it also lacks a site. The bridge must still hear that only a
    // display follows a broker, so that check comes first.
    struct {
        const char* path;
        bool ok_for_display, ok_for_bridge;
        const char* says;  // the bridge's refusal
    } cases[] = {
        {"/dev/ttyUSB0", true, true, ""},
        {"tcp:127.0.0.1:4001", true, true, ""},
        {"mqtt://broker.lan/hilltop", true, false, "only a display follows"},
        {"tcp:127.0.0.1", false, false, "names no port"},
        {"mqtt://broker.lan", false, false, "only a display follows"},
    };
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_EQ(line::line_path_ok(c.path, reason), c.ok_for_display) << c.path << ": " << reason;
        // Cleared so that the display's refusal cannot pass for the bridge's in the search below.
        reason.clear();
        EXPECT_EQ(line::line_path_ok(c.path, reason, bridge), c.ok_for_bridge) << c.path;
        if (!c.ok_for_bridge) {
            EXPECT_NE(reason.find(c.says), std::string::npos) << c.path << ": " << reason;
        }
    }
    std::string reason;
    // The reason is checked as well, since nullptr alone would not tell this refusal from another
    // failure.
    EXPECT_EQ(line::open_line("mqtt://127.0.0.1:1/hilltop", reason, bridge), nullptr);
    EXPECT_NE(reason.find("only a display follows"), std::string::npos) << reason;
}

}  // namespace
