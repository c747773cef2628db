// vexmon elsewhere, reading a site through a real mosquitto: vexbridge holds
// the line and shares it; the viewer's screen is compared with that of a
// vexmon on a line that carried the same bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>

#include "line/shared_line.h"
#include "tests/e2e/viewer_harness.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/mqtt_subscriber.h"

namespace {

using namespace viewer_test;
using mqtt::test::broker_config;
using mqtt::test::mosquitto_broker;

const std::string site = "hilltop";

// The rate is set by the program that opened the line's other end, so 9600 here means that program
// has configured the line. A failed query counts as not yet.
bool at_9600(const e2e::serial_line& l) {
    unsigned baud = 0;
    int bits = 0;
    bool parity = false, two_stop = false;
    return l.slave_settings(baud, bits, parity, two_stop) && baud == 9600;
}

// Checks the condition before the clock, so one that already holds succeeds whatever the limit. It
// pumps no display: a condition on a screen needs display::wait_for, or the screen never changes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto give_up = steady::now() + limit;
    while (!done()) {
        if (steady::now() > give_up) return false;
        ::usleep(20000);
    }
    return true;
}

// A site: a broker, the controller's line held by vexbridge, and a second
// line carrying the same bytes to a vexmon of reference.
struct site_rig {
    // The bridge's arguments use dir, the broker's port and the controller's path, so those
    // members must be declared before it. Failures are recorded with EXPECT, since gtest's ASSERT
    // macros cannot return from a constructor.
    site_rig() : dir(e2e::make_temp_dir()), bridge(broker.port(), controller.path(), site, dir + "/bridge.log") {
        EXPECT_TRUE(wait_until([&] { return at_9600(controller); })) << bridge.log();
        reference = display::of_line(same.path());
        EXPECT_TRUE(reference->running()) << reference->dump();
        // Waits through the display itself, so its terminal goes on being read while it sets up
        // its line.
        EXPECT_TRUE(reference->wait_for([&] { return at_9600(same); }));
    }
    // Takes the list by value so that the reference can be added and pumped along with the
    // viewers. Returns once both lines have taken the bytes, which may be before they are drawn,
    // so callers wait on the screen afterwards.
    void send(const std::string& bytes, std::vector<display*> viewers, double per_second = 4000) {
        viewers.push_back(reference.get());
        write_paced(bytes, per_second, {&controller, &same}, viewers);
    }
    // Destroyed in reverse order: the reference ends first, then the bridge is stopped while its
    // line and the broker still exist.
    std::string dir;
    mosquitto_broker broker;
    e2e::serial_line controller, same;
    bridge_process bridge;
    std::unique_ptr<display> reference;
};

// A stream with both framing messages, '?' digits and a ticker run full.
std::string with_both_messages() {
    // The 70 frames run {10}, {11} up to {1G}, then start over, and outnumber the 60 ticker
    // columns the tests read. G is no hexadecimal digit. In the tail, an X stands where ']' is due
    // after 14 digits and an x where '}' is due; the last frame is left unfinished.
    std::string s = vexsim_bytes("--errors --seed 9 --count 6000");
    for (int i = 0; i < 70; ++i) s += std::string("{1") + "0123456789ABCDEFG"[i % 17] + "}";
    return s + "[FEDCBA98765432X{25x[3C";
}

TEST(viewer, through_the_broker_draws_what_the_bridges_line_received) {
    site_rig rig;
    auto viewer = display::of_site(rig.broker.port(), site);
    ASSERT_TRUE(viewer->running()) << viewer->dump();
    // One short frame first: once it is drawn, the viewer is known to be following the line before
    // the long stream starts.
    rig.send("[00000000000000]", {viewer.get()});
    ASSERT_TRUE(viewer->wait_for([&] { return viewer->row(16).find(". Main Hang") != std::string::npos; }))
        << viewer->dump() << rig.bridge.log();

    rig.send(vexsim_bytes("--errors --seed 4 --count 20000"), {viewer.get()});
    EXPECT_TRUE(same_and_still(*viewer, *rig.reference)) << differences(*viewer, *rig.reference);
    // Two blank tickers would also compare equal, so the row must hold something other than its
    // borders and 78 spaces.
    EXPECT_NE(viewer->row(22), "│" + std::string(78, ' ') + "│") << "no ticker drawn";
}

