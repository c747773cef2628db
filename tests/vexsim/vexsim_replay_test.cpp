// vexsim's replay of recordings: times and offsets on its command line, the
// file's kind, the chunks read from it, and when each one goes out.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "replay.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using vexsim::schedule;

// The base of every time in these tests. It is the same instant as the 10:00:00 written out in the
// texts below.
line::recording::time_point t0() { return sys_days{2025y / 3 / 1} + 10h; }

TEST(vexsim_replay, offsets_and_times_on_the_command_line) {
    // A bare number is seconds, and s, m or h may follow it. With colons the last part is seconds:
    // +1:30 is 90 s, and +1:02:03.5 is 3600 + 120 + 3.5 = 3723.5 s. The leading part may pass 59,
    // as in +90:00.
    const struct {
        const char* text;
        microseconds offset;
    } offsets[] = {
        {"+90", 90s},       {"+90s", 90s},         {"+0.25", 250ms},   {"+1.5m", 90s},
        {"+2h", 2h},        {"+1:30", 90s},        {"+90:00", 90min},  {"+1:02:03.5", 3723500ms},
        {"+0:00.000001", 1us},
    };
    for (const auto& c : offsets) {
        auto s = vexsim::parse_window_edge(c.text);
        ASSERT_TRUE(s) << c.text;
        EXPECT_TRUE(s->is_offset) << c.text;
        EXPECT_EQ(s->offset, c.offset) << c.text;
    }
    auto at = vexsim::parse_window_edge("2025-03-01T10:00:00.5Z");
    ASSERT_TRUE(at);
    EXPECT_FALSE(at->is_offset);
    EXPECT_EQ(at->at, t0() + 500ms);

    // Among the refused: a number without its plus sign, an exponent, a later part with one digit
    // or above 59, a fourth part, a fraction before a colon, and a date without a time.
    for (const char* bad : {"", "+", "+-5", "90", "+1e3", "+inf", "+1.2.3", "+5x", "+1:3", "+1:60", "+1:61:00",
                            "+1:00:00:00", "+:30", "+1.5:00", "2025-03-01", "+ 5"}) {
        EXPECT_FALSE(vexsim::parse_window_edge(bad)) << bad;
    }
}

TEST(vexsim_replay, a_file_is_a_recording_only_by_its_header) {
    const struct {
        std::string bytes;
        line::recording::file_kind kind;
        char next;  // what reading goes on with
    } cases[] = {
        {"vexmon-recording 1\nX", line::recording::file_kind::recording, 'X'},
        {"vexmon-recording 2\n", line::recording::file_kind::other_version, 0},
        {"vexmon-recording 1\r\n", line::recording::file_kind::other_version, 0},
        {"[0123456789ABCD]", line::recording::file_kind::raw, '['},
        {"vexmon", line::recording::file_kind::raw, 'v'},  // shorter than a header
        {"", line::recording::file_kind::raw, 0},
    };
    // A matching header is consumed, so reading goes on with the data. Raw bytes must all still be
    // there, even when the file is shorter than a header and the check has run into its end.
    for (const auto& c : cases) {
        std::istringstream in(c.bytes);
        EXPECT_EQ(line::recording::detect(in), c.kind) << c.bytes;
        // Zero means that the case makes no claim about what is read next.
        if (c.next) {
            EXPECT_EQ(in.get(), c.next) << c.bytes;
        }
    }
}

