// A small load on the shared line: 20 subscribers of its chunks and panel and
// two viewers on vexsim's steady stream at 9600 baud for 5 s. Every viewer
// ends on the screen of a vexmon on the line itself, and no subscriber sees
// a hole in the offsets. (bench/viewer_bench runs the large one.)
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "line/shared_line.h"
#include "tests/e2e/viewer_harness.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/mqtt_subscriber.h"

namespace {

using namespace viewer_test;
using mqtt::test::mosquitto_broker;
using mqtt::test::mqtt_subscriber;

const std::string site = "loaded";

// Holes in the offsets of the chunks one subscriber got, and its chunks.
std::pair<std::size_t, std::size_t> holes_in(const std::vector<mqtt::test::received>& got) {
    std::size_t holes = 0, chunks = 0;
    std::string run;
    std::uint64_t next = 0;
    for (const auto& m : got) {
        if (m.topic != "vexmon/" + site + "/raw") continue;
        const auto c = line::parse_chunk(m.payload);
        if (!c) {
            ++holes;
            continue;
        }
        ++chunks;
        if (c->run == run && c->offset != next) ++holes;
        run = c->run;
        next = c->offset + c->bytes.size();
    }
    return {holes, chunks};
}

TEST(viewer_load, twenty_subscribers_and_two_viewers_lose_nothing_and_the_viewers_show_the_line) {
    const std::string dir = e2e::make_temp_dir();
    mosquitto_broker broker;
    e2e::serial_line controller, same;
    bridge_process bridge(broker.port(), controller.path(), site, dir + "/bridge.log");
    auto reference = display::of_line(same.path());
    std::vector<std::unique_ptr<display>> viewers;
    for (int i = 0; i < 2; ++i) viewers.push_back(display::of_site(broker.port(), site));
    ASSERT_TRUE(reference->running());
    for (auto& v : viewers) ASSERT_TRUE(v->running()) << v->dump();
    std::vector<std::unique_ptr<mqtt_subscriber>> subscribers;
    for (int i = 0; i < 20; ++i)
        subscribers.push_back(std::make_unique<mqtt_subscriber>(broker.port(), "vexmon/" + site + "/#"));
    unsigned baud = 0;
    int bits = 0;
    bool parity = false, two_stop = false;
    const auto give_up = steady::now() + 20s;
    while (!(controller.slave_settings(baud, bits, parity, two_stop) && baud == 9600) && steady::now() < give_up)
        ::usleep(10000);
    while (!(same.slave_settings(baud, bits, parity, two_stop) && baud == 9600) && steady::now() < give_up)
        reference->pump(10);

    const std::string stream = vexsim_bytes("--busy --seed 6 --count 4800");
    ASSERT_EQ(stream.size(), 4800u);
    std::vector<display*> shown = {reference.get()};
    for (auto& v : viewers) shown.push_back(v.get());
    write_paced(stream, 960, {&controller, &same}, shown);

    for (auto& v : viewers) EXPECT_TRUE(same_and_still(*v, *reference)) << differences(*v, *reference);
    ::usleep(300000);
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
        const auto [holes, chunks] = holes_in(subscribers[i]->messages());
        EXPECT_EQ(holes, 0u) << "subscriber " << i;
        EXPECT_GE(chunks, 4800u / 16 / 2) << "subscriber " << i;  // about one a frame, of 16 bytes
    }
    EXPECT_EQ(bridge.stop(), 0) << bridge.log();
}

}  // namespace
