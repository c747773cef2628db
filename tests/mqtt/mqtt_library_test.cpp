// libmosquitto (and the TLS library it brings) is mapped only once a client
// is made: a program whose line is a serial device never pays for it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "mqtt/library.h"
#include "mqtt/mqtt_client.h"
#include "tests/support/poll_loop.h"

namespace {

bool mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find(name) != std::string::npos;
}

TEST(MqttLibrary, IsMappedOnlyOnceAClientIsMade) {
    // Each test runs in a process of its own (ctest), so nothing loaded it yet.
    ASSERT_FALSE(mapped("libmosquitto")) << "linked at start: the program pays for it on every line";
    EXPECT_FALSE(mapped("libssl"));

    mqtt::test::poll_loop loop;
    mqtt::mqtt_settings s;
    s.host = "127.0.0.1";
    s.port = 1;  // refused at once; the attempt is not the point
    s.client_id = "library-test";
    mqtt::mqtt_client client(s, loop.hooks(), {});
    EXPECT_TRUE(mapped("libmosquitto"));
    client.start();
    EXPECT_EQ(mqtt::library_problem(), std::nullopt);
    client.stop(std::chrono::milliseconds(100));
}

}  // namespace
