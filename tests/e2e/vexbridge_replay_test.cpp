// A live display's recording (VEXMON_RECORD) replayed by vexbridge: the
// same lamp, DTMF and framing-error lines as the display's own event log
// (VEXMON_EVENTS), in order, each dated by the recording within its chunk's
// span of the live time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "line/recording_reader.h"
#include "status/activity.h"
#include "status/lamps.h"
#include "status/model.h"
#include "tests/e2e/retained_snapshot.h"
#include "tests/e2e/vexbridge_process.h"
#include "tests/e2e/vexmon_session.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/simulator.h"

namespace {

using json = nlohmann::json;

// A bound on how long a chunk's bytes take to reach the display's model
// after the recorder stamped their chunk.
constexpr std::int64_t chunk_span_ms = 100;

// One five-second run of vexsim into vexmon serves the whole suite: SetUpTestSuite leaves behind a
// recording and the event log written during that run. The tests replay the recording through
// vexbridge and compare what comes out with the live log, with another replay, or with a model
// they feed from the same chunks. They read these two files without changing them, so they do not
// depend on the order in which they run.
class vexbridge_replay : public ::testing::Test {
protected:
    // The steps depend on their order: the display must be up before the simulator's end is
    // awaited, and it must have ended itself before a test reads the files it was writing.
    static void SetUpTestSuite() {
        dir = e2e::make_temp_dir();
        recording = dir + "/line.rec";
        live_log = dir + "/live.log";
        // A fixed seed gives the same traffic on each run, --errors puts framing errors into it,
        // and --duration lets vexsim end by itself, which the wait on ended() below relies on.
        e2e::simulator sim({"--seed", "37", "--errors", "--busy", "--duration", "5"});
        ASSERT_EQ(sim.path().rfind("/dev/pts/", 0), 0u) << sim.path();
        // Through a link that goes with vexsim: its pseudo-terminal's number
        // goes to the next one made, which the display must not reopen.
        const std::string line = dir + "/line";
        std::filesystem::create_symlink(sim.path(), line);
        e2e::vexmon_setup setup;
        setup.env = {{"VEXMON_COM1", line}, {"VEXMON_RECORD", recording}, {"VEXMON_EVENTS", live_log}};
        e2e::vexmon_session display(setup);
        ASSERT_TRUE(display.wait_for([&] { return display.title_shown(); })) << display.dump();
        // wait_for takes in the display's output between its checks, so vexmon cannot stall on a
        // full terminal while the simulator is still sending.
        ASSERT_TRUE(display.wait_for([&] { return sim.ended().has_value(); }));
        std::filesystem::remove(line);
        ASSERT_EQ(sim.ended(), 0);
        // The last bytes may still be on their way to the screen when vexsim ends. settle() waits
        // for a quiet terminal before "q" is sent, so that the end of the stream is not cut off.
        display.settle();
        display.prog().send("q");
        ASSERT_EQ(display.finish(), 0);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir); }

    static std::string dir, recording, live_log;
};

std::string vexbridge_replay::dir, vexbridge_replay::recording, vexbridge_replay::live_log;

// -1 stands for a time that utc_ms could not give. Real times here are positive, so a check for >=
// 0 finds such a line.
std::int64_t time_of(const json& line) { return e2e::utc_ms(line.value("t", "")).value_or(-1); }

// Keeps the lamp, DTMF and error lines in their order and drops others such as start and stop. The
// index of a line in one filtered log can then be paired with the same index in another.
std::vector<json> news(const std::vector<json>& lines) {
    std::vector<json> out;
    for (const auto& j : lines)
        if (j.is_object() && (j.contains("lamp") || j.contains("dtmf") || j.contains("error"))) out.push_back(j);
    return out;
}

