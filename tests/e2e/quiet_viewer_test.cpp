// A site gone quiet costs its viewer nothing: no wake-up but the MQTT
// keep-alive's exchange (10 s apart for a viewer), where the client's
// housekeeping once woke it every second; the bridge as well, its
// keep-alive 30 s apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/viewer_harness.h"
#include "tests/support/mosquitto_broker.h"

namespace {

using namespace viewer_test;
using mqtt::test::mosquitto_broker;

// Wake-ups: voluntary context switches summed over the process's threads.
std::uint64_t voluntary_switches(pid_t pid) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(24));
    }
    return total;
}

bool at_9600(const e2e::serial_line& l) {
    unsigned baud = 0;
    int bits = 0;
    bool parity = false, two_stop = false;
    return l.slave_settings(baud, bits, parity, two_stop) && baud == 9600;
}

TEST(quiet_site, the_viewer_and_the_bridge_wake_only_for_the_keep_alive) {
    const std::string dir = e2e::make_temp_dir();
    mosquitto_broker broker;
    e2e::serial_line controller;
    bridge_process bridge(broker.port(), controller.path(), "hilltop", dir + "/bridge.log");
    auto viewer = display::of_site(broker.port(), "hilltop");
    ASSERT_TRUE(viewer->running()) << viewer->dump();
    ASSERT_TRUE(viewer->wait_for([&] { return at_9600(controller); })) << bridge.log();
    // Every lamp off: no path's timer running, which the bridge's figures
    // would follow second by second.
    write_paced("[00000000000000]", 4000, {&controller}, {viewer.get()});
    ASSERT_TRUE(viewer->wait_for([&] { return viewer->row(16).find(". Main Hang") != std::string::npos; }))
        << viewer->dump() << bridge.log();
    // What the frame set going (the bridge's figures and line topics, the
    // refresh ticks, and once the run has been silent for the status line's
    // silence time, the viewer's one timer that says so) has run its course.
    viewer->pump(6500);

    // Less than one keep-alive period: at most one exchange (its timer, the
    // broker's answer) falls in it. Once a second would be six at least.
    const std::uint64_t viewer_before = voluntary_switches(viewer->prog().pid());
    const std::uint64_t bridge_before = voluntary_switches(bridge.pid());
    const auto until = steady::now() + 6s;
    while (steady::now() < until) viewer->pump(100);
    const std::uint64_t viewer_wakeups = voluntary_switches(viewer->prog().pid()) - viewer_before;
    const std::uint64_t bridge_wakeups = voluntary_switches(bridge.pid()) - bridge_before;
    ::testing::Test::RecordProperty("viewer_wakeups_in_6s", static_cast<int>(viewer_wakeups));
    ::testing::Test::RecordProperty("bridge_wakeups_in_6s", static_cast<int>(bridge_wakeups));
    EXPECT_LE(viewer_wakeups, 2u);
    EXPECT_LE(bridge_wakeups, 2u) << bridge.log();
    EXPECT_TRUE(viewer->prog().running());
}

}  // namespace
