// The shared line's formats: a chunk's header, the panel's JSON, and the
// bytes that bring a display to a panel.
#include "line/shared_line.h"

#include <gtest/gtest.h>

#include <string>

#include "line/frame_tracker.h"

namespace {

// Holds NUL, newline and space as data, and two more newlines at the end, where a reader that
// trims or stops at a line end would lose them.
std::string every_byte() {
    std::string s;
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s + "\n\n";
}

TEST(chunk, carries_run_offset_state_panel_and_every_byte_value) {
    const std::string bytes = every_byte();
    const std::string payload = line::chunk_payload("5f0c2a9e1b7d3c48", 123456789012ull, 23, 123456789000ull, bytes);
    // The header is four fields with single spaces and a newline: 16 + 1 + 12 + 1 + 2 + 1 + 12 + 1
    // makes 46 characters.
    EXPECT_EQ(payload.substr(0, 46), "5f0c2a9e1b7d3c48 123456789012 23 123456789000\n");
    const auto c = line::parse_chunk(payload);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->run, "5f0c2a9e1b7d3c48");
    EXPECT_EQ(c->offset, 123456789012ull);
    EXPECT_EQ(c->state, 23);
    EXPECT_EQ(c->panel, 123456789000ull);
    // Only the first newline ends the header. The later ones, like the spaces and the NUL, belong
    // to the data.
    EXPECT_EQ(c->bytes, bytes);
    // A header with nothing after it is a valid chunk without data, unlike the same text without
    // its newline below.
    EXPECT_EQ(line::parse_chunk("r 0 0 0\n")->bytes, "");
}

TEST(chunk, a_payload_with_a_broken_header_is_none) {
    // The header needs exactly four fields, a run that is not empty, and its newline. Numbers take
    // no sign and must fit 64 bits, which the one with twenty nines does not. The state must be
    // one the tracker can be in: 1 and 17 are not, and 256 must not wrap round to 0.
    for (const char* bad : {"", "r 0 0 0", "r 0 0\n[", "r 0 0 0 0\n", "r x 0 0\n", "r -1 0 0\n", "r 1 17 0\n",
                            "r 1 256 0\n", " 1 0 0\n", "r  0 0\n", "r 1 1 0\n", "r 99999999999999999999 0 0\n",
                            "r 5 0 x\n"}) {
        EXPECT_FALSE(line::parse_chunk(bad)) << bad;
    }
}

// Six digits counted and six shown in the ticker. The two have to agree for the JSON to be
// accepted, so change them together.
line::line_panel sample() {
    return {"5f0c2a9e1b7d3c48", 99, "0F0F0000000000", "159*#?", 6, false, true};
}

TEST(panel, its_json_reads_back_as_it_was) {
    const line::line_panel p = sample();
    const std::string json = line::panel_json(p);
    // Pins the exact text, including the order of the fields and the absence of spaces. The helper
    // in the next test relies on the value following directly after the colon.
    EXPECT_EQ(json,
              R"({"run":"5f0c2a9e1b7d3c48","offset":99,"groups":"0F0F0000000000","ticker":"159*#?",)"
              R"("dtmf_digits":6,"missing_bracket":false,"missing_brace":true})");
    const auto back = line::parse_panel(json);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->same_screen(p));
    EXPECT_EQ(back->offset, 99u);
}