TEST_F(vexbridge_replay, gives_the_live_logs_lines_in_order_each_at_a_time_taken_from_the_recording) {
    const std::vector<json> live = e2e::event_lines(e2e::slurp(live_log));
    const std::vector<json> live_news = news(live);
    bool dtmf = false, error = false;
    for (const auto& j : live_news) {
        dtmf = dtmf || j.contains("dtmf");
        error = error || j.contains("error");
    }
    // Guards against an empty success: with a live log that lacked DTMF or errors, the comparisons
    // below would pass without having tested them.
    ASSERT_TRUE(dtmf && error && live_news.size() > 60) << "the live run was meant to see all kinds:\n" << e2e::slurp(live_log);

    e2e::vexbridge_process replay({"--replay", recording, "--events", "-"});
    ASSERT_EQ(replay.wait_exit(), 0) << replay.err();
    EXPECT_EQ(replay.err(), "");
    const std::vector<json> got = e2e::event_lines(replay.out());
    ASSERT_GE(got.size(), 2u) << replay.out();
    EXPECT_EQ(got.front().value("start", ""), "vexbridge 4.17");
    EXPECT_EQ(got.front().value("port", ""), "replay " + recording);
    EXPECT_EQ(got.back().value("stop", -1), 0);
    // Content and order are compared here without the times, which may differ by up to
    // chunk_span_ms and are checked pair by pair below.
    EXPECT_EQ(e2e::untimed_news(got), e2e::untimed_news(live));

    const std::vector<json> got_news = news(got);
    // This must end the test on a mismatch, because the loop indexes both vectors by the size of
    // one.
    ASSERT_EQ(got_news.size(), live_news.size());
    for (std::size_t i = 0; i < got_news.size(); ++i) {
        SCOPED_TRACE(live_news[i].dump() + " replayed as " + got_news[i].dump());
        const std::int64_t was = time_of(live_news[i]), is = time_of(got_news[i]);
        ASSERT_GE(is, 0);
        EXPECT_LE(is, was) << "a recorded chunk's time is never later than its bytes were taken";
        // Bytes are dated by their chunk's stamp, which comes before the display's own. A lamp
        // logged live at 5,080 ms may be replayed as 5,000 ms, but not as 5,081 or 4,979.
        EXPECT_LE(was - is, chunk_span_ms);
    }
    // The start is dated by the first chunk, the stop by the last.
    EXPECT_LE(time_of(got.front()), time_of(got_news.front()));
    EXPECT_GE(time_of(got.back()), time_of(got_news.back()));
    EXPECT_LE(time_of(got.back()) - time_of(got.front()), 10000) << "a 5 s run";
}

TEST_F(vexbridge_replay, paced_it_gives_the_same_log_to_the_byte_and_takes_the_recordings_time_over_the_speed) {
    e2e::vexbridge_process fast({"--replay", recording, "--events", "-"});
    ASSERT_EQ(fast.wait_exit(), 0) << fast.err();
    // The clock starts before the process does, so start-up time counts as well. Just a lower
    // bound is checked, so a slow machine cannot make the test fail.
    const auto started = std::chrono::steady_clock::now();
    e2e::vexbridge_process paced({"--replay", recording, "--speed", "10", "--events", "-"});
    ASSERT_EQ(paced.wait_exit(), 0) << paced.err();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(fast.out().empty());
    // Equal to the byte, times included: the dates come from the recording and not from the clock
    // during the replay.
    EXPECT_EQ(paced.out(), fast.out());
    // Never sooner than paced: the span from the first chunk to the last, a tenth of it.
    const std::vector<json> lines = e2e::event_lines(fast.out());
    const std::int64_t span_ms = time_of(lines.back()) - time_of(lines.front());
    // Keeps the pace check meaningful: with more than 4,000 ms recorded, the run at speed 10 has
    // to take at least 400 ms.
    ASSERT_GT(span_ms, 4000);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), span_ms / 10);
}

TEST_F(vexbridge_replay, a_raw_capture_gives_the_same_lines_dated_at_the_line_rate_from_the_start) {
    std::ifstream in(recording, std::ios::binary);
    ASSERT_EQ(line::recording::detect(in), line::recording::file_kind::recording);
    line::recording::chunk_reader chunks(in, [](const std::string& w) { ADD_FAILURE() << w; });
    std::string raw;
    // Just the byte values go into the capture. The chunk times stay behind, so vexbridge has to
    // work out the dates by itself.
    for (line::recording::chunk c; chunks.next(c);)
        for (const auto& b : c.bytes) raw += static_cast<char>(b.value);
    ASSERT_GT(raw.size(), 2000u);
    const std::string capture = dir + "/line.bin";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // vexbridge opens it.
    std::ofstream(capture, std::ios::binary) << raw;

    e2e::vexbridge_process from_recording({"--replay", recording, "--events", "-"});
    ASSERT_EQ(from_recording.wait_exit(), 0) << from_recording.err();
    // Wall-clock time, to compare with the log's UTC times, and taken before the launch so that
    // the start line cannot be dated earlier.
    const std::int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    e2e::vexbridge_process from_capture({"--replay", capture, "--events", "-"});
    ASSERT_EQ(from_capture.wait_exit(), 0) << from_capture.err();
    EXPECT_EQ(from_capture.err(), "");
    const std::vector<json> got = e2e::event_lines(from_capture.out());
    ASSERT_GE(got.size(), 2u) << from_capture.out();
    EXPECT_EQ(got.front().value("port", ""), "replay " + capture);
    EXPECT_EQ(e2e::untimed_news(got), e2e::untimed_news(e2e::event_lines(from_recording.out())));
    // From the start of the replay on, 10 bit times of 9600 baud a byte.
    EXPECT_GE(time_of(got.front()), before);
    EXPECT_LE(time_of(got.front()) - before, 30000);
    const std::int64_t span_ms = time_of(got.back()) - time_of(got.front());
    // Ten bits a byte at 9600 baud, in milliseconds: 4,800 bytes give 4,800 * 10000 / 9600 = 5,000
    // ms.
    const std::int64_t line_ms = static_cast<std::int64_t>(raw.size()) * 10000 / 9600;
    EXPECT_LE(span_ms, line_ms);
    // 64 bytes take about 67 ms on the line, and 70 leaves a little room for rounding.
    EXPECT_GE(span_ms, line_ms - 70) << "the last chunk's time, at most 64 bytes short of the end";
}

