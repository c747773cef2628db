// The activity counters on scripted streams: what is a key-up, a kerchunk, a
// time-out, and which day each belongs to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "status/activity.h"
#include "tests/status/script.h"

namespace {

using namespace status_test;
using std::chrono::sys_days;
using std::chrono::system_clock;
using std::chrono::year;

// Positions in the paths array of the figures that at() returns. In several tests link_1 is the
// path that must stay at zero while the main path is busy.
constexpr std::size_t main_path = 0;
constexpr std::size_t link_1 = 1;

// The time of day is an offset from UTC midnight, while the days under test are Berlin days: 21h +
// 59min on the 1st of June is 23:59 local, a minute before that day ends.
system_clock::time_point utc(int y, unsigned m, unsigned d, std::chrono::milliseconds time_of_day) {
    return sys_days{year{y} / static_cast<int>(m) / static_cast<int>(d)} + time_of_day;
}

// The script's model passes what it decodes to the attached counters. Spells get their length from
// s.advance, which moves s.now between frames.
class activity : public ::testing::Test {
protected:
    void SetUp() override {
        // Days as kept in Berlin: CET, CEST from the last Sunday in March to
        // the last Sunday in October.
        setenv("TZ", "Europe/Berlin", 1);
        // Makes the C library take up the new TZ; without it a local time conversion may go on
        // using the zone read earlier.
        tzset();
        s.model.attach(counts);
    }
    void TearDown() override {
        // Tests that run later in the same process must not inherit Berlin days.
        unsetenv("TZ");
        tzset();
    }
    // The figures are worked out as of s.now, so an open spell counts up to that moment. The
    // result is a copy: after an advance or a frame a test has to ask again.
    status::path_figures path(std::size_t p) { return counts.at(s.now).paths[p]; }
    // Starts the watch with every lamp dark.
    void start_at(system_clock::time_point wall) {
        // The clock is set before the empty frame, so that the lamps are first seen dark at the
        // chosen time and the next one to light counts as a change.
        s.now.wall = wall;
        s.frame({});
    }