TEST(vexsim_replay, chunks_are_read_past_notes_and_bad_lines_and_a_torn_end_is_dropped) {
    std::istringstream in(
        "# 2025-03-01T10:00:00.000000Z COM1 opened\n"
        "2025-03-01T10:00:00.000000Z [01]\\x0D\n"
        "garbage\n"
        "\n"
        "2025-03-01T10:00:00.100000Z \\B\n"
        "2025-03-01T10:00:00Z \\q\n"
        "vexmon-recording 1\n"
        "2025-03-01T10:00:01.000000Z {05}\n"
        "2025-03-01T10:00:02.000000Z [lost");
    std::vector<std::string> warnings;
    line::recording::chunk_reader reader(in, [&](const std::string& w) { warnings.push_back(w); });
    std::vector<std::string> got;
    line::recording::chunk c;
    while (reader.next(c)) got.push_back(line::recording::format_time(c.time) + " " + line::recording::escape(c.bytes));
    // The chunks are written back in the recording's own form, so one comparison covers both time
    // and bytes.
    EXPECT_EQ(got, (std::vector<std::string>{"2025-03-01T10:00:00.000000Z [01]\\x0D",
                                             "2025-03-01T10:00:00.100000Z \\B",
                                             "2025-03-01T10:00:01.000000Z {05}"}));
    // ASSERT, because the lines below index the three warnings.
    ASSERT_EQ(warnings.size(), 3u);
    // Numbered as in the file, whose line 1 is the header.
    EXPECT_NE(warnings[0].find("line 4 "), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("line 7 "), std::string::npos) << warnings[1];
    EXPECT_NE(warnings[2].find("line 10 is cut short"), std::string::npos) << warnings[2];
}

struct schedule_case {
    const char* name;
    // An empty edge leaves that side of the window open.
    std::optional<vexsim::window_edge> from, to;
    double speed;
    std::vector<microseconds> times;  // of the chunks, from t0
    std::vector<long> due_ms;         // -1 skipped; the list ends where the replay stops
};

vexsim::window_edge offset(microseconds d) { return {.is_offset = true, .offset = d}; }
vexsim::window_edge at(microseconds d) { return {.at = t0() + d}; }

TEST(vexsim_replay, each_chunk_goes_at_its_distance_from_the_first_one_sent) {
    const std::vector<microseconds> times = {0ms, 20ms, 1000ms, 1017ms, 5000ms, 65000ms};
    // A chunk is due at its distance from the first one sent, divided by the speed. From 500 ms
    // on, the first sent is the one at 1000 ms, and that becomes 0. In the clock window at double
    // speed, 1000 ms gives (1000 - 20) / 2 = 490. The end is inclusive: a chunk at exactly 1017 ms
    // still goes out.
    const schedule_case cases[] = {
        {"as recorded", {}, {}, 1, times, {0, 20, 1000, 1017, 5000, 65000}},
        {"four times faster", {}, {}, 4, times, {0, 5, 250, 254, 1250, 16250}},
        {"half speed", {}, {}, 0.5, times, {0, 40, 2000, 2034, 10000, 130000}},
        {"from an offset", offset(1s), {}, 1, times, {-1, -1, 0, 17, 4000, 64000}},
        {"from between chunks", offset(500ms), {}, 1, times, {-1, -1, 0, 17, 4000, 64000}},
        {"up to an offset", {}, offset(1017ms), 1, times, {0, 20, 1000, 1017}},
        {"a window by clock time", at(20ms), at(5s), 2, times, {-1, 0, 490, 498, 2490}},
        {"an empty window", offset(2s), offset(3s), 1, times, {-1, -1, -1, -1}},
        // The clock set back by a second: order kept, the lost time not waited for.
        {"a clock set back", {}, {}, 1, {0ms, 1000ms, 10ms, 1500ms}, {0, 1000, 1000, 1500}},
    };
    for (const auto& c : cases) {
        // Each case needs its own schedule, because the schedule remembers the first chunk it
        // sent.
        schedule plan(c.from, c.to, c.speed);
        std::vector<long> got;
        for (microseconds t : c.times) {
            // A value no case expects, so a send that left due unset would show up.
            microseconds due{-999};
            const auto a = plan.place(t0() + t, due);
            // Nothing is recorded for the stop, so a list shorter than the input shows where the
            // replay ended.
            if (a == schedule::action::stop) break;
            // The cast drops fractions: 1017 ms at four times the speed is 254.25 ms and counts as
            // 254.
            got.push_back(a == schedule::action::skip ? -1 : static_cast<long>(duration_cast<milliseconds>(due).count()));
        }
        EXPECT_EQ(got, c.due_ms) << c.name;
    }
}

}  // namespace
