// vexbridge's line: read to the last byte whatever the broker does (away,
// unreachable, frozen before or after the connect), and waited for when it
// is not there at the start, as a device or as a network port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "status/event_log.h"
#include "status/model.h"
#include "tests/e2e/retained_snapshot.h"
#include "tests/e2e/vexbridge_process.h"
#include "tests/support/line_server.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/simulator.h"

namespace {

using json = nlohmann::json;
using mqtt::test::mosquitto_broker;

// Both runs of the simulator get this seed, so the bytes of the reference run are those the bridge
// reads from the line.
constexpr const char* seed = "11";
constexpr std::size_t stream_bytes = 4000;  // about 4 s at 9600 baud
// A byte on the wire is ten bits (start, eight data, stop), so 9600 baud carries 960 bytes a
// second: 4000 / 960 is about 4.2 s.
constexpr double stream_s = stream_bytes / 960.0;

// The event log of a status model fed the stream in-process.
std::vector<json> logged_in_process(const std::string& bytes) {
    std::string text;
    status::model m;
    status::event_log log(
        [&](std::string_view l) {
            text += l;
            return true;
        },
        *status::parse_skip(status::default_skip));
    m.attach(log);
    // One stamp serves for all the bytes, so the times in this log mean nothing: compare it only
    // with the times left out.
    const status::stamp at{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
    for (const char b : bytes) m.feed(static_cast<std::uint8_t>(b), at);
    return e2e::event_lines(text);
}

// The values of the "line" entries in log order, such as lost, back, lost; entries that are no
// JSON object, or have no such key, are passed over.
std::vector<std::string> line_changes(const std::vector<json>& lines) {
    std::vector<std::string> out;
    for (const auto& j : lines)
        if (j.is_object() && j.contains("line")) out.push_back(j["line"]);
    return out;
}

enum class broker_state { absent, unresolvable, frozen_before_connect, frozen_while_connected };

struct broker_case {
    const char* name;
    broker_state state;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a case
// would be shown as raw bytes.
void PrintTo(const broker_case& c, std::ostream* os) { *os << c.name; }

class vexbridge_line_flows : public ::testing::TestWithParam<broker_case> {};

// The same simulated stream is taken twice: in-process through the status model for the expected
// log, then by a real bridge over a pseudo-terminal while the broker is in the state under test.
// The two logs must tell the same news in the same order.
TEST_P(vexbridge_line_flows, every_byte_reaches_the_event_log_whatever_the_broker_does) {
    const broker_case& c = GetParam();
    const std::vector<std::string> stream = {"--busy", "--seed", seed, "--count", std::to_string(stream_bytes)};
    // Unpaced, the reference bytes come without waiting out the 4 s that the line takes for them.
    std::vector<std::string> to_stdout = {"--stdout", "--unpaced"};
    to_stdout.insert(to_stdout.end(), stream.begin(), stream.end());
    const std::vector<json> want = logged_in_process(e2e::vexsim_output(to_stdout));
    // Two empty logs would compare equal, so the stream has to give enough news for the comparison
    // to mean something.
    ASSERT_GT(e2e::untimed_news(want).size(), 100u);

    const std::string dir = e2e::make_temp_dir();
    const std::string events = dir + "/events.log", line = dir + "/line";
    // The flag is true just for the two states that freeze a broker. The absent case uses only the
    // port number, the unresolvable one not even that.
    mosquitto_broker broker({}, c.state == broker_state::frozen_before_connect ||
                                    c.state == broker_state::frozen_while_connected);
    // This has to come before the bridge is started, so that its very first connect meets a frozen
    // broker.
    if (c.state == broker_state::frozen_before_connect) broker.freeze();
    // The .invalid top-level domain is reserved and never resolves, so this case needs no special
    // name server.
    const std::string url = c.state == broker_state::unresolvable
                                ? "mqtt://no-such-broker.invalid"
                                : "mqtt://127.0.0.1:" + std::to_string(broker.port());
    e2e::vexbridge_process bridge({"--site", "flows", "--mqtt", url, "--events", events, line});
    // The link is made only after the bridge has missed it; this is where the first "lost" of the
    // expected lost, back, lost comes from.
    ASSERT_TRUE(bridge.wait_err(line + " does not exist")) << bridge.err();
    // The retained "online" proves that the bridge has connected and published. Freezing any
    // earlier could turn this into the frozen_before_connect case.
    if (c.state == broker_state::frozen_while_connected) {
        ASSERT_TRUE(e2e::eventually(
            [&] { return e2e::retained_value(broker.port(), "vexmon/flows/availability") == "online"; }))
            << bridge.err();
        broker.freeze();
    }

    e2e::simulator sim(stream);
    // The bridge is waiting for this name; the link puts the simulator's pseudo-terminal behind it
    // without the bridge knowing its number.
    std::filesystem::create_symlink(sim.path(), line);
    const auto sim_end = sim.wait_end(60000);
    // Its pseudo-terminal's number goes to the next one made: the bridge must
    // not reopen another test's line.
    std::filesystem::remove(line);
    // Checked only after the link is removed, because a failed ASSERT leaves the test at once and
    // would leave the link behind for the bridge to follow.
    ASSERT_EQ(sim_end, 0) << bridge.err();
    // The third change is the loss when the simulator ends. A SIGTERM sent before it is logged
    // could stop the bridge first and cut the sequence short.
    ASSERT_TRUE(e2e::eventually([&] { return line_changes(e2e::event_lines(e2e::slurp(events))).size() == 3; }))
        << sim.path() << "\n" << bridge.err() << e2e::slurp(events);
    bridge.signal(SIGTERM);
    // A frozen broker holds the goodbye up only for a bounded while.
    EXPECT_EQ(bridge.wait_exit(), 0) << bridge.err();

    // Read again after the exit, since the stop entry is written only as the bridge ends.
    const std::vector<json> got = e2e::event_lines(e2e::slurp(events));
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front().value("start", ""), "vexbridge 4.17");
    EXPECT_EQ(got.front().value("port", ""), line);
    // The time is taken from the entry itself, so this checks the rest exactly: a stop of 0 and no
    // other key.
    EXPECT_EQ(got.back(), json({{"t", got.back()["t"]}, {"stop", 0}}));
    // Absent at the start, then opened; lost when vexsim ended.
    EXPECT_EQ(line_changes(got), (std::vector<std::string>{"lost", "back", "lost"}));
    // The times of the two runs cannot agree, so only the untimed news is compared.
    const std::vector<std::string> got_news = e2e::untimed_news(got), want_news = e2e::untimed_news(want);
    EXPECT_EQ(got_news.size(), want_news.size());
    // A plain bool keeps a failure from printing both long logs; the message gives the first
    // differing index instead, counted from 0. The four-iterator std::mismatch also copes with
    // logs of different length.
    EXPECT_TRUE(got_news == want_news) << "the logs part at line "
                                       << std::mismatch(got_news.begin(), got_news.end(), want_news.begin(),
                                                        want_news.end())
                                                  .first -
                                              got_news.begin();
    // Read as it came: a loop held up for a connect or a write would stretch the log.
    std::optional<std::int64_t> first, last;
    for (const auto& j : got) {
        // Only lamp entries are timed: the start and line entries would add the wait for the
        // device to the span.
        if (!j.is_object() || !j.contains("lamp")) continue;
        const auto t = e2e::utc_ms(j["t"].get<std::string>());
        if (!first) first = t;
        last = t;
    }
    // Both stay empty if no lamp was logged, and reading them below would then be undefined.
    ASSERT_TRUE(first && last);
    // In seconds: twice the 4.2 s of the stream plus 4 gives a limit of about 12.3 s, loose enough
    // for a busy machine.
    EXPECT_LT(static_cast<double>(*last - *first) / 1000, stream_s * 2 + 4);
    if (c.state == broker_state::absent) {
        EXPECT_NE(bridge.err().find("MQTT: 127.0.0.1:" + std::to_string(broker.port())), std::string::npos)
            << bridge.err();
    }
    if (c.state == broker_state::unresolvable) {
        // The URL names no port, so the message must show 1883, MQTT's default.
        EXPECT_NE(bridge.err().find("MQTT: no-such-broker.invalid:1883"), std::string::npos) << bridge.err();
    }
    broker.thaw();
    std::filesystem::remove_all(dir);
}

// The lambda makes each case's name the suffix of its test. GoogleTest wants these unique and made
// of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(brokers, vexbridge_line_flows,
                         ::testing::Values(broker_case{"absent", broker_state::absent},
                                           broker_case{"unresolvable", broker_state::unresolvable},
                                           broker_case{"frozen_before_connect", broker_state::frozen_before_connect},
                                           broker_case{"frozen_while_connected",
                                                       broker_state::frozen_while_connected}),
                         [](const ::testing::TestParamInfo<broker_case>& info) { return std::string(info.param.name); });

TEST(vexbridge_line, a_device_absent_at_the_start_is_waited_for_and_said_so_once) {
    const std::string dir = e2e::make_temp_dir();
    const std::string events = dir + "/events.log", line = dir + "/ttyUSB9";
    e2e::vexbridge_process bridge({"--site", "absent", "--events", events, line});
    ASSERT_TRUE(bridge.wait_err("trying again every second")) << bridge.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two retries or more
    ASSERT_TRUE(bridge.running()) << bridge.err();
    const std::string err = bridge.err();
    // First and last occurrence at the same place means exactly one; the wait above has made sure
    // there is one at all.
    EXPECT_EQ(err.find("trying again"), err.rfind("trying again")) << "said once: " << err;
    EXPECT_NE(err.find(line), std::string::npos) << err;

    e2e::serial_line device;
    std::filesystem::create_symlink(device.path(), line);
    unsigned baud = 0;
    int bits = 0;
    // These start as the opposite of what is expected, so the checks below pass only if
    // slave_settings has really filled them in.
    bool parity = true, two_stop = true;
    // 9600 baud on the slave side is the sign that the bridge has opened and set up the line; only
    // then is the frame written.
    ASSERT_TRUE(e2e::eventually([&] { return device.slave_settings(baud, bits, parity, two_stop) && baud == 9600; }))
        << bridge.err();
    EXPECT_EQ(bits, 8);
    EXPECT_FALSE(parity);
    EXPECT_FALSE(two_stop);
    // Each hex digit holds four lamps, lowest bit first. The fourth digit covers lamps 12 to 15,
    // and its 2 sets bit 1: lamp 13, expected in the log as COR Main.
    device.write("[00020000000000]");
    ASSERT_TRUE(e2e::eventually([&] {
        return e2e::slurp(events).find(R"("lamp":"COR Main","on":true,"initial":true)") != std::string::npos;
    })) << e2e::slurp(events);
    EXPECT_TRUE(bridge.wait_err(line + " is open"));
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait_exit(), 0) << bridge.err();
    // There is no second "lost", because the device is still open when the bridge stops.
    EXPECT_EQ(line_changes(e2e::event_lines(e2e::slurp(events))), (std::vector<std::string>{"lost", "back"}));
    std::filesystem::remove_all(dir);
}