    script s;
    status::activity counts;
};

TEST_F(activity, a_key_up_is_a_kerchunk_when_its_cor_goes_off_within_two_seconds) {
    s.frame({});
    // The rows at 1999 and 2000 ms pin the limit: exactly two seconds is no longer a kerchunk.
    const struct {
        std::chrono::milliseconds spell;
        bool kerchunk;
    } spells[] = {{1000ms, true}, {1999ms, true}, {2000ms, false}, {3000ms, false}};
    std::uint64_t keyups = 0, kerchunks = 0;
    for (const auto& c : spells) {
        s.advance(10s);
        s.frame({"COR Main"});
        s.advance(c.spell);
        s.frame({});
        ++keyups;
        // A true row adds one, so the expected kerchunks run 1, 2, 2, 2 while the key-ups run 1 to
        // 4.
        kerchunks += c.kerchunk;
        const auto p = path(main_path);
        EXPECT_EQ(p.today.keyups, keyups) << c.spell.count();
        EXPECT_EQ(p.total.kerchunks, kerchunks) << c.spell.count();
        EXPECT_EQ(p.today.kerchunks, kerchunks) << c.spell.count();
        ASSERT_TRUE(p.last_heard);
        EXPECT_EQ(p.last_heard->end, s.now.wall);
        EXPECT_EQ(p.last_heard->length, c.spell);
    }
    // Kerchunks count as receive time too: 1000 + 1999 + 2000 + 3000 ms. The ten-second pauses add
    // nothing.
    EXPECT_EQ(path(main_path).total.receive, 7999ms);
    EXPECT_EQ(path(main_path).today.receive, 7999ms);
    EXPECT_EQ(path(link_1).total.keyups, 0u);  // the other paths heard nothing
    EXPECT_FALSE(path(link_1).last_heard);
}

TEST_F(activity, a_time_out_is_tot_coming_on_while_watched) {
    s.frame({"Main TOT", "Link 1 TOT"});  // lit when first seen: not counted
    s.advance(1s);
    s.frame({"Link 1 TOT"});
    s.advance(1s);
    // Main TOT was seen dark in the frame before, so this is a change from off to on. Link 1 TOT
    // has been lit since the first frame and so stays at zero.
    s.frame({"Main TOT", "Link 1 TOT"});
    s.advance(1s);
    s.frame({"Main TOT", "Link 1 TOT"});  // still lit: the same time-out
    EXPECT_EQ(path(main_path).today.timeouts, 1u);
    EXPECT_EQ(path(main_path).total.timeouts, 1u);
    EXPECT_EQ(path(link_1).total.timeouts, 0u);
}

TEST_F(activity, a_lamp_found_lit_is_time_but_no_key_up) {
    s.frame({"COR Main", "PTT Main"});
    s.advance(1s);
    s.frame({"PTT Main"});  // a short spell, but its start was not seen
    s.advance(2s);
    // Closes the transmit spell at 1 s + 2 s; the 30 s that follow belong to no spell.
    s.model.line_lost(s.now);
    s.advance(30s);
    s.model.line_back(s.now);
    s.frame({"COR Main", "Main TOT"});  // lit after the gap: no key-up, no time-out
    s.advance(1s);
    s.frame({});
    const auto p = path(main_path);
    EXPECT_EQ(p.total.keyups, 0u);
    EXPECT_EQ(p.total.kerchunks, 0u);
    EXPECT_EQ(p.total.timeouts, 0u);
    // One second before the gap and one after it, both from spells whose beginning was not seen.
    EXPECT_EQ(p.total.receive, 2s);
    EXPECT_EQ(p.total.transmit, 3s);  // up to the last byte before the gap
}

TEST_F(activity, a_spell_open_when_the_line_is_lost_ends_at_the_last_byte) {
    s.frame({});
    s.advance(1s);
    s.frame({"COR Main", "PTT Main"});
    // Kept to compare with p.receiving, which holds the moment the spell began and not the latest
    // frame.
    const status::stamp began = s.now;
    s.advance(42s);
    auto p = path(main_path);
    ASSERT_TRUE(p.receiving);
    EXPECT_EQ(p.receiving->mono, began.mono);
    EXPECT_EQ(p.receiving_for, 42s);
    EXPECT_EQ(p.today.receive, 42s);  // the open spell so far
    EXPECT_EQ(p.total.transmit, 42s);
    ASSERT_TRUE(p.transmitting);

    s.advance(500ms);
    // The same lamps again: the spell goes on, and this frame merely supplies a later last byte.
    s.frame({"COR Main", "PTT Main"});
    const status::stamp last_byte = s.now;
    s.advance(10s);
    // The loss is reported with the stamp of the last byte, ten seconds old by now. The spell
    // therefore ends at 42 s + 500 ms, and neither the silence nor the minute after it is counted.
    s.model.line_lost(last_byte);
    s.advance(1min);
    p = path(main_path);
    EXPECT_FALSE(p.receiving);
    EXPECT_FALSE(p.transmitting);
    EXPECT_EQ(p.total.receive, 42500ms);
    EXPECT_EQ(p.today.transmit, 42500ms);
    ASSERT_TRUE(p.last_heard);
    EXPECT_EQ(p.last_heard->end, last_byte.wall);
    // The key-up was counted when COR came on, so losing the line does not take it back.
    EXPECT_EQ(p.total.keyups, 1u);
}

TEST_F(activity, a_cut_off_short_spell_is_no_kerchunk) {
    s.frame({});
    s.frame({"COR Main"});
    s.advance(500ms);
    s.model.line_lost(s.now);
    // Half a second is under the limit, but the spell was ended by the lost line and not by COR
    // going off, so its true length is unknown. Its time still counts.
    EXPECT_EQ(path(main_path).total.kerchunks, 0u);
    EXPECT_EQ(path(main_path).total.receive, 500ms);
}

TEST_F(activity, a_kerchunk_across_midnight_belongs_to_the_day_it_began) {
    // 23:59:59.5 in Berlin summer time.
    start_at(utc(2026, 6, 1, 21h + 59min + 59s));
    s.advance(500ms);
    s.frame({"COR Main"});
    s.advance(400ms);
    auto p = path(main_path);
    EXPECT_EQ(p.today.keyups, 1u);
    EXPECT_EQ(p.today.receive, 400ms);

    s.advance(600ms);  // 00:00:00.5
    s.frame({});
    p = path(main_path);
    // Asking for figures after local midnight is enough to move today on to the 2nd of June, which
    // begins at 22:00 UTC.
    EXPECT_EQ(counts.at(s.now).day.begin, utc(2026, 6, 1, 22h));
    EXPECT_EQ(p.today.keyups, 0u);
    EXPECT_EQ(p.today.kerchunks, 0u);
    EXPECT_EQ(p.today.receive, 500ms);  // split at midnight
    EXPECT_EQ(p.total.keyups, 1u);
    // The whole spell of 400 + 600 ms is measured against the limit, not the part in each day. It
    // counts for the 1st of June, hence zero today and one in total.
    EXPECT_EQ(p.total.kerchunks, 1u);
    EXPECT_EQ(p.total.receive, 1s);
}

TEST_F(activity, days_are_local_and_23_or_25_hours_long_when_the_clocks_change) {
    const struct {
        system_clock::time_point at, begin, end;
    } days[] = {
        {utc(2026, 1, 15, 12h), utc(2026, 1, 14, 23h), utc(2026, 1, 15, 23h)},
        {utc(2026, 6, 1, 21h + 59min), utc(2026, 5, 31, 22h), utc(2026, 6, 1, 22h)},
        {utc(2026, 3, 29, 12h), utc(2026, 3, 28, 23h), utc(2026, 3, 29, 22h)},   // 23 hours
        {utc(2026, 10, 25, 12h), utc(2026, 10, 24, 22h), utc(2026, 10, 25, 23h)},  // 25 hours
        {utc(2026, 10, 25, 23h), utc(2026, 10, 25, 23h), utc(2026, 10, 26, 23h)},
    };
    // The last row asks at the very instant where the row before it ends: a day includes its
    // beginning and excludes its end.
    for (const auto& d : days) {
        // Fresh counters that have heard nothing still know the day, which follows from the wall
        // time alone.
        status::activity fresh;
        const auto f = fresh.at({d.at, {}});
        EXPECT_EQ(f.day.begin, d.begin) << (d.at - d.begin).count();
        EXPECT_EQ(f.day.end, d.end) << (d.at - d.begin).count();
    }
}

TEST_F(activity, a_spell_over_the_short_day_is_split_at_both_midnights) {
    // 23:30 on the 28th of March to 00:30 on the 30th: 24 hours on air.
    start_at(utc(2026, 3, 28, 22h));
    s.advance(30min);
    s.frame({"COR Main", "PTT Main"});
    s.advance(13h + 30min);  // noon on the 29th, local midnight at 23:00Z
    auto p = path(main_path);
    EXPECT_EQ(p.today.keyups, 0u);
    EXPECT_EQ(p.total.keyups, 1u);
    // From 23:00 to 12:00 UTC. The half hour before midnight belongs to the 28th, as does the
    // key-up.
    EXPECT_EQ(p.today.receive, 13h);
    s.advance(10h + 30min);
    s.frame({});
    p = path(main_path);
    EXPECT_EQ(p.today.receive, 30min);
    EXPECT_EQ(p.today.transmit, 30min);
    // 30 min on the 28th, all 23 hours of the 29th and 30 min on the 30th.
    EXPECT_EQ(p.total.receive, 24h);
    EXPECT_EQ(p.total.kerchunks, 0u);
}

// Hours are counted from local midnight, so that a bar chart of today has
// each hour's minutes whole: a spell is split where an hour ends, open or closed.
TEST_F(activity, receive_and_transmit_time_is_split_by_local_hour) {
    // 09:50 in Berlin summer time.
    start_at(utc(2026, 6, 1, 7h + 50min));
    s.frame({"COR Main"});
    s.advance(20min);  // to 10:10, still open
    auto p = path(main_path);
    EXPECT_EQ(p.receive_hours[9], 10min);
    EXPECT_EQ(p.receive_hours[10], 10min);
    s.frame({"PTT Main"});  // COR off, PTT on at 10:10
    s.advance(2h);
    s.frame({});  // to 12:10
    p = path(main_path);
    EXPECT_EQ(p.receive_hours[9], 10min);
    EXPECT_EQ(p.receive_hours[10], 10min);
    // The two hours from 10:10 to 12:10 fall into three local hours as 50 + 60 + 10 minutes.
    EXPECT_EQ(p.transmit_hours[10], 50min);
    EXPECT_EQ(p.transmit_hours[11], 60min);
    EXPECT_EQ(p.transmit_hours[12], 10min);
    std::chrono::steady_clock::duration rx{}, tx{};
    for (int h = 0; h < 24; ++h) {
        rx += p.receive_hours[static_cast<std::size_t>(h)];
        tx += p.transmit_hours[static_cast<std::size_t>(h)];
    }
    // Nothing here crosses midnight, so the hours must add up to the day's figures: 20 minutes
    // received and 120 transmitted.
    EXPECT_EQ(rx, p.today.receive);
    EXPECT_EQ(tx, p.today.transmit);
    EXPECT_EQ(path(link_1).transmit_hours, status::hour_figures{});
}

TEST_F(activity, a_new_day_starts_its_hours_empty_and_takes_only_its_part_of_a_spell) {
    // 23:40 in Berlin summer time, on the air past midnight.
    start_at(utc(2026, 6, 1, 21h + 40min));
    s.frame({"PTT Link 1"});
    s.advance(30min);
    s.frame({});
    const auto p = path(link_1);
    EXPECT_EQ(p.transmit_hours[0], 10min);
    // Hour 23 matters most here: the 20 minutes before midnight went there, but on the day before.
    for (int h = 1; h < 24; ++h) EXPECT_EQ(p.transmit_hours[static_cast<std::size_t>(h)], 0min) << h;
}

TEST_F(activity, dtmf_digits_closer_than_two_seconds_form_one_sequence) {
    const auto t0 = s.now.wall;
    s.bytes("{01}");
    s.advance(1s);
    s.bytes("{02}");
    // The gap is measured from the digit before, not from the start of the sequence: this digit
    // comes 2.999 s after the first and still joins it.
    s.advance(1999ms);
    s.bytes("{0E}");
    s.advance(2s);
    // Exactly two seconds starts a new sequence. A code outside 0 to F is kept as a question mark.
    s.bytes("{0G}");
    ASSERT_EQ(counts.sequences().size(), 2u);
    EXPECT_EQ(counts.sequences()[0].digits, "12*");
    EXPECT_EQ(counts.sequences()[0].began, t0);
    EXPECT_EQ(counts.sequences()[1].digits, "?");
    EXPECT_EQ(counts.sequences()[1].began, s.now.wall);
}

TEST_F(activity, only_the_latest_sequences_are_kept_and_each_is_bounded) {
    for (int i = 0; i < 40; ++i) {
        // Three seconds is over the joining limit, so each of the 40 digits makes a sequence of
        // its own.
        s.advance(3s);
        s.bytes(std::string("{0") + "0123456789"[i % 10] + "}");
    }
    ASSERT_EQ(counts.sequences().size(), status::activity::sequences_kept);
    EXPECT_EQ(counts.sequences().front().digits, "4");  // the 25th of 40
    EXPECT_EQ(counts.sequences().back().digits, "9");
    EXPECT_EQ(counts.sequences().back().began, s.now.wall);

    // Separates the sevens from the last single digit, which they would otherwise extend.
    s.advance(3s);
    for (int i = 0; i < 40; ++i) {
        s.advance(100ms);
        s.bytes("{07}");
    }
    const auto& q = counts.sequences();
    // A full sequence is closed and the next digit opens another, even without a pause. The two
    // checks need a bound of 20 to 39 digits, so that 40 sevens make exactly two sequences.
    EXPECT_EQ(q[q.size() - 2].digits, std::string(status::activity::sequence_digits, '7'));
    EXPECT_EQ(q.back().digits, std::string(40 - status::activity::sequence_digits, '7'));
}

}  // namespace
