// vexbridge's command line: what it refuses, with the reason on standard
// error and exit status 1, before it touches a line, a broker or a file; and
// its help and version.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/vexbridge_process.h"
#include "tests/support/free_port.h"

namespace {

using e2e::vexbridge_process;

// A loopback port held by a listening socket for as long as it lives.
class listener {
public:
    listener() {
        fd_ = e2e::bound_loopback(port_);
        if (::listen(fd_, 1) != 0) throw std::runtime_error("no loopback port to hold");
    }
    ~listener() { ::close(fd_); }
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class vexbridge_options : public ::testing::Test {
protected:
    void SetUp() override { dir = e2e::make_temp_dir(); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

TEST_F(vexbridge_options, a_command_line_it_cannot_run_exits_1_naming_the_problem) {
    std::ofstream(dir + "/raw.bin") << "[00000000000000]";
    std::ofstream(dir + "/empty.bin").flush();
    std::ofstream(dir + "/empty.rec") << "vexmon-recording 1\n# 2025-03-01T10:00:00.000000Z COM1 opened\n";
    std::ofstream(dir + "/secret") << "pw\n";
    ::chmod((dir + "/secret").c_str(), 0600);
    const std::string events = dir + "/events.log";
    const listener taken;
    const struct {
        std::vector<std::string> args;
        std::string says;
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
        // Nothing to replay is no success.
        {{"--site", "s", "--events", events, "--replay", dir + "/empty.bin"}, "holds no byte to replay"},
        {{"--site", "s", "--events", events, "--replay", dir + "/empty.rec"}, "holds no chunk to replay"},
        {{"--site", "s", "--events", events, "mqtt://broker/s"}, "only a display follows"},
        {{"--site", "s", "--mqtt", "mqtt://::1", "/dev/null"}, "IPv6 address in brackets"},
        {{"--site", "s", "--events", events, "--replay", dir + "/missing.rec"}, "cannot read the recording"},
        {{"--site", "s", "--events"}, "--events needs a value"},
        {{"--site", "s", "--publish-dtmf=yes", "/dev/null"}, "--publish-dtmf takes no value"},
        {{"--site", "s", "--discovery-prefix", "home/#", "/dev/null"}, "--discovery-prefix 'home/#'"},
        {{"--site", "s", "--discovery-prefix", "homeassistant/", "/dev/null"}, "'homeassistant/' has an empty level"},
        {{"--site", "s", "--discovery-prefix", "home//assistant", "/dev/null"}, "has an empty level"},
        {{"--site", "s", "--discovery-prefix", "/homeassistant", "/dev/null"}, "has an empty level"},
        {{"--site", "s", "--mqtt", "mqtt://bridge:hunter2@broker", "/dev/null"},
         "no user or password in the URL, where anyone can read them; give --mqtt-user NAME and the password in "
         "--mqtt-password-file FILE"},
        {{"--site", "s", "--mqtt", "mqtts://bridge@broker:8883", "/dev/null"}, "no user or password in the URL"},
        {{"--site", "s", "--mqtt", "mqtt://broker", "--mqtt-ca", dir + "/secret", "/dev/null"},
         "--mqtt-ca checks a broker's certificate: it needs an mqtts:// URL"},
        {{"--site", "s", "--mqtt", "mqtts://broker", "--mqtt-ca", dir + "/missing.pem", "--events", events,
          "/dev/null"},
         "cannot read the CA file '" + dir + "/missing.pem' (--mqtt-ca): No such file or directory"},
        {{"--site", "s", "--mqtt", "mqtts://broker", "--mqtt-ca", dir, "--events", events, "/dev/null"},
         "(--mqtt-ca) is not a regular file"},
        {{"--site", "s", "--mqtt", "mqtts://broker", "--mqtt-ca", dir + "/raw.bin", "--events", events, "/dev/null"},
         "(--mqtt-ca) holds no certificate"},
        {{"--site", "s", "--metrics", ":9853", "--events", events, "/dev/null"},
         "--metrics ':9853': give the address to listen on too: 127.0.0.1:9853"},
        // TEST-NET-3: documentation's own, on no host of ours (this machine has TEST-NET-1).
        {{"--site", "s", "--metrics", "203.0.113.77:9853", "--events", events, "/dev/null"},
         "cannot serve HTTP on 203.0.113.77:9853: 203.0.113.77 is not an address of this host"},
        {{"--site", "s", "--http", "127.0.0.1", "--events", events, "/dev/null"},
         "--http '127.0.0.1': give ADDR:PORT, e.g. 127.0.0.1:9853, or off"},
        {{"--site", "s", "--http-clients", "0", "--events", events, "/dev/null"},
         "--http-clients takes a number from 1 to 1000, not '0'"},
        {{"--site", "s", "--metrics", "127.0.0.1:" + std::to_string(taken.port()), "--events", events, "/dev/null"},
         ": the port is in use"},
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
        EXPECT_EQ(err.find("hunter2"), std::string::npos) << "the password shown: " << err;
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
