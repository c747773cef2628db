// A display's side of a shared line, fed chunks and panels by hand: what it
// hands the display, in order, and the bytes it counts as lost.
#include "line/line_follower.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = line::line_follower::clock;

const std::string run_a = "aaaaaaaaaaaaaaaa";
const std::string run_b = "bbbbbbbbbbbbbbbb";

// `panel`: the offset of the newest panel when the chunk was cut.
std::string chunk(const std::string& run, std::uint64_t offset, std::uint8_t state, const std::string& bytes,
                  std::uint64_t panel = 0) {
    return line::chunk_payload(run, offset, state, panel, bytes);
}

std::string panel(const std::string& run, std::uint64_t offset, const std::string& groups = "",
                  const std::string& ticker = "", std::uint64_t digits = 0) {
    return line::panel_json({run, offset, groups, ticker, digits, false, false});
}

std::string taken(line::line_follower& f) {
    std::string out;
    std::uint8_t b;
    while (f.take(b)) out += static_cast<char>(b);
    return out;
}

TEST(line_follower, feeds_the_panel_then_the_chunks_after_it) {
    line::line_follower f;
    EXPECT_TRUE(f.on_chunk(chunk(run_a, 0, 0, "[12]")));  // before any panel: held
    EXPECT_EQ(f.ready(), 0u);
    EXPECT_TRUE(f.on_panel(panel(run_a, 4, "12")));
    EXPECT_EQ(taken(f), "[12]");  // the held chunk was the panel's already
    EXPECT_TRUE(f.on_chunk(chunk(run_a, 4, 0, "[34")));
    EXPECT_TRUE(f.on_chunk(chunk(run_a, 7, 3, "]{1")));
    EXPECT_EQ(taken(f), "[34]{1");
    EXPECT_EQ(f.lost_bytes(), 0u);
    EXPECT_TRUE(f.following());
    EXPECT_EQ(f.run(), run_a);
}

TEST(line_follower, a_chunk_across_the_panel_is_cut_and_the_decoder_brought_to_the_cut) {
    // The line: "[AB][CDE]"; the panel is current to offset 6, "[AB][C".
    line::line_follower f;
    f.on_chunk(chunk(run_a, 0, 0, "[AB]"));
    f.on_chunk(chunk(run_a, 4, 0, "[CDE]"));
    f.on_panel(panel(run_a, 6, "CB"));
    // The panel's frame, then one digit into a frame so that "DE]" goes on
    // setting groups 1 and 2 as it did on the line.
    EXPECT_EQ(taken(f), "[CB][CDE]");
    EXPECT_EQ(f.shown().state(), 0);
}

TEST(line_follower, joining_between_a_dtmf_frame_and_its_digit_still_draws_the_digit) {
    line::line_follower f;
    f.on_panel(panel(run_a, 2));
    f.on_chunk(chunk(run_a, 2, 22, "7}"));  // the line had "{1" before
    EXPECT_EQ(taken(f), "{07}");
    EXPECT_EQ(f.shown().dtmf_digits(), 1u);
}

TEST(line_follower, joining_after_a_dtmf_digit_leaves_the_display_there_for_what_follows) {
    // The line: "{17" then "x", which is no '}'.
    line::line_follower f;
    f.on_panel(panel(run_a, 3, "", "7", 1));
    f.on_chunk(chunk(run_a, 3, 23, "x"));
    EXPECT_EQ(taken(f), "{07x");
    EXPECT_EQ(f.shown().missing_braces(), 1u);
}

TEST(line_follower, a_chunk_that_knows_of_a_newer_panel_waits_for_it) {
    // The line: "[1]" "{05}" "[2]"; this display subscribed after "{05}" was
    // sent, and the panel that followed it comes after "[2]".
    line::line_follower f;
    f.on_panel(panel(run_a, 3, "1"));
    f.on_chunk(chunk(run_a, 7, 0, "[2]", 7));
    EXPECT_EQ(taken(f), "[1]");
    f.on_panel(panel(run_a, 7, "1", "5", 1));
    EXPECT_EQ(taken(f), "[1]{05" "]" "[2]");
    EXPECT_EQ(f.lost_bytes(), 0u);
    // Once following, a panel of the moment is only kept.
    f.on_panel(panel(run_a, 10, "2", "5", 1));
    EXPECT_EQ(taken(f), "");
    // A hole after a panel that changed nothing is no loss.
    line::line_follower g;
    g.on_panel(panel(run_a, 3, "1"));
    g.on_chunk(chunk(run_a, 7, 0, "[2]", 3));
    EXPECT_EQ(taken(g), "[1][2]");
    EXPECT_EQ(g.lost_bytes(), 0u);
}