TEST(viewer, started_late_draws_the_whole_panel_the_ticker_and_both_messages) {
    site_rig rig;
    rig.send(with_both_messages(), {});
    // The bytes are written but perhaps not yet drawn; this gives the reference time to catch up.
    rig.reference->pump(300);
    // Without both messages on the reference, equal screens would prove nothing about them.
    ASSERT_NE(rig.reference->row(17).find("Error:  expected ']'"), std::string::npos) << rig.reference->dump();
    ASSERT_NE(rig.reference->row(23).find("Error:  expected '}'"), std::string::npos) << rig.reference->dump();

    // Nothing is sent from here on, so the viewer has to build its screen from what it can still
    // get through the broker.
    auto viewer = display::of_site(rig.broker.port(), site);
    ASSERT_TRUE(viewer->running()) << viewer->dump();
    EXPECT_TRUE(same_and_still(*viewer, *rig.reference, 10s)) << differences(*viewer, *rig.reference);
}

// Someone else publishing on the site's topics: a panel of a run of its own
// and a stream of its chunks, all lamps on. The viewer goes on showing the
// bridge's line, as the display on the line shows it.
TEST(viewer, another_publisher_on_the_sites_topics_never_takes_it_off_the_bridge) {
    site_rig rig;
    auto viewer = display::of_site(rig.broker.port(), site);
    ASSERT_TRUE(viewer->running()) << viewer->dump();
    rig.send("[00000000000000]{01}", {viewer.get()});
    ASSERT_TRUE(viewer->wait_for([&] { return viewer->row(16).find(". Main Hang") != std::string::npos; }))
        << viewer->dump();

    // Subscribes to an unrelated topic because it is used only to publish.
    mqtt::test::mqtt_subscriber spoofer(rig.broker.port(), "nothing/#");
    const std::string foreign = "0000000000000bad";
    spoofer.publish("vexmon/" + site + "/panel",
                    line::panel_json({foreign, 0, "FFFFFFFFFFFFFF", "999", 3, false, false}), 1, false);
    // Each payload is 16 bytes, so offsets 0, 16, 32 up to 3184 form a run without holes.
    for (int i = 0; i < 200; ++i) {
        spoofer.publish("vexmon/" + site + "/raw", line::chunk_payload(foreign, 16 * i, 0, 0, "[FFFFFFFFFFFFFF]"), 0,
                        false);
    }
    rig.send(vexsim_bytes("--seed 5 --count 3000"), {viewer.get()});
    EXPECT_TRUE(same_and_still(*viewer, *rig.reference)) << differences(*viewer, *rig.reference);
}

// The site named with the wrong case: nobody publishes it, and the status
// line says so within 2 s rather than "connected".
TEST(viewer, a_site_nobody_publishes_is_said_on_the_status_line) {
    site_rig rig;
    rig.send("[00000000000000]", {});
    // Taken before the viewer is started, so the bound below covers its startup too. The wait
    // allows 10 s so that a late message fails on the time, not as a missing one.
    const auto start = steady::now();
    auto viewer = display::of_site(rig.broker.port(), "Hilltop", 26);
    ASSERT_TRUE(viewer->running()) << viewer->dump();
    ASSERT_TRUE(viewer->wait_for(
        [&] { return viewer->row(26).find("no bridge publishes site Hilltop") != std::string::npos; }, 10s))
        << viewer->row(26);
    EXPECT_LT(steady::now() - start, 2500ms) << "within 2 s of its CONNACK, and the start before it";
    EXPECT_EQ(viewer->row(26).find("connected"), std::string::npos) << viewer->row(26);
}

// The status line under the PC's screen, on a terminal of 26 rows.
const std::string lost = R"(COM1 .*  LOST since \d\d:\d\d:\d\d, retrying: )";

// Searches anywhere in the row, so a pattern need not cover the padding or what follows the
// reason.
bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

TEST(viewer, the_bridge_stopped_is_a_lost_line_and_started_again_no_digit_is_drawn_twice) {
    const std::string dir = e2e::make_temp_dir();
    mosquitto_broker broker;
    e2e::serial_line controller;
    bridge_process bridge(broker.port(), controller.path(), site, dir + "/bridge.log");
    ASSERT_TRUE(wait_until([&] { return at_9600(controller); })) << bridge.log();
    auto viewer = display::of_site(broker.port(), site, 26);
    ASSERT_TRUE(viewer->running()) << viewer->dump();
    ASSERT_TRUE(viewer->wait_for([&] { return viewer->row(26).find("connected") != std::string::npos; }))
        << viewer->row(26);

    // Digits enter at the right end: three of them leave 57 of the 60 columns blank.
    write_paced("[000F0000000000]{01}{02}{03}", 4000, {&controller}, {viewer.get()});
    ASSERT_TRUE(viewer->wait_for([&] { return viewer->text(22, 3, 60) == std::string(57, ' ') + "123"; }))
        << viewer->dump();

    // Status 0 means the bridge handled SIGTERM and exited by itself; death by the signal would
    // give -1.
    EXPECT_EQ(bridge.stop(), 0);
    ASSERT_TRUE(viewer->wait_for([&] { return matches(viewer->row(26), lost + "bridge off"); }))
        << viewer->row(26);
    EXPECT_EQ(viewer->text(4, 39, 9), "X PL Main");  // what was last known stays

    bridge.start();  // a new run
    ASSERT_TRUE(viewer->wait_for([&] { return viewer->row(26).find("connected") != std::string::npos; }))
        << viewer->row(26) << bridge.log();
    write_paced("[00100000000000]{04}{05}", 4000, {&controller}, {viewer.get()});
    ASSERT_TRUE(viewer->wait_for([&] { return viewer->text(8, 39, 11) == "X PL Link 2"; })) << viewer->dump();
    ASSERT_TRUE(viewer->wait_for([&] { return viewer->text(22, 3, 60).find("5") != std::string::npos; }));
    // Leaves time for a repeated digit to show up. A replay of the first three would leave more
    // than five digits in the row.
    viewer->pump(300);
    EXPECT_EQ(viewer->text(22, 3, 60), std::string(55, ' ') + "12345") << viewer->dump();
    EXPECT_EQ(viewer->text(4, 39, 9), ". PL Main");
}