TEST_F(vexbridge_replay, asked_to_it_publishes_the_replayed_state_before_it_ends) {
    mqtt::test::mosquitto_broker broker;
    e2e::vexbridge_process replay(
        {"--site", "replayed", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port()), "--replay", recording});
    ASSERT_EQ(replay.wait_exit(), 0) << replay.err();
    // The lamps as the live log left them.
    std::map<std::string, bool> lamps;
    // A later line for the same lamp overwrites the earlier one, which leaves its last state in
    // the map.
    for (const auto& j : news(e2e::event_lines(e2e::slurp(live_log))))
        if (j.contains("lamp")) lamps[j["lamp"]] = j["on"];
    ASSERT_EQ(lamps.size(), 55u);
    auto retained = e2e::retained_snapshot(broker.port());
    for (const auto& [label, on] : lamps) {
        const auto it = retained.find("vexmon/replayed/lamp/" + status::slug(label));
        ASSERT_NE(it, retained.end()) << label << "\n" << replay.err();
        EXPECT_EQ(it->second, on ? "ON" : "OFF") << label;
    }
    EXPECT_EQ(retained.at("vexmon/replayed/availability"), "offline");

    // The figures are the recording's: a model fed its chunks at their times
    // gives the same.
    std::ifstream in(recording, std::ios::binary);
    ASSERT_EQ(line::recording::detect(in), line::recording::file_kind::recording);
    line::recording::chunk_reader chunks(in, [](const std::string& w) { ADD_FAILURE() << w; });
    status::model model;
    status::activity activity;
    model.attach(activity);
    std::uint64_t bytes = 0;
    std::optional<line::recording::time_point> first;
    status::stamp at{};
    for (line::recording::chunk c; chunks.next(c);) {
        if (!first) first = c.time;
        // The wall time is the chunk's own, while the steady time counts from zero at the first
        // chunk: a chunk 1.5 s after the first gets steady time 1.5 s. Durations thus follow the
        // recording and not the speed of this loop.
        at = {std::chrono::system_clock::time_point(c.time.time_since_epoch()),
              std::chrono::steady_clock::time_point() + (c.time - *first)};
        for (const auto& b : c.bytes) model.feed(b.value, at);
        bytes += c.bytes.size();
    }
    // Taken at the last chunk's stamp, not at the present time, which lies long after the
    // recording.
    const status::figures want = activity.at(at);
    const json l = json::parse(retained["vexmon/replayed/line"], nullptr, false);
    EXPECT_EQ(l.value("bytes", 0u), bytes) << l.dump();
    std::uint64_t keyups = 0;
    for (int p = 0; p < status::path_count; ++p) {
        const auto& path = status::radio_paths[static_cast<std::size_t>(p)];
        const status::path_counts& w = want.paths[static_cast<std::size_t>(p)].total;
        SCOPED_TRACE(std::string(path.name));
        // With exceptions turned off, text that is not JSON gives a discarded value, which the
        // is_object check reports as a failure.
        const json a = json::parse(retained["vexmon/replayed/activity/" + std::string(path.name)], nullptr, false);
        ASSERT_TRUE(a.is_object());
        const json& t = a["total"];
        EXPECT_EQ(t["keyups"], w.keyups) << a.dump();
        EXPECT_EQ(t["kerchunks"], w.kerchunks) << a.dump();
        EXPECT_EQ(t["timeouts"], w.timeouts) << a.dump();
        EXPECT_NEAR(t["receive_seconds"].get<double>(), std::chrono::duration<double>(w.receive).count(), 0.051);
        EXPECT_NEAR(t["transmit_seconds"].get<double>(), std::chrono::duration<double>(w.transmit).count(), 0.051);
        keyups += w.keyups;
    }
    // Without this, a recording with no key-ups would pass by comparing zeros with zeros.
    EXPECT_GT(keyups, 0u) << "the recording was meant to hold key-ups";
}

}  // namespace