TEST(panel, json_out_of_its_range_is_none) {
    const std::string good = line::panel_json(sample());
    // Swaps the value of one field in good JSON; the field has to be there. The 3 skips two quotes
    // and the colon: for "offset" the value begins 9 characters on. For a string the search for
    // the end starts at its closing quote, so a comma or brace inside it would not cut it short.
    auto with = [&](const std::string& field, const std::string& value) {
        std::string s = good;
        const auto at = s.find("\"" + field + "\":");
        const auto from = at + field.size() + 3;
        const auto to = s.find_first_of(",}", s[from] == '"' ? s.find('"', from + 1) : from);
        return s.replace(from, to - from, value);
    };
    // Apart from the first three, each entry breaks a single field of JSON that is otherwise good,
    // so the refusal can only come from that field. Values of the wrong type are refused, not
    // converted: a quoted offset, or 1 for a boolean.
    const std::string bad[] = {
        "",
        "[]",
        "{\"run\":\"r\"}",
        with("groups", "\"0F0F00000000000\""),  // 15 groups
        with("groups", "\"0f\""),
        with("ticker", "\"15x\""),
        with("ticker", "\"15\""),  // 6 digits, 2 shown
        with("dtmf_digits", "-1"),
        with("offset", "\"99\""),
        with("missing_brace", "1"),
        with("run", "\"\""),
    };
    for (const std::string& b : bad) EXPECT_FALSE(line::parse_panel(b)) << b;
    // Past 60 digits the ticker is full.
    line::line_panel many = sample();
    many.dtmf_digits = 500;
    many.ticker = std::string(60, '7');
    EXPECT_TRUE(line::parse_panel(line::panel_json(many)));
    // Now 59 digits are shown for 500 counted. The ticker must hold the smaller of the count and
    // 60, so one too few is refused.
    many.ticker.pop_back();
    EXPECT_FALSE(line::parse_panel(line::panel_json(many)));
}

TEST(panel_bytes, feed_the_groups_the_missing_digits_and_the_messages_not_yet_shown) {
    const std::string g14 = "0123456789ABCD";
    // With 5 digits counted and 3 shown, only the last two of the ticker go out: '#' as {0F} and
    // '?' as {0G}. A message is brought about by a 0 where the closing bracket or brace belongs,
    // and left out if it was already shown. With no digit to send there is no frame to carry the
    // brace message, so nothing is sent. A display ahead of the panel, 9 against 5, also gets
    // nothing.
    struct {
        line::line_panel p;
        line::shown_so_far shown;
        const char* want;
    } table[] = {
        {{"r", 0, "", "", 0, false, false}, {}, ""},
        {{"r", 0, "0F", "", 0, false, false}, {}, "[0F]"},
        {{"r", 0, g14, "", 0, true, false}, {}, "[0123456789ABCD0"},
        {{"r", 0, g14, "", 0, true, false}, {0, true, false}, "[0123456789ABCD]"},
        {{"r", 0, "", "12*#?", 5, false, false}, {3, false, false}, "{0F}{0G"},
        {{"r", 0, "", "12*#?", 5, false, true}, {3, false, false}, "{0F}{0G0"},
        {{"r", 0, "", "12*#?", 5, false, true}, {3, false, true}, "{0F}{0G"},
        {{"r", 0, "", "12*#?", 5, false, true}, {5, false, false}, ""},
        {{"r", 0, "", "12*#?", 5, false, false}, {9, false, false}, ""},
        {{"r", 0, "7", "A", 1, false, false}, {}, "[7]{0A"},
    };
    for (const auto& c : table) {
        EXPECT_EQ(line::panel_bytes(c.p, c.shown), c.want) << line::panel_json(c.p) << " run digits " << c.shown.run_digits;
    }
}

TEST(panel_bytes, a_display_far_behind_gets_the_whole_ticker_once) {
    line::line_panel p{"r", 0, "", std::string(30, '1') + std::string(30, '2'), 1000, false, true};
    // All 1000 digits are missing on this display, but the ticker only keeps the last 60, so no
    // more than those can be sent.
    const std::string bytes = line::panel_bytes(p, {});
    line::frame_tracker t;
    for (char c : bytes) t.feed(static_cast<std::uint8_t>(c));
    EXPECT_EQ(t.dtmf_digits(), 60u);
    // The message belongs to the last frame alone. The 59 before it are closed properly, or the
    // count would be higher.
    EXPECT_EQ(t.missing_braces(), 1u);
    EXPECT_EQ(t.missing_brackets(), 0u);
    EXPECT_EQ(bytes.substr(0, 4), "{01}");
    EXPECT_EQ(bytes.substr(bytes.size() - 4), "{020");
}

