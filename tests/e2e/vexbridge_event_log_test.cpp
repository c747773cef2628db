// vexbridge's event log when its writes fail (a full device, a file-size
// limit): the reason is on standard error at once, vexmon_event_log_up says
// 0, and the line and MQTT go on; a limit is a write error, not a SIGXFSZ.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/vexbridge_process.h"
#include "tests/support/free_port.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/mqtt_subscriber.h"
#include "tests/support/simulator.h"

namespace {

using mqtt::test::mosquitto_broker;

std::string scrape(std::uint16_t port) {
    std::string out;
    const std::string cmd = "curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port) + "/metrics";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The value of a metric without labels but the site's; -1 when absent.
double sample(const std::string& text, const std::string& name) {
    const std::regex re("\n" + name + "\\{site=\"evlog\"\\} ([0-9.]+)\n");
    std::smatch m;
    return std::regex_search(text, m, re) ? std::stod(m[1]) : -1;
}

TEST(vexbridge_event_log, a_failed_write_is_said_at_once_and_shown_in_the_metrics_while_line_and_mqtt_go_on) {
    const std::string dir = e2e::make_temp_dir();
    const struct {
        const char* name;
        std::string events;
        std::vector<std::string> launcher;
        const char* says;  // nullptr: the log works
    } cases[] = {
        {"standard output on /dev/full", "-", {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"},
         "the event log to 'standard output' stopped: No space left on device"},
        // No trap in the shell: the bridge itself must not die of SIGXFSZ.
        {"a file-size limit of 4 KiB", dir + "/limited.log", {"/bin/sh", "-c", "ulimit -f 8; exec \"$0\" \"$@\""},
         "stopped: File too large"},
        {"a file that takes it all", dir + "/fine.log", {}, nullptr},
    };
    mosquitto_broker broker;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lamps change many times a second: 4 KiB of log in well under a second.
        e2e::simulator sim({"--busy", "--seed", "5", "--rate", "5000", "--duration", "300"});
        const std::uint16_t metrics = e2e::free_port();
        e2e::vexbridge_process bridge({"--site", "evlog", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port()),
                                       "--metrics", "127.0.0.1:" + std::to_string(metrics), "--events", c.events,
                                       sim.path()},
                                      {}, true, c.launcher);
        ASSERT_TRUE(bridge.wait_err("connected to the MQTT broker")) << bridge.err();
        if (c.says != nullptr) {
            ASSERT_TRUE(bridge.wait_err(c.says)) << bridge.err();
            EXPECT_NE(bridge.err().find("going on without the event log"), std::string::npos) << bridge.err();
        }
        // Bytes keep coming after the failure, and lamp changes keep reaching the broker.
        const std::string received = "vexmon_line_received_bytes_total";
        std::string text;
        ASSERT_TRUE(e2e::eventually([&] { return sample(text = scrape(metrics), received) > 0; })) << text;
        const double bytes = sample(text, received);
        EXPECT_EQ(sample(text, "vexmon_event_log_up"), c.says != nullptr ? 0 : 1) << text;
        mqtt::test::mqtt_subscriber live(broker.port(), "vexmon/evlog/lamp/#");
        EXPECT_TRUE(live.wait_for([](const mqtt::test::received& r) { return !r.retained; }, std::chrono::seconds(30)));
        ASSERT_TRUE(e2e::eventually([&] { return sample(scrape(metrics), received) > bytes; }));
        ASSERT_TRUE(bridge.running()) << bridge.err();
        bridge.signal(SIGTERM);
        EXPECT_EQ(bridge.wait_exit(), 0) << bridge.err();
        const std::string err = bridge.err();
        if (c.says != nullptr) {
            EXPECT_EQ(err.find(c.says), err.rfind(c.says)) << "said once: " << err;
        } else {
            EXPECT_EQ(err.find("stopped"), std::string::npos) << err;
            EXPECT_NE(e2e::slurp(c.events).find("\"stop\":0"), std::string::npos);
        }
        if (std::string(c.name).find("limit") != std::string::npos) {
            EXPECT_EQ(std::filesystem::file_size(c.events), 8u * 512);
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