// Whichever program makes the next pseudo-terminal gets the number: a bridge
// must not wait for it, nor take it once lost.
TEST(vexbridge_line, a_pseudo_terminal_named_by_its_number_is_never_retried) {
    const std::string dir = e2e::make_temp_dir();
    const std::string events = dir + "/events.log";
    {
        e2e::vexbridge_process bridge({"--site", "numbered", "--events", events, "/dev/pts/999999"});
        ASSERT_TRUE(bridge.wait_err("not tried again")) << bridge.err();
        EXPECT_NE(bridge.err().find("socat's link="), std::string::npos) << bridge.err();
        // Longer than the one-second retry interval, so a retry would have shown itself by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_TRUE(bridge.running()) << bridge.err();
        EXPECT_EQ(bridge.err().find("trying again"), std::string::npos) << bridge.err();
        bridge.signal(SIGTERM);
        EXPECT_EQ(bridge.wait_exit(), 0) << bridge.err();
    }
    // Held by pointer so that the test can close the master side midway with reset().
    auto device = std::make_unique<e2e::serial_line>();
    const std::string path = device->path();
    ::fcntl(device->master(), F_SETFD, FD_CLOEXEC);
    // Started only once the master is marked close-on-exec: a copy inherited by the bridge would
    // keep the other end open after reset(), and no loss would be seen.
    e2e::vexbridge_process bridge({"--site", "numbered", "--events", events, path});
    // Written once the bridge holds the line: its open flushes what came before.
    unsigned baud = 0;
    int bits = 0;
    bool parity = true, two_stop = true;
    ASSERT_TRUE(e2e::eventually([&] { return device->slave_settings(baud, bits, parity, two_stop) && baud == 9600; }))
        << bridge.err();
    device->write("[00020000000000]");
    ASSERT_TRUE(e2e::eventually([&] {
        return e2e::slurp(events).find(R"("lamp":"COR Main","on":true,"initial":true)") != std::string::npos;
    })) << e2e::slurp(events) << bridge.err();
    // Closing the master hangs up the slave that the bridge is reading.
    device.reset();
    ASSERT_TRUE(bridge.wait_err(path + " was lost: " + path + " is a pseudo-terminal whose other end has closed"))
        << bridge.err();
    e2e::serial_line next;  // perhaps with the same number
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(bridge.running()) << bridge.err();
    EXPECT_EQ(bridge.err().find("trying again"), std::string::npos) << bridge.err();
    EXPECT_EQ(bridge.err().find("is back"), std::string::npos) << bridge.err();
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait_exit(), 0) << bridge.err();
    std::filesystem::remove_all(dir);
}

