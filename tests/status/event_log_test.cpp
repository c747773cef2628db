// The event log's lines, exactly as written.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "status/event_log.h"
#include "tests/status/script.h"

namespace {

using namespace status_test;
using std::chrono::sys_days;
using std::chrono::system_clock;
using std::chrono::year;
using lines_t = std::vector<std::string>;

// The wall time set in SetUp, as the log writes it: UTC with milliseconds. The two must be changed
// together.
const std::string t0 = "2026-12-24T14:02:11.123Z";

// The rest is given as finished JSON members, quotes included; the helper adds the time in front,
// the closing brace and the newline.
std::string line(const std::string& t, const std::string& rest) { return R"({"t":")" + t + "\"," + rest + "}\n"; }

// The initial member is present just for a lamp's first report and is left out, not written as
// false, for a change.
std::string lamp_line(const std::string& t, std::string_view label, bool on, bool initial = false) {
    return line(t, R"("lamp":")" + std::string(label) + R"(","on":)" + (on ? "true" : "false") +
                       (initial ? R"(,"initial":true)" : ""));
}

// The closing quote is part of the search, so a label does not match a longer one that begins with
// it.
bool names(const std::string& l, std::string_view label) {
    return l.find("\"lamp\":\"" + std::string(label) + "\"") != std::string::npos;
}

class event_log : public ::testing::Test {
protected:
    void SetUp() override {
        s.now.wall = sys_days{year{2026} / 12 / 24} + 14h + 2min + 11s + 123ms;
        s.model.attach(log);
    }
    // Hands over the lines so far and leaves none, so that each check sees just what was written
    // since the one before.
    lines_t take() { return std::exchange(lines, {}); }

    script s;
    lines_t lines;
    int calls = 0;
    int fail_at = -1;  // the append call that fails; -1 none
    // Stands in for the file. The count goes up for a failing call too, which is numbered from
    // zero and stores no line.
    status::event_log log{[this](std::string_view l) {
                              if (calls++ == fail_at) return false;
                              lines.emplace_back(l);
                              return true;
                          },
                          *status::parse_skip(status::default_skip)};
};

TEST_F(event_log, writes_start_digits_errors_line_and_stop_each_as_one_line) {
    log.start(s.now, "vexmon 4.17", "COM1 /dev/ttyUSB0");
    s.advance(1ms);
    // The digit of the third group is logged before its closing brace is due, so the asterisk
    // comes first and the error for the x after it.
    s.bytes("{05}" "{0G}" "{0E" "x");
    s.advance(1ms);
    // Fourteen lamp groups, then a 5 where the closing bracket belongs.
    s.bytes("[00000000000000" "5");
    s.model.line_lost(s.now);
    s.advance(998ms);
    s.model.line_back(s.now);
    log.stop(s.now, 3);
    lines_t rest = take();
    // The frame also reported its lamps for the first time; the other tests check those lines.
    std::erase_if(rest, [](const std::string& l) { return l.find("\"lamp\"") != std::string::npos; });
    const std::string t1 = "2026-12-24T14:02:11.124Z", t2 = "2026-12-24T14:02:11.125Z",
                      t3 = "2026-12-24T14:02:12.123Z";
    EXPECT_EQ(rest, (lines_t{
                        line(t0, R"("start":"vexmon 4.17","port":"COM1 /dev/ttyUSB0")"),
                        line(t1, R"("dtmf":"5")"),
                        line(t1, R"("dtmf":"?")"),
                        line(t1, R"("dtmf":"*")"),
                        line(t1, R"("error":"expected '}'")"),
                        line(t2, R"("error":"expected ']'")"),
                        line(t2, R"("line":"lost")"),
                        line(t3, R"("line":"back")"),
                        line(t3, R"("stop":3)"),
                    }));
}

TEST_F(event_log, a_group_first_heard_writes_its_lamps_once_then_only_changes) {
    // The bracket is left open on purpose: lamps are logged as their group arrives, without
    // waiting for the end of the frame.
    s.bytes("[0000000000000");  // groups 0 to 12, all dark
    lines_t want;
    for (int i = 0; i < status::lamp_of(13, 0); ++i)
        if (status::lamp_labels[static_cast<std::size_t>(i)] != "1 Second")
            want.push_back(lamp_line(t0, status::lamp_labels[static_cast<std::size_t>(i)], false, true));
    EXPECT_EQ(take(), want);

    const std::string t1 = "2026-12-24T14:02:11.124Z";
    s.advance(1ms);
    // Closes the earlier frame, then lights all four lamps of group 12. Three lines follow,
    // because the fourth lamp is 1 Second, which the default list skips.
    s.bytes("]" "[000000000000F");
    EXPECT_EQ(take(), (lines_t{lamp_line(t1, "Link 1 Hang", true), lamp_line(t1, "Link 2 Hang", true),
                               lamp_line(t1, "DVR Active", true)}));
    s.bytes("]" "[000000000000F");
    EXPECT_EQ(take(), lines_t{});
    // Group 12 goes dark, which is a change, while group 13 is heard for the first time. Its four
    // lamps are therefore all reported as initial, with Main TOT, the lowest bit, lit.
    s.bytes("]" "[00000000000001");
    EXPECT_EQ(take(), (lines_t{lamp_line(t1, "Link 1 Hang", false), lamp_line(t1, "Link 2 Hang", false),
                               lamp_line(t1, "DVR Active", false), lamp_line(t1, "Main TOT", true, true),
                               lamp_line(t1, "Link 1 TOT", false, true), lamp_line(t1, "Link 2 TOT", false, true),
                               lamp_line(t1, "Main Hang", false, true)}));
}

