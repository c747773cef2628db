// The bridge's command line, parsed in-process: what each accepted form
// sets, and the reason each refused one gives. The built program's exits and
// messages are the end-to-end test's.
#include "vexbridge/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using vexbridge::options;
using vexbridge::parse_options;

// Two tables drive parse_options in-process, one of command lines it accepts and one of those it
// refuses. An accepted row carries a check that runs on the parsed result, and a refused row
// carries a fragment that the reason must contain. Rows do not depend on each other, as each call
// starts with an empty reason.
struct accepted {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const options&)> check;
};

TEST(bridge_options, accepted_command_lines_set_what_they_say) {
    const accepted cases[] = {
        {"a device line and its site",
         {"--site", "hilltop", "/dev/ttyUSB0"},
         [](const options& o) {
             // Only the site and the line were given, so the expectations after these two pin the
             // defaults.
             EXPECT_EQ(o.site, "hilltop");
             EXPECT_EQ(o.line, "/dev/ttyUSB0");
             EXPECT_FALSE(o.mqtt);
             EXPECT_TRUE(o.discovery);
             EXPECT_TRUE(o.raw);
             EXPECT_EQ(o.skip, "1 Second");
             EXPECT_EQ(o.discovery_prefix, "homeassistant");
         }},
        {"a broker with its default port",
         {"--site", "s", "--mqtt", "mqtt://broker.example", "tcp:ctl:4001"},
         [](const options& o) {
             // ASSERT_TRUE returns from this lambda alone, so the dereferences below never meet an
             // unset broker and the loop still goes on to the next row.
             ASSERT_TRUE(o.mqtt);
             EXPECT_FALSE(o.mqtt->tls);
             EXPECT_EQ(o.mqtt->host, "broker.example");
             EXPECT_EQ(o.mqtt->port, 1883);
             EXPECT_EQ(o.line, "tcp:ctl:4001");
         }},
        {"TLS and its default port, an IPv6 broker",
         {"--site", "s", "--mqtt", "mqtts://[::1]", "/dev/ttyS0"},
         [](const options& o) {
             ASSERT_TRUE(o.mqtt);
             EXPECT_TRUE(o.mqtt->tls);
             // The brackets mark where the address ends and a port could begin; they are not part
             // of the host. The same address without them is refused in the second table.
             EXPECT_EQ(o.mqtt->host, "::1");
             EXPECT_EQ(o.mqtt->port, 8883);
         }},
        {"a port given",
         {"--site", "s", "--mqtt", "mqtt://10.0.0.5:1999", "/dev/ttyS0"},
         [](const options& o) {
             ASSERT_TRUE(o.mqtt);
             EXPECT_EQ(o.mqtt->port, 1999);
         }},
        {"the switches",
         {"--site", "s", "--no-discovery", "--no-raw", "--publish-dtmf", "--skip", "CW Tone,Voice",
          "--discovery-prefix", "ha", "--metrics", "off", "/dev/ttyS0"},
         [](const options& o) {
             EXPECT_FALSE(o.discovery);
             EXPECT_FALSE(o.raw);
             EXPECT_TRUE(o.publish_dtmf);
             // The list is kept as the text given, comma and inner space included.
             EXPECT_EQ(o.skip, "CW Tone,Voice");
             EXPECT_EQ(o.discovery_prefix, "ha");
             ASSERT_TRUE(o.metrics);
             EXPECT_EQ(*o.metrics, "off");
         }},
        {"a replay in place of a line",
         {"--site", "s", "--replay", "night.rec", "--speed", "4"},
         [](const options& o) {
             EXPECT_EQ(o.replay, "night.rec");
             EXPECT_DOUBLE_EQ(o.speed, 4);
             // A replay needs no LINE and leaves it empty. The refused rows cover giving both and
             // giving neither.
             EXPECT_TRUE(o.line.empty());
         }},
        {"help before anything else", {"--help", "--no-such-option"}, [](const options& o) { EXPECT_TRUE(o.help); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        const auto o = parse_options(c.args, reason);
        // A refused row ends the whole test here, with its reason printed, because the check on
        // the next line needs a result to dereference.
        ASSERT_TRUE(o) << reason;
        c.check(*o);
    }
}

TEST(bridge_options, refused_command_lines_say_why) {
    // Ports 0 and 65536 lie just outside what a 16-bit port can usefully hold, one on each side.
    const struct {
        std::vector<std::string> args;
        const char* reason_has;
    } cases[] = {
        {{"--site", "s"}, "LINE"},
        {{"--site", "s", "/dev/a", "/dev/b"}, "only one LINE"},
        {{"--site", "a/b", "/dev/ttyS0"}, "a/b"},
        {{"--site", "s", "--mqtt", "http://broker", "/dev/ttyS0"}, "mqtt://"},
        {{"--site", "s", "--mqtt", "mqtt://user:pw@broker", "/dev/ttyS0"}, "--mqtt-user"},
        {{"--site", "s", "--mqtt", "mqtt://broker:0", "/dev/ttyS0"}, "broker:0"},
        {{"--site", "s", "--mqtt", "mqtt://broker:65536", "/dev/ttyS0"}, "65536"},
        {{"--site", "s", "--mqtt", "mqtt://::1", "/dev/ttyS0"}, "brackets"},
        {{"--site", "s", "--discovery-prefix", "ha//x", "/dev/ttyS0"}, "empty level"},
        {{"--site", "s", "--speed", "fast", "--replay", "r.rec"}, "--speed"},
        {{"--site", "s", "--replay", "r.rec", "/dev/ttyS0"}, "give no LINE"},
        {{"--site", "s", "--mqtt-password-file", "p", "/dev/ttyS0"}, "--mqtt"},
        {{"--site", "s", "--events"}, "--events needs a value"},
        {{"--site", "s", "--no-such-option", "/dev/ttyS0"}, "--no-such-option"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        std::string reason;
        // EXPECT rather than ASSERT, so the reason is still examined when a line is wrongly
        // accepted. An empty reason fails the next check, as no fragment in the table is empty.
        EXPECT_FALSE(parse_options(c.args, reason));
        EXPECT_NE(reason.find(c.reason_has), std::string::npos) << "reason: " << reason;
        // The password never comes back in a message.
        EXPECT_EQ(reason.find("pw@"), std::string::npos) << reason;
    }
}

}  // namespace