TEST(viewer, the_broker_restarted_the_viewer_comes_back_and_catches_up) {
    const std::string dir = e2e::make_temp_dir();
    mosquitto_broker broker;
    e2e::serial_line controller;
    bridge_process bridge(broker.port(), controller.path(), site, dir + "/bridge.log");
    ASSERT_TRUE(wait_until([&] { return at_9600(controller); })) << bridge.log();
    auto viewer = display::of_site(broker.port(), site, 26);
    ASSERT_TRUE(viewer->running()) << viewer->dump();
    write_paced("[00000000000001]{07}", 4000, {&controller}, {viewer.get()});
    // The last of the 60 columns holds the newest digit.
    ASSERT_TRUE(viewer->wait_for([&] { return viewer->text(22, 3, 60).back() == '7'; })) << viewer->dump();

    broker.restart();
    ASSERT_TRUE(viewer->wait_for([&] { return matches(viewer->row(26), lost); })) << viewer->row(26);
    ASSERT_TRUE(viewer->wait_for([&] { return viewer->row(26).find("connected") != std::string::npos; }, 40s))
        << viewer->row(26);
    // The bridge is back too once its panel is; what the line says now shows.
    ASSERT_TRUE(wait_until([&] { return bridge.log().find("connected to the MQTT broker") !=
                                        bridge.log().rfind("connected to the MQTT broker"); }, 40s))
        << bridge.log();
    // The log is appended to, so find and rfind differ only once the phrase is there twice, which
    // means the bridge has connected again. With one occurrence or none they are equal and the
    // wait goes on.
    write_paced("[00000000000008]{08}", 4000, {&controller}, {viewer.get()});
    ASSERT_TRUE(viewer->wait_for([&] { return viewer->text(16, 22, 11) == "X Main Hang"; })) << viewer->dump();
    ASSERT_TRUE(viewer->wait_for([&] { return viewer->text(22, 3, 60).back() == '8'; })) << viewer->dump();
    // The 7 from before the restart is still there, and there once.
    EXPECT_EQ(viewer->text(22, 3, 60), std::string(58, ' ') + "78");
}

TEST(viewer, a_refused_password_is_error_opening_port_with_the_reason_and_status_1) {
    broker_config cfg;
    cfg.anonymous = false;
    cfg.users = {{"viewer", "correct-horse"}};
    mosquitto_broker broker(cfg);
    const std::string dir = e2e::make_temp_dir();
    const std::string secret = dir + "/password";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // viewer reads it.
    std::ofstream(secret) << "battery-staple\n";
    ::chmod(secret.c_str(), 0600);
    // Built directly because of_site sets only the line's variable, and this viewer needs a user
    // and a password file too.
    display viewer({{"VEXMON_COM1", "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/" + site},
                    {"VEXMON_MQTT_USER", "viewer"},
                    {"VEXMON_MQTT_PASSWORD_FILE", secret}});
    // finish() also feeds the output left at exit, so the rows below include the program's last
    // words.
    const auto st = viewer.finish();
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << *st;
    // Back on the normal screen: the program's message, the reason under it.
    int message = 0, reason = 0;
    // Rows count from 1, so 0 means not found; the first match of each is kept.
    for (int r = 1; r <= 25; ++r) {
        if (!message && viewer.row(r).find("Error opening port") != std::string::npos) message = r;
        if (!reason && viewer.row(r).find("refused the connection: not auth") != std::string::npos) reason = r;
    }
    EXPECT_GT(message, 0) << viewer.dump();
    EXPECT_GT(reason, message) << viewer.dump();
}

}  // namespace