TEST(line_follower, a_newer_panel_feeds_only_the_digits_the_first_one_did_not) {
    const std::string sixty = std::string(30, '1') + std::string(30, '2');
    line::line_follower f;
    f.on_panel(panel(run_a, 400, "", sixty, 100));
    EXPECT_EQ(f.shown().dtmf_digits(), 60u);
    f.on_chunk(chunk(run_a, 416, 0, "[3]", 416));
    f.on_panel(panel(run_a, 416, "", sixty.substr(2) + "34", 102));
    EXPECT_EQ(f.shown().dtmf_digits(), 62u);
    const std::string bytes = taken(f);
    EXPECT_EQ(bytes.substr(bytes.size() - 14), "{02" "{03}{04" "][3]");
}

TEST(line_follower, a_hole_in_the_offsets_is_lost_bytes_and_a_newer_panel_makes_it_good) {
    line::line_follower f;
    f.on_panel(panel(run_a, 0));
    f.on_chunk(chunk(run_a, 0, 0, "[1]"));
    EXPECT_EQ(taken(f), "[1]");
    // Lost: "{05}[2" (offsets 3 to 8); the panel after it was not.
    f.on_panel(panel(run_a, 9, "2", "5", 1));
    f.on_chunk(chunk(run_a, 9, 3, "]"));
    EXPECT_EQ(f.lost_bytes(), 6u);
    EXPECT_EQ(taken(f), "[2]{05" "[2" "]");
    // A hole the latest panel knows nothing more of: only counted.
    f.on_chunk(chunk(run_a, 20, 0, "[3]"));
    EXPECT_EQ(f.lost_bytes(), 16u);
    EXPECT_EQ(taken(f), "[3]");
}

TEST(line_follower, after_a_restart_the_runs_next_panel_feeds_only_the_digits_this_display_lacks) {
    line::line_follower f;
    f.on_panel(panel(run_a, 0));
    f.on_chunk(chunk(run_a, 0, 0, "{01}{02}"));
    EXPECT_EQ(taken(f), "{01}{02}");
    f.restart();  // the broker went away; digit 3 came meanwhile
    f.on_chunk(chunk(run_a, 40, 0, "[5]"));
    EXPECT_EQ(f.ready(), 0u);
    f.on_panel(panel(run_a, 40, "", "123", 3));
    EXPECT_EQ(taken(f), "{03" "]" "[5]");
    EXPECT_EQ(f.shown().dtmf_digits(), 3u);
    EXPECT_EQ(f.lost_bytes(), 0u);
}

TEST(line_follower, a_new_run_is_taken_from_its_panel_its_digits_counted_afresh) {
    line::line_follower f;
    f.on_panel(panel(run_a, 0));
    f.on_chunk(chunk(run_a, 0, 0, "{01}{02}[FF]"));
    taken(f);
    // The bridge started again: its run counts from 0.
    f.on_chunk(chunk(run_b, 0, 0, "{09}"));
    EXPECT_EQ(f.ready(), 0u);
    f.on_chunk(chunk(run_b, 4, 0, "[00]"));
    f.on_panel(panel(run_b, 4, "", "9", 1));
    EXPECT_EQ(taken(f), "{09" "]" "[00]");
    EXPECT_EQ(f.run(), run_b);
    EXPECT_EQ(f.lost_bytes(), 0u);
    // A late chunk of the old run is no longer followed.
    f.on_chunk(chunk(run_a, 12, 0, "{03}"));
    f.on_panel(panel(run_b, 8, "00", "9", 1));
    EXPECT_EQ(taken(f), "");
}