TEST(frame_tracker, stands_where_the_panel_decoder_stands) {
    // Inside a bracket frame the state is 2 plus the digits so far: "[12" gives 4 and 14 digits
    // give 16. A brace frame goes through 21, 22 and 23. The digit counts as soon as it arrives,
    // before the closing brace. A '[' in place of ']' starts a new frame and is not counted as a
    // missing bracket.
    struct {
        const char* bytes;
        std::uint8_t state;
        std::uint64_t digits, brackets, braces;
    } table[] = {
        {"", 0, 0, 0, 0},
        {"[", 2, 0, 0, 0},
        {"[12", 4, 0, 0, 0},
        {"[0123456789ABCD", 16, 0, 0, 0},
        {"[0123456789ABCDE", 0, 0, 1, 0},
        {"[0123456789ABCD]", 0, 0, 0, 0},
        {"[0123456789ABCD[", 2, 0, 0, 0},
        {"{", 21, 0, 0, 0},
        {"{0", 22, 0, 0, 0},
        {"{05", 23, 1, 0, 0},
        {"{05}", 0, 1, 0, 0},
        {"{05x", 0, 1, 0, 1},
        {"{05\xff}", 0, 1, 0, 0},  // 0xFF never reaches the decoder
        {"xyz]}", 0, 0, 0, 0},
    };
    for (const auto& c : table) {
        line::frame_tracker t;
        // Stops at the first NUL, so the table cannot hold a zero byte. The cast turns '\xff' into
        // 255, the value that the tracker skips.
        for (const char* p = c.bytes; *p; ++p) t.feed(static_cast<std::uint8_t>(*p));
        EXPECT_EQ(t.state(), c.state) << c.bytes;
        EXPECT_TRUE(line::frame_tracker::valid(t.state())) << c.bytes;
        EXPECT_EQ(t.dtmf_digits(), c.digits) << c.bytes;
        EXPECT_EQ(t.missing_brackets(), c.brackets) << c.bytes;
        EXPECT_EQ(t.missing_braces(), c.braces) << c.bytes;
    }
}

// The last byte's step: what the status model acts on.
TEST(frame_tracker, says_what_each_byte_did) {
    using step = line::frame_step;
    // group counts from 0, so the 14th digit is group 13. It means something only for a status
    // digit and is not compared for the other kinds.
    struct {
        const char* bytes;
        step::kind_t kind;
        int group;
    } table[] = {
        {"[", step::none, 0},
        {"[7", step::status_digit, 0},
        {"[0123456789ABC", step::status_digit, 12},
        {"[0123456789ABCD", step::status_digit, 13},
        {"[0123456789ABCDE", step::missing_bracket, 0},
        {"[0123456789ABCD[", step::none, 0},
        {"[01[5", step::status_digit, 0},  // '[' starts over
        {"{0", step::none, 0},
        {"{05", step::dtmf_digit, 0},
        {"{05x", step::missing_brace, 0},
        {"{05}", step::none, 0},
        {"{05\xff", step::none, 0},
        {"[\xff", step::none, 0},
    };
    for (const auto& c : table) {
        line::frame_tracker t;
        line::frame_step last;
        // Each step replaces the one before, so only the last byte's counts. In "{05\xff" the
        // digit's step must not linger: the skipped byte reports none.
        for (const char* p = c.bytes; *p; ++p) last = t.feed(static_cast<std::uint8_t>(*p));
        EXPECT_EQ(last.kind, c.kind) << c.bytes;
        if (c.kind == step::status_digit) {
            EXPECT_EQ(last.group, c.group) << c.bytes;
        }
    }
}

}  // namespace
