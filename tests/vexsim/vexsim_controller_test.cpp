// The simulated controller: its stream, its activity, and what the display
// makes of it.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pc/dos.h"
#include "pc/test_seams.h"
#include "controller.h"
#include "vexmon/decoder.h"

namespace {

using vexsim::controller;
using vexsim::lamp;

// The controller's clock runs at ten ticks a second, so 36000 ticks are 3600 seconds. The count of
// status frames below depends on this.
constexpr int hour = 36000;  // ticks

// Plays a new controller for the given number of ticks. tick() appends to out, so the result is
// the whole stream in order, with no marks between ticks.
std::string run(std::uint64_t seed, bool errors, int ticks) {
    controller ctl({seed, errors});
    std::string out;
    for (int i = 0; i < ticks; ++i) ctl.tick(out);
    return out;
}

// Upper case only, as the frames are written. The cast matters because isdigit is undefined for a
// negative char.
bool is_hex(char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'); }

// A well-formed frame at the start of s: its length, else 0.
std::size_t frame_at(std::string_view s) {
    // A status frame is 16 bytes: a bracket, 14 hex digits of four lamps each (56 lamps), and a
    // bracket. The size is tested first, so the indexing stays inside s.
    if (s.size() >= 16 && s[0] == '[' && s[15] == ']') {
        for (int i = 1; i <= 14; ++i)
            if (!is_hex(s[i])) return 0;
        return 16;
    }
    // A DTMF frame is 4 bytes: the receiver, '0' to '3', then the tone as one hex digit. A '*'
    // keyed on the main receiver is {0E}.
    if (s.size() >= 4 && s[0] == '{' && s[1] >= '0' && s[1] <= '3' && is_hex(s[2]) && s[3] == '}')
        return 4;
    return 0;
}

TEST(vexsim_controller, one_seed_gives_one_stream) {
    const std::string a = run(7, true, hour / 4);
    EXPECT_EQ(a, run(7, true, hour / 4));
    EXPECT_NE(a, run(8, true, hour / 4));
    // Errors draw from the same generator as the traffic, so switching them on changes what
    // follows and does more than add bytes to the clean stream.
    EXPECT_NE(run(7, false, hour / 4), a);
}

TEST(vexsim_controller, without_errors_the_stream_is_nothing_but_frames) {
    for (std::uint64_t seed : {1, 2, 3}) {
        const std::string s = run(seed, false, 2 * hour);
        std::size_t at = 0, status = 0, dtmf = 0;
        while (at < s.size()) {
            // Frames are taken off the front one after another, so one stray byte anywhere makes
            // the length 0.
            std::size_t n = frame_at(std::string_view(s).substr(at));
            // This has to be an ASSERT: with a length of 0 the loop would stay at the same place
            // for ever.
            ASSERT_NE(n, 0u) << "seed " << seed << " at " << at << ": " << s.substr(at, 20);
            (n == 16 ? status : dtmf) += 1;
            at += n;
        }
        // Two hours are 7200 seconds. Frames sent for a change come on top of that, hence "at
        // least".
        EXPECT_GE(status, 2u * 3600);  // at least one a second
        EXPECT_GT(dtmf, 0u);
    }
}

TEST(vexsim_controller, a_change_is_sent_in_its_tick_and_a_quiet_panel_every_second) {
    controller ctl({3, false});
    vexsim::lamp_set before = ctl.lamps();
    // Counts the ticks in a row that brought no status frame.
    int quiet = 0;
    for (int t = 0; t < hour; ++t) {
        std::string out;
        ctl.tick(out);
        const std::string frame = vexsim::status_frame(ctl.lamps());
        // The first tick must send the panel even if no lamp has changed, since nothing has gone
        // out before it.
        if (ctl.lamps() != before || t == 0) {
            ASSERT_NE(out.find(frame), std::string::npos) << "tick " << t;
        }
        if (out.find('[') == std::string::npos) {
            // The count is raised before the comparison, so at most status_every_ticks - 1 silent
            // ticks may lie between two frames.
            ASSERT_LT(++quiet, controller::status_every_ticks) << "tick " << t;
        } else {
            // A tick's last status frame is the panel as the tick left it.
            ASSERT_EQ(out.substr(out.rfind('['), 16), frame) << "tick " << t;
            quiet = 0;
        }
        before = ctl.lamps();
    }
}

// The simulator's lamps against the display's own labels for them.
TEST(vexsim_controller, lamps_sit_where_the_display_labels_them) {
    const std::map<lamp, std::string> named = {
        {lamp::dtmf_link1, "DTMF Link 1"}, {lamp::dtmf_patch, "DTMF Patch"},
        {lamp::dtmf_control, "DTMF Control"}, {lamp::ptt_main, "PTT Main"},
        {lamp::ptt_link2, "PTT Link 2"}, {lamp::dtmf_main, "DTMF Main"},
        {lamp::pl_link2, "PL Link 2"}, {lamp::control_rx, "Control RX"},
        {lamp::dtmf_act, "DTMF Act."}, {lamp::pl_main, "PL Main"},
        {lamp::cor_main, "COR Main"}, {lamp::cor_link1, "COR Link 1"},
        {lamp::output5, "Output 5"}, {lamp::output1, "Output 1"},
        {lamp::output4, "Output 4"}, {lamp::analog1, "Analog 1"},
        {lamp::input4, "Input 4"}, {lamp::voice, "Voice"},
        {lamp::main_access, "Main Access"}, {lamp::link2_access, "Link 2 Access"},
        {lamp::phone_ring, "Phone Ring"}, {lamp::phone_off_hook, "Phone Off Hook"},
        {lamp::serial_log_on, "Serial Log-On"}, {lamp::cw_tone, "CW Tone"},
        {lamp::serial5, "Serial 5"}, {lamp::serial1, "Serial 1"},
        {lamp::link1_hang, "Link 1 Hang"}, {lamp::one_second, "1 Second"},
        {lamp::dvr_active, "DVR Active"}, {lamp::main_tot, "Main TOT"},
        {lamp::link2_tot, "Link 2 TOT"}, {lamp::main_hang, "Main Hang"},
    };
    // Each lamp is checked two ways: its number must pick the right label in the display's table,
    // and lighting it alone must set the right bit of the right digit.
    for (const auto& [l, label] : named) {
        const int n = static_cast<int>(l);
        EXPECT_EQ(label, dos::led_info[n / 4].label[n % 4]);
        vexsim::lamp_set one;
        one.set(l, true);
        std::string expect(14, '0');
        // Lamp n is bit n % 4 of digit n / 4. Lamp 6, for example, is bit 2 of the second digit,
        // so the frame is [04000000000000].
        expect[n / 4] = "0123456789ABCDEF"[1 << (n % 4)];
        EXPECT_EQ(vexsim::status_frame(one), "[" + expect + "]") << label;
    }
}

// False only when a holds and b does not.
bool implies(bool a, bool b) { return !a || b; }

TEST(vexsim_controller, the_repeater_behaves_like_one) {
    controller ctl({1, false});
    // An implication also passes when its left side is never true, so the test records which lamps
    // were seen lit and which dark, and checks at the end that the important ones were both.
    std::set<lamp> seen_lit, seen_dark;
    for (int t = 0; t < 2 * hour; ++t) {
        std::string out;
        ctl.tick(out);
        const auto& l = ctl.lamps();
        for (int n = 0; n < 56; ++n) {
            (l.lit(static_cast<lamp>(n)) ? seen_lit : seen_dark).insert(static_cast<lamp>(n));
        }
        // A carrier with its tone keys the transmitter; so does the tail after it.
        ASSERT_TRUE(implies(l.lit(lamp::main_access) || l.lit(lamp::main_hang), l.lit(lamp::ptt_main))) << t;
        ASSERT_TRUE(implies(l.lit(lamp::main_access), l.lit(lamp::cor_main) && l.lit(lamp::pl_main))) << t;
        // A timed-out over loses its access although the carrier is still there, which the next
        // check asks for.
        ASSERT_TRUE(implies(l.lit(lamp::main_tot), !l.lit(lamp::main_access))) << t;
        ASSERT_TRUE(implies(l.lit(lamp::main_tot), l.lit(lamp::cor_main))) << t;
        ASSERT_TRUE(implies(l.lit(lamp::pl_main), l.lit(lamp::cor_main))) << t;
        ASSERT_TRUE(implies(l.lit(lamp::ptt_link1), l.lit(lamp::link1_access))) << t;
        // A key sequence stretches its carrier past the last tone, so no tone may sound on a dark
        // receiver.
        ASSERT_TRUE(implies(l.lit(lamp::dtmf_main), l.lit(lamp::cor_main))) << t;
        // The tone goes out before the lamps are worked out in the same tick, and the activity
        // lamp must already show it.
        ASSERT_TRUE(implies(out.find('{') != std::string::npos, l.lit(lamp::dtmf_act))) << t;
    }
    for (lamp l : {lamp::cor_main, lamp::pl_main, lamp::ptt_main, lamp::main_access,
                   lamp::main_hang, lamp::main_tot, lamp::cor_link1, lamp::pl_link1,
                   lamp::ptt_link1, lamp::link1_hang, lamp::link1_access, lamp::cor_link2,
                   lamp::ptt_link2, lamp::link2_access, lamp::one_second, lamp::phone_ring,
                   lamp::phone_off_hook, lamp::dtmf_main, lamp::dtmf_act, lamp::control_rx,
                   lamp::dtmf_control, lamp::cw_tone, lamp::output1}) {
        EXPECT_TRUE(seen_lit.count(l) && seen_dark.count(l)) << static_cast<int>(l);
    }
}

// What the malformed pieces of an --errors stream look like.
std::set<std::string> kinds_of_damage(const std::string& s) {
    // Walks the stream and names each piece that is not a whole frame. Good frames are taken
    // first; the other branches tell the pieces apart by where the closer or the line end stands.
    std::set<std::string> kinds;
    std::size_t at = 0;
    while (at < s.size()) {
        std::string_view rest = std::string_view(s).substr(at);
        if (std::size_t n = frame_at(rest)) {
            at += n;
        } else if (rest.starts_with("{}")) {
            kinds.insert("empty dtmf");
            at += 2;
        } else if (rest.size() >= 5 && rest[0] == '{' && rest[4] == '}') {
            // An extra character before the brace, as in {05X}, moves the closer from index 3 to
            // index 4.
            kinds.insert("dtmf too long");
            at += 5;
        } else if (rest.size() >= 17 && rest[0] == '[' && rest[16] == ']') {
            // Fifteen digits instead of 14 put the closing bracket at index 16.
            kinds.insert("status too long");
            at += 17;
        } else if (rest.size() >= 7 && rest[0] == '[' && rest[6] == ']') {
            // An opening bracket, five digits and a closer: 7 bytes.
            kinds.insert("status cut short");
            at += 7;
        } else if (rest.size() >= 17 && rest[0] == '[' && rest.substr(15, 2) == "\r\n") {
            // All 14 digits are there, but a line end stands at index 15 in place of the bracket.
            kinds.insert("status unclosed");
            at += 17;
        } else if (rest.starts_with("\r\n")) {
            kinds.insert("line end");
            at += 2;
        } else {
            std::size_t end = rest.find("\r\n");
            EXPECT_NE(end, std::string_view::npos) << rest.substr(0, 20);
            // EXPECT only records the failure, so the loop must be left here; there is no line end
            // to move past.
            if (end == std::string_view::npos) break;
            for (char c : rest.substr(0, end)) EXPECT_TRUE(std::isprint(static_cast<unsigned char>(c)));
            kinds.insert("text");
            at += end + 2;
        }
    }
    return kinds;
}

TEST(vexsim_controller, errors_bring_every_kind_of_damage) {
    const std::set<std::string> all = {"empty dtmf", "dtmf too long", "status too long",
                                       "status cut short", "status unclosed", "line end",
                                       "text"};
    // 18000 ticks with an error in about one of 50 give some 360 errors over seven kinds. The sets
    // must be equal, so a piece of an unlisted kind fails too.
    EXPECT_EQ(kinds_of_damage(run(1, true, hour / 2)), all);
    EXPECT_TRUE(kinds_of_damage(run(1, false, hour / 2)).empty());
}

TEST(vexsim_controller, the_display_shows_both_messages_and_the_true_panel) {
    // The screen and the display keep their state outside the test, so it is reset before and
    // after.
    pc::test::reset();
    dos::window(2, 2, 80, 24);
    dos::process_sci_in(']');
    controller ctl({4, true});
    std::string out;
    for (int t = 0; t < hour / 2; ++t) {
        out.clear();
        ctl.tick(out);
        for (char c : out) dos::process_sci_in(c);
    }
    // Both messages are exactly 20 characters long, two spaces included, and are read from the
    // second character of the row.
    EXPECT_EQ(pc::test::row_text(17).substr(1, 20), "Error:  expected ']'");
    EXPECT_EQ(pc::test::row_text(23).substr(1, 20), "Error:  expected '}'");

    // Run on to a tick that ends in a whole frame: the panel is then the truth.
    do {
        // An injected error may follow the status frame, so ticks are run until the last 16 bytes
        // are the current panel. The size is tested first because substr throws when its start
        // lies past the end.
        out.clear();
        ctl.tick(out);
        for (char c : out) dos::process_sci_in(c);
    } while (out.size() < 16 || out.substr(out.size() - 16) != vexsim::status_frame(ctl.lamps()));
    for (int n = 0; n < 56; ++n) {
        const auto& g = dos::led_info[n / 4];
        // The four lamps of a group share a column and stand on consecutive rows. Lamp 6 is the
        // third row of the second group.
        const int col = g.x_offset + 4 + 1, row = g.y_offset + n % 4 + 3 + 1;
        EXPECT_EQ(pc::test::char_at(col, row), ctl.lamps().lit(static_cast<lamp>(n)) ? 'X' : '.')
            << g.label[n % 4];
    }
    pc::test::reset();
}

}  // namespace