// Another publisher on the site's topics, live (no retained flag): whatever
// it sends, the run followed goes on being shown, and the broker is asked.
TEST(line_follower, live_messages_of_another_run_never_end_the_run_followed) {
    const std::string foreign = "zzzz";
    struct {
        const char* what;
        std::vector<std::pair<bool, std::string>> sent;  // chunk?, payload
    } table[] = {
        {"one panel", {{false, panel(foreign, 0, "99")}}},
        {"a panel and its chunks", {{false, panel(foreign, 0)}, {true, chunk(foreign, 0, 0, "[77]")}}},
        {"chunks alone", {{true, chunk(foreign, 0, 0, "[77]")}, {true, chunk(foreign, 4, 0, "[66]")}}},
        {"the old run's panel", {{false, panel(run_b, 50, "55")}}},
    };
    for (const auto& c : table) {
        auto t = clock_type::time_point{} + 1h;
        line::line_follower f;
        f.on_panel(panel(run_b, 0), true, t);
        f.on_panel(panel(run_a, 0, "1"), true, t);  // run_b ended: retired
        taken(f);
        f.checking(t);
        for (int round = 0; round < 3; ++round) {
            t += 10s;  // long past any silence
            for (const auto& [is_chunk, payload] : c.sent) {
                if (is_chunk) {
                    EXPECT_TRUE(f.on_chunk(payload, t)) << c.what;
                } else {
                    EXPECT_TRUE(f.on_panel(payload, false, t)) << c.what;
                }
            }
            // The broker is asked, at its pace, and its answer names run_a.
            ASSERT_TRUE(f.check_due()) << c.what;
            EXPECT_LE(*f.check_due(), t) << c.what;
            f.checking(t);
            f.on_panel(panel(run_a, 0, "1"), true, t);
        }
        EXPECT_EQ(f.run(), run_a) << c.what;
        f.on_chunk(chunk(run_a, 0, 0, "[2]"), t);
        EXPECT_EQ(taken(f), "[2]") << c.what;
    }
}

TEST(line_follower, the_brokers_panel_of_a_new_run_is_taken_at_once_with_its_held_chunks) {
    auto t = clock_type::time_point{} + 1h;
    line::line_follower f;
    f.on_panel(panel(run_a, 0), true, t);
    f.on_chunk(chunk(run_a, 0, 0, "[1]"), t);
    taken(f);
    // The bridge started again: chunks, then its panel live, then the broker's.
    f.on_chunk(chunk(run_b, 0, 0, "[2]"), t);
    f.on_panel(panel(run_b, 0), false, t);
    f.on_chunk(chunk(run_b, 3, 0, "[3]"), t);
    EXPECT_EQ(f.run(), run_a);
    EXPECT_EQ(taken(f), "");
    ASSERT_TRUE(f.check_due());
    f.checking(t);
    f.on_panel(panel(run_b, 0), true, t + 5ms);
    EXPECT_EQ(f.run(), run_b);
    EXPECT_EQ(taken(f), "[2][3]");
    // The old run's late chunk shows nothing.
    f.on_chunk(chunk(run_a, 3, 0, "[9]"), t + 10ms);
    EXPECT_EQ(taken(f), "");
}

// With no panel held by the broker, a live run replaces one that has gone
// quiet, and only then.
TEST(line_follower, a_live_run_replaces_a_quiet_one_only_when_the_broker_holds_no_panel) {
    struct {
        const char* what;
        std::chrono::milliseconds followed_quiet;  // before the other run's last chunk
        std::chrono::milliseconds asked_before;    // the check, before that chunk
        bool broker_answered;
        bool taken;
    } table[] = {
        {"quiet, asked, no answer", 6000ms, 1500ms, false, true},
        {"followed run still talking", 2000ms, 1500ms, false, false},
        {"answer still awaited", 6000ms, 500ms, false, false},
        {"broker named the run followed", 6000ms, 1500ms, true, false},
    };
    for (const auto& c : table) {
        const auto t0 = clock_type::time_point{} + 1h;
        line::line_follower f(5s);
        f.on_panel(panel(run_a, 0), true, t0);
        const auto last = t0 + c.followed_quiet;
        const auto first_other = last - 1900ms;
        f.on_panel(panel(run_b, 0, "7"), false, first_other);
        f.checking(last - c.asked_before);
        if (c.broker_answered) f.on_panel(panel(run_a, 0), true, last - c.asked_before + 5ms);
        f.on_chunk(chunk(run_b, 0, 0, "[8]"), last);
        EXPECT_EQ(f.run(), c.taken ? run_b : run_a) << c.what;
        EXPECT_EQ(taken(f), c.taken ? "[7][8]" : "") << c.what;
    }
}