// A loopback port with nothing on it yet; listen() opens it.
struct later_listener : e2e::line_server {
    // The port is already bound, so path() can be given to the bridge before anything listens
    // there.
    later_listener() : line_server(false) {}
};

// A network line starts as connecting: its first connect is no comeback and
// no loss is said for it, whether it answers at once or only later; a loss
// after it is one.
TEST(vexbridge_line, a_network_port_starts_connecting_and_only_a_loss_after_its_first_connect_is_one) {
    const struct {
        const char* name;
        bool listening_at_start;
    } cases[] = {{"answers at once", true}, {"answers later", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mosquitto_broker broker;
        const std::string dir = e2e::make_temp_dir();
        const std::string events = dir + "/events.log";
        later_listener port;  // bound, not listening: a connect is refused
        if (c.listening_at_start) port.listen();
        const std::string line = port.path();
        e2e::vexbridge_process bridge({"--site", "netline", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port()),
                                       "--events", events, line});
        auto line_state = [&] {
            // With exceptions off, a payload that is missing or no JSON gives a discarded value,
            // not an object, so the callers' is_object() fails and they try again.
            return json::parse(e2e::retained_value(broker.port(), "vexmon/netline/line"), nullptr, false);
        };
        // Kept outside the polling lambdas so that a failed wait can print the last state seen.
        json state;
        if (!c.listening_at_start) {
            ASSERT_TRUE(bridge.wait_err(line + ": cannot connect to 127.0.0.1 port " + std::to_string(port.port) + ": Connection refused")) << bridge.err();
            ASSERT_TRUE(e2e::eventually([&] {
                state = line_state();
                return state.is_object() && state.value("state", "") == "connecting" && state["reason"].is_string();
            })) << state.dump() << bridge.err();
            // operator[] gives null for an absent key too, so this holds whether lost_since is
            // null or left out.
            EXPECT_TRUE(state["lost_since"].is_null()) << state.dump();
            EXPECT_NE(state["reason"].get<std::string>().find("refused"), std::string::npos) << state.dump();
            // Time for at least one more refused connect, which must neither end the bridge nor be
            // said as a loss.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            ASSERT_TRUE(bridge.running()) << bridge.err();
            port.listen();
        }
        ASSERT_TRUE(port.accept_within(e2e::bridge_wait_ms)) << bridge.err();
        port.send("[00020000000000]");
        EXPECT_TRUE(e2e::eventually([&] {
            return e2e::slurp(events).find(R"("lamp":"COR Main","on":true,"initial":true)") != std::string::npos;
        })) << e2e::slurp(events) << bridge.err();
        // 16 bytes is the whole frame, fourteen digits and two brackets, so the state is from
        // after the line was read.
        ASSERT_TRUE(e2e::eventually([&] {
            state = line_state();
            return state.is_object() && state.value("state", "") == "up" && state.value("bytes", 0) == 16;
        })) << state.dump() << bridge.err();
        EXPECT_EQ(state["reconnects"], 0) << state.dump();
        // These look through everything said so far, so they must come before hang_up(), after
        // which both messages are expected.
        EXPECT_EQ(bridge.err().find("lost"), std::string::npos) << bridge.err();
        EXPECT_EQ(bridge.err().find("is back"), std::string::npos) << bridge.err();
        EXPECT_EQ(e2e::slurp(events).find(R"("line":)"), std::string::npos) << e2e::slurp(events);

        // Lost after the first connect: said as a loss, and the comeback counted.
        port.hang_up();
        ASSERT_TRUE(bridge.wait_err(line + " was lost: connection closed")) << bridge.err();
        ASSERT_TRUE(port.accept_within(e2e::bridge_wait_ms)) << bridge.err();
        ASSERT_TRUE(bridge.wait_err(line + " is back")) << bridge.err();
        ASSERT_TRUE(e2e::eventually([&] {
            state = line_state();
            return state.is_object() && state.value("state", "") == "up" && state.value("reconnects", 0) == 1;
        })) << state.dump() << bridge.err();
        bridge.signal(SIGTERM);
        EXPECT_EQ(bridge.wait_exit(), 0) << bridge.err();
        std::filesystem::remove_all(dir);
    }
}

