// vexbridge's command line: what it refuses, with the reason on standard
// error and exit status 1, before it touches a line, a broker or a file; and
// its help and version.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/vexbridge_process.h"

namespace {

using e2e::vexbridge_process;

class vexbridge_options : public ::testing::Test {
protected:
    void SetUp() override { dir = e2e::make_temp_dir(); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

TEST_F(vexbridge_options, a_command_line_it_cannot_run_exits_1_naming_the_problem) {
    std::ofstream(dir + "/raw.bin") << "[00000000000000]";
    std::ofstream(dir + "/secret") << "pw\n";
    ::chmod((dir + "/secret").c_str(), 0600);
    const std::string events = dir + "/events.log";
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--site", "a.b", "/dev/null"}, "--site 'a.b'"},
        {{"--site", "two words", "/dev/null"}, "--site 'two words'"},
        {{"--site", "", "/dev/null"}, "--site ''"},
        {{"--site", "s", "--mqtt", "http://broker", "/dev/null"}, "not 'http://broker'"},
        {{"--site", "s", "--mqtt", "mqtt://", "/dev/null"}, "names no broker host"},
        {{"--site", "s", "--mqtt", "mqtt://broker:0", "/dev/null"}, "'0' in 'mqtt://broker:0' is no port"},
        {{"--site", "s", "--mqtt", "mqtt://broker:65536", "/dev/null"}, "'65536'"},
        {{"--site", "s", "--mqtt", "mqtt://[::1", "/dev/null"}, "closing ']'"},
        {{"--site", "s", "--mqtt", "/dev/null"}, "not '/dev/null'"},
        {{"--site", "s", "--replay", dir + "/raw.bin", "/dev/ttyS0"}, "give no LINE with it"},
        {{"--site", "s"}, "no LINE given"},
        {{"--site", "s", "/dev/ttyS0", "/dev/ttyS1"}, "only one LINE"},
        {{"--site", "s", "--mqtt-password", "hunter2", "--mqtt", "mqtt://broker", "/dev/null"},
         "never taken from the command line"},
        {{"--site", "s", "--frobnicate", "/dev/null"}, "unknown option '--frobnicate'"},
        {{"--site", "s", "--speed", "2", "/dev/null"}, "--speed paces a replay"},
        {{"--site", "s", "--replay", dir + "/raw.bin", "--speed", "0"}, "--speed takes a number above 0"},
        {{"--site", "s", "--mqtt-password-file", dir + "/secret", "/dev/null"}, "need --mqtt URL"},
        {{"--site", "s", "--skip", "1 Second, No Such Lamp", "--events", events, "/dev/null"}, "'No Such Lamp'"},
        {{"--site", "s", "--events", events, "tcp:nowhere", "--no-raw"}, "tcp:nowhere"},
        {{"--site", "s", "--events", events, "--replay", dir + "/raw.bin"}, "is not a recording"},
        {{"--site", "s", "--events", events, "--replay", dir + "/missing.rec"}, "cannot read the recording"},
        {{"--site", "s", "--events"}, "--events needs a value"},
        {{"--site", "s", "--publish-dtmf=yes", "/dev/null"}, "--publish-dtmf takes no value"},
        {{"--site", "s", "--discovery-prefix", "home/#", "/dev/null"}, "--discovery-prefix 'home/#'"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += " '" + a + "'";
        SCOPED_TRACE("vexbridge" + line);
        vexbridge_process p(c.args, {}, true);
        ASSERT_EQ(p.wait_exit(), 1);
        const std::string err = p.err();
        EXPECT_EQ(err.rfind("vexbridge: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line of reason: " << err;
        EXPECT_EQ(p.out(), "");
        // Refused before the event log was opened.
        EXPECT_FALSE(std::filesystem::exists(events));
    }
}

TEST_F(vexbridge_options, help_and_version_answer_on_standard_output_before_anything_else) {
    {
        vexbridge_process p({"--help"}, {}, true);
        ASSERT_EQ(p.wait_exit(), 0);
        const std::string out = p.out();
        EXPECT_EQ(out.rfind("Usage: vexbridge [options] LINE\n", 0), 0u) << out;
        for (const char* option : {"--site", "--mqtt ", "--mqtt-ca", "--mqtt-user", "--mqtt-password-file",
                                   "--discovery-prefix", "--publish-dtmf", "--skip", "--events", "--replay",
                                   "--speed", "--version"})
            EXPECT_NE(out.find(option), std::string::npos) << option;
        EXPECT_EQ(p.err(), "");
    }
    // Whatever else is wrong on the line, the question is answered first.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                                 std::vector<std::string>{"--site", "s", "--version", "--bogus"}}) {
        vexbridge_process p(args, {}, true);
        ASSERT_EQ(p.wait_exit(), 0);
        EXPECT_EQ(p.out(), "vexbridge 4.17\n");
        EXPECT_EQ(p.err(), "");
    }
}

}  // namespace
