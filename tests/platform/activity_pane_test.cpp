// The activity pane's text from a scripted controller.
#include "platform/activity_pane.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "status/activity.h"
#include "tests/status/script.h"

namespace {

using namespace std::chrono_literals;
using status_test::script;

// Feeds a scripted controller's frames, DTMF bytes and passing time into a status model, then
// checks the pane's lines and the moment they would next change. SetUp attaches the activity
// record before a test sends anything, and sets the zone to UTC so that the expected clock times
// hold on any machine. The text and the next change are both worked out from the same model,
// activity, start of watch and script time, so tests move the clock with advance and never wait.
class pane : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        s.model.attach(activity);
        // Until a first frame comes, the silence warning counts its five seconds from this moment.
        watched = s.now;
    }
    std::vector<std::string> lines(int rows = 10, int cols = 80) {
        return platform::pane_lines({s.model, activity, watched}, s.now, rows, cols);
    }
    std::string all(int rows = 10, int cols = 80) {
        std::string text;
        for (const auto& l : lines(rows, cols)) text += l + "\n";
        return text;
    }
    std::optional<std::chrono::steady_clock::time_point> next() {
        return platform::pane_changes_next({s.model, activity, watched}, s.now);
    }

    script s;
    status::activity activity;
    status::stamp watched;
};

TEST_F(pane, shows_each_path_its_live_timer_and_todays_counts) {
    s.frame({});
    s.advance(1s);
    s.frame({"COR Main"});
    s.advance(1s);
    s.frame({});  // a kerchunk
    s.advance(10s);
    s.frame({"COR Main", "PTT Main"});
    s.advance(42s);
    s.frame({"COR Main", "PTT Main"});
    const auto got = lines();
    ASSERT_GE(got.size(), 3u) << all();
    // The first reception runs from 10:00:01 to 10:00:02, and "heard" gives its end and length.
    // The second is still live after 42 seconds, so it counts as a keyup and in the 43 seconds of
    // receive time, but not yet as heard.
    EXPECT_EQ(got[0], "Main    RX 00:42 TX 00:42  heard 10:00:02 for 00:01  today 2 keyups  1 kerchunk");
    EXPECT_EQ(got[1], "  0 time-outs  rx 0:00:43  tx 0:00:42");
    EXPECT_EQ(got[2].rfind("Link 1  idle  not heard  today 0 keyups", 0), 0u) << all();
    for (const auto& l : got) EXPECT_LE(l.size(), 80u);
}

TEST_F(pane, a_narrow_pane_wraps_every_line_within_its_width) {
    s.frame({"PTT Link 2"});
    s.advance(65min);
    const auto got = lines(25, 36);
    std::string text;
    for (const auto& l : got) {
        EXPECT_LE(l.size(), 36u) << l;
        text += l + "\n";
    }
    // No frame ends the transmission, so its timer runs on by the clock alone; past an hour it
    // gains an hours field.
    EXPECT_NE(text.find("Link 2  TX 1:05:00"), std::string::npos) << text;
    EXPECT_NE(text.find("  tx 1:05:00"), std::string::npos) << text;
}

TEST_F(pane, lists_the_latest_dtmf_sequences_newest_first_as_rows_allow) {
    s.frame({});
    s.bytes("{x1}{x2}");
    s.advance(3s);
    s.bytes("{xE}");  // digit 14 is *
    s.advance(1s);
    s.bytes("{xF}");
    const auto roomy = lines(10);
    ASSERT_EQ(roomy.size(), 8u) << all(10);
    // The gap of three seconds starts a new sequence, while digits one second apart join. The time
    // shown is that of the first digit, so "*#" reads 10:00:03.
    EXPECT_EQ(roomy[6], "DTMF 10:00:03  *#");
    EXPECT_EQ(roomy[7], "DTMF 10:00:00  12");
    const auto tight = lines(7);
    ASSERT_EQ(tight.size(), 7u);
    EXPECT_EQ(tight[6], "DTMF 10:00:03  *#");
}

TEST_F(pane, warns_of_a_silent_controller_only_after_five_seconds) {
    EXPECT_EQ(all().find("no status frame"), std::string::npos);
    EXPECT_EQ(next(), s.now.mono + 5s);
    s.advance(5s);
    EXPECT_NE(all().find("no status frame since 10:00:00"), std::string::npos) << all();
    s.frame({});
    EXPECT_EQ(all().find("no status frame"), std::string::npos);
    s.advance(5s);
    EXPECT_NE(all().find("no status frame since 10:00:05"), std::string::npos) << all();
    s.model.line_lost(s.now);
    EXPECT_EQ(all().find("no status frame"), std::string::npos) << "a lost line says so on the status line";
}

TEST_F(pane, wakes_only_for_a_running_timer_the_warning_or_midnight) {
    s.frame({});
    // Quiet, frames coming: nothing changes before the warning could.
    EXPECT_EQ(next(), s.now.mono + 5s);
    s.advance(300ms);
    s.frame({"PTT Main"});
    s.advance(1300ms);
    // Keyed 1.3 seconds ago, the timer shows one second and turns to two in 700 ms.
    EXPECT_EQ(next(), s.now.mono + 700ms) << "the timer's next whole second";
    s.advance(1s);
    s.frame({});
    // Frames keep coming all day: only midnight is left.
    s.advance(1s);
    const auto n = next();
    ASSERT_TRUE(n);
    // The last frame is one second old, so the warning could come in four seconds, within this
    // bound.
    EXPECT_LE(*n, s.now.mono + 5s);
}

}  // namespace