// The same late start without a broker: standard error and the event log alone have to show that
// it was a first open and no comeback.
TEST(vexbridge_line, a_network_port_not_there_at_the_start_is_retried_until_it_answers) {
    const std::string dir = e2e::make_temp_dir();
    const std::string events = dir + "/events.log";
    later_listener port;  // bound, not listening: a connect is refused
    const std::string line = port.path();
    e2e::vexbridge_process bridge({"--site", "netline", "--events", events, line});
    // The newline pins the end of the message, so nothing may follow the address.
    ASSERT_TRUE(bridge.wait_err("connecting to " + line + "\n")) << bridge.err();
    ASSERT_TRUE(bridge.wait_err(line + ": cannot connect to 127.0.0.1 port ")) << bridge.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(bridge.running()) << bridge.err();
    port.listen();
    ASSERT_TRUE(port.accept_within(e2e::bridge_wait_ms)) << bridge.err();
    port.send("[00020000000000]");
    EXPECT_TRUE(e2e::eventually([&] {
        return e2e::slurp(events).find(R"("lamp":"COR Main","on":true,"initial":true)") != std::string::npos;
    })) << e2e::slurp(events) << bridge.err();
    EXPECT_TRUE(bridge.wait_err(line + " is open\n")) << bridge.err();
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait_exit(), 0) << bridge.err();
    const std::string err = bridge.err();
    EXPECT_EQ(err.find("was lost"), std::string::npos) << "a port never open is not lost: " << err;
    EXPECT_EQ(err.find("is back"), std::string::npos) << err;
    std::filesystem::remove_all(dir);
}