// Chunks of a run not followed, with no bytes at all, stream in: what is
// held stays bounded in count and in bytes, and the site's panel still works.
TEST(line_follower, a_flood_of_empty_chunks_holds_a_bounded_number) {
    line::line_follower f;
    const std::string flood_run = "bbbb";
    for (std::uint64_t n = 0; n < 2000000; ++n) f.on_chunk(chunk(flood_run, n, 0, ""));
    EXPECT_LE(f.held_chunks(), line::line_follower::max_held_chunks);
    EXPECT_LE(f.held_bytes(), line::line_follower::max_held);
    for (std::uint64_t n = 0; n < 200; ++n) f.on_chunk(chunk(run_b, n * 2000, 0, std::string(2000, 'x')));
    EXPECT_LE(f.held_bytes(), line::line_follower::max_held);
    f.on_panel(panel(run_a, 0, "5"));
    EXPECT_EQ(taken(f), "[5]");
    EXPECT_EQ(f.held_chunks(), 0u);
}

// Panels of the run followed, each newer, none of them followed by a chunk,
// while the display takes nothing: what waits for it stays bounded.
TEST(line_follower, a_flood_of_panels_while_the_display_takes_nothing_stays_bounded) {
    line::line_follower f;
    for (std::uint64_t n = 0; n < 400000; ++n) f.on_panel(panel(run_a, n + 1, "0123456789ABCD", "*", 1));
    EXPECT_LE(f.ready(), line::line_follower::max_ready + 1024);
    EXPECT_TRUE(f.following());
}

TEST(line_follower, offsets_near_two_to_the_64_never_wrap) {
    constexpr std::uint64_t top = UINT64_MAX;
    struct {
        std::uint64_t offset;
        std::size_t size;
        bool accepted;
    } table[] = {
        {top - 4, 208, false},
        {top, 1, false},
        {top - 208, 208, true},  // ends exactly at 2^64 - 1
    };
    for (const auto& c : table) {
        line::line_follower f;
        f.on_panel(panel(run_a, 0));
        f.on_chunk(chunk(run_a, 0, 0, "[1]"));
        taken(f);
        EXPECT_EQ(f.on_chunk(chunk(run_a, c.offset, 0, std::string(c.size, '0'))), c.accepted) << c.offset;
        const std::uint64_t lost = f.lost_bytes();
        EXPECT_EQ(lost, c.accepted ? c.offset - 3 : 0u) << c.offset;
        // Whatever came, a later chunk neither moves the count back nor is
        // taken from before the position.
        f.on_chunk(chunk(run_a, 3, 0, "[2]"));
        EXPECT_GE(f.lost_bytes(), lost);
        EXPECT_EQ(taken(f).find("[2]") != std::string::npos, !c.accepted) << c.offset;
    }
}

TEST(line_follower, what_is_not_a_chunk_or_a_panel_changes_nothing) {
    line::line_follower f;
    EXPECT_FALSE(f.on_panel("offline"));
    EXPECT_FALSE(f.on_chunk("{01}"));
    EXPECT_FALSE(f.following());
    f.on_panel(panel(run_a, 0, "1"));
    EXPECT_FALSE(f.on_chunk("zz 3\n[2]"));
    EXPECT_FALSE(f.on_panel("{\"run\":1}"));
    EXPECT_EQ(taken(f), "[1]");
    EXPECT_EQ(f.lost_bytes(), 0u);
}

}  // namespace