TEST_F(event_log, after_a_gap_only_the_lamps_that_differ_are_written) {
    s.frame({"COR Main", "PL Main"});
    s.model.line_lost(s.now);
    s.advance(1s);
    s.model.line_back(s.now);
    // Throws away the first reports and the lines for the loss and the return.
    take();
    // The log compares with the state from before the gap: COR Main is still lit and gives no
    // line, and PL Main is written as a plain change, not as initial.
    s.frame({"COR Main"});
    EXPECT_EQ(take(), lines_t{lamp_line("2026-12-24T14:02:12.123Z", "PL Main", false)});
}

TEST_F(event_log, skipped_lamps_are_left_out_altogether) {
    lines_t mine;
    status::event_log other{[&](std::string_view l) {
                                mine.emplace_back(l);
                                return true;
                            },
                            *status::parse_skip("COR Main, PTT Main")};
    // Both logs now hear the same model, each with its own skip list.
    s.model.attach(other);
    s.frame({"COR Main", "PTT Main", "1 Second"});
    s.frame({"PTT Main", "1 Second"});
    // 56 lamps less the two skipped, all from the first frame. The second frame changes COR Main
    // alone, which this log leaves out.
    EXPECT_EQ(mine.size(), 54u);
    for (const auto& l : mine) EXPECT_FALSE(names(l, "COR Main") || names(l, "PTT Main")) << l;
    EXPECT_EQ(std::count_if(mine.begin(), mine.end(), [](const std::string& l) { return names(l, "1 Second"); }), 1);
    // The default leaves out only the 1 Second lamp: 55 first reports and
    // COR Main going off.
    EXPECT_EQ(take().size(), 55u + 1u);
}

TEST(event_log_skip, parses_labels_separated_by_commas) {
    const struct {
        const char* list;
        std::vector<const char*> lamps;
    } good[] = {
        {"1 Second,DVR Active", {"1 Second", "DVR Active"}},
        {" COR Main ,, PTT Main ", {"COR Main", "PTT Main"}},
        {"", {}},
        {"DTMF Act.", {"DTMF Act."}},
    };
    // Blanks around a label and empty items are dropped. An empty list is valid and skips nothing,
    // so success has to be checked apart from the set.
    for (const auto& c : good) {
        status::lamp_set want;
        for (const char* l : c.lamps) want.set(static_cast<std::size_t>(status::lamp_index(l)));
        const auto got = status::parse_skip(c.list);
        ASSERT_TRUE(got) << c.list;
        EXPECT_EQ(*got, want) << c.list;
    }
    const std::pair<const char*, const char*> bad[] = {
        {"1 Second, Bogus ,DVR Active", "Bogus"}, {"cor main", "cor main"}, {"DTMF Act", "DTMF Act"}};
    // One unknown label rejects the whole list and is returned without its surrounding blanks.
    // Labels must match exactly, in case and down to the final point of DTMF Act.
    for (const auto& [list, name] : bad) {
        std::string unknown;
        EXPECT_FALSE(status::parse_skip(list, &unknown)) << list;
        EXPECT_EQ(unknown, name) << list;
    }
}

TEST_F(event_log, the_first_failed_append_stops_the_log) {
    // Call 0 is the start line and call 1 the first digit, so the second digit fails. The third
    // digit, the lamps, the lost line and the stop must not reach the sink.
    fail_at = 2;
    log.start(s.now, "vexmon 4.17", "COM1");
    s.bytes("{01}{02}{03}");
    s.frame({"COR Main"});
    s.model.line_lost(s.now);
    log.stop(s.now, 0);
    EXPECT_TRUE(log.failed());
    EXPECT_EQ(calls, 3);  // nothing tried after the failure
    EXPECT_EQ(lines, (lines_t{line(t0, R"("start":"vexmon 4.17","port":"COM1")"), line(t0, R"("dtmf":"1")")}));
}

TEST_F(event_log, a_port_name_that_is_not_utf8_still_makes_a_line) {
    log.start(s.now, "vexmon 4.17", "COM1 /dev/tty\xff");
    ASSERT_FALSE(log.failed());
    // The stray byte becomes U+FFFD, three bytes in UTF-8. They stand in an ordinary literal
    // because a raw one would keep the backslashes.
    EXPECT_EQ(take(), lines_t{line(t0, R"("start":"vexmon 4.17","port":"COM1 /dev/tty)" "\xef\xbf\xbd" "\"")});
}

}  // namespace