TEST(vexbridge_line, at_the_start_it_says_the_line_is_open_and_whether_mqtt_is_off) {
    // One device serves both rounds, so the second bridge opens a line that the first has already
    // used and closed.
    e2e::serial_line device;
    mosquitto_broker broker;
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port());
    for (const bool with_mqtt : {false, true}) {
        SCOPED_TRACE(with_mqtt ? "with --mqtt" : "without --mqtt");
        std::vector<std::string> args = {"--site", "opened", device.path()};
        // Put in front, so the device path stays the last argument.
        if (with_mqtt) args.insert(args.begin(), {"--mqtt", url});
        e2e::vexbridge_process bridge(args);
        ASSERT_TRUE(bridge.wait_err("vexbridge: " + device.path() + " is open\n")) << bridge.err();
        if (with_mqtt) {
            ASSERT_TRUE(bridge.wait_err("connected to the MQTT broker")) << bridge.err();
        }
        bridge.signal(SIGTERM);
        EXPECT_EQ(bridge.wait_exit(), 0) << bridge.err();
        const std::string err = bridge.err();
        // Two truth values are compared: the message must be there without --mqtt and must be
        // missing with it.
        EXPECT_EQ(err.find("MQTT is off: no --mqtt URL given") != std::string::npos, !with_mqtt) << err;
        EXPECT_EQ(err.find("trying again"), std::string::npos) << err;
    }
}

}  // namespace
