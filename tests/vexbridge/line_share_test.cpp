// The site's line on MQTT: how the bytes are cut into chunks and when the
// panel goes, and, through a display's follower, that a display joining at
// any point, or after the end, shows the screen and the state of a display
// that had the whole stream: in a status model and on the PC's own screen.
#include "vexbridge/line_share.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "controller.h"
#include "line/frame_tracker.h"
#include "line/line_follower.h"
#include "pc/dos.h"
#include "pc/test_seams.h"
#include "status/lamps.h"
#include "tests/support/soak_stream.h"
#include "vexmon/decoder.h"

namespace {

using namespace std::chrono_literals;
using clock_type = vexbridge::line_share::clock;

struct message {
    std::string topic;
    std::string payload;
    int qos;
    bool retain;
    std::uint64_t at_byte;  // bytes the bridge had taken when it went
};

const vexbridge::topics names("hilltop");

status::stamp stamp_at(clock_type::time_point t) {
    return {std::chrono::system_clock::time_point(t.time_since_epoch()), t};
}

// The bridge's side: every byte taken by the share, then by the model, one
// every `step`; what it published, in order.
struct bridge_run {
    status::model model;
    std::vector<message> sent;
    bool refuse = false;
    std::uint64_t taken = 0;
    vexbridge::line_share share{names, model,
                                [this](std::string_view t, std::string_view p, int qos, bool retain) {
                                    if (refuse) return false;
                                    sent.push_back({std::string(t), std::string(p), qos, retain, taken});
                                    return true;
                                },
                                "0123456789abcdef"};
    clock_type::time_point now{};

    void feed(const std::string& bytes, clock_type::duration step = 1ms) {
        for (char c : bytes) {
            now += step;
            share.update(now);
            share.take(static_cast<std::uint8_t>(c), now);
            model.feed(static_cast<std::uint8_t>(c), stamp_at(now));
            ++taken;
        }
    }
    void finish() {
        now += 1s;
        share.update(now);
    }
};

std::string vexsim_stream(std::uint64_t seed, std::size_t size) {
    vexsim::controller c({seed, true});
    std::string out;
    while (out.size() < size) c.tick(out);
    return out;
}

// Both framing messages, '?' digits, and more digits than the ticker holds.
std::string hand_stream() {
    std::string s = "[0123456789ABCD]";
    const std::string digits = "0123456789ABCDEFG";
    for (int i = 0; i < 70; ++i) s += std::string("{1") + digits[static_cast<std::size_t>(i) % digits.size()] + "}";
    s += "[FEDCBA98765432X";  // one digit too many
    s += "{25x";              // no '}'
    s += "[3C";               // cut short
    return s;
}

TEST(line_share, cuts_the_bytes_into_chunks_of_15_ms_each_stating_where_each_starts) {
    bridge_run b;
    const std::string stream = vexsim_stream(3, 3000);
    b.feed(stream);
    b.finish();
    std::string joined;
    line::frame_tracker t;
    std::size_t chunks = 0;
    for (const message& m : b.sent) {
        if (m.topic != names.raw()) continue;
        ++chunks;
        EXPECT_EQ(m.qos, 0);
        EXPECT_FALSE(m.retain);
        const auto c = line::parse_chunk(m.payload);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->run, "0123456789abcdef");
        ASSERT_EQ(c->offset, joined.size());
        EXPECT_EQ(c->state, t.state()) << "at " << c->offset;
        // A byte a millisecond: 15 of them in a chunk at most.
        EXPECT_GE(c->bytes.size(), 1u);
        EXPECT_LE(c->bytes.size(), 15u);
        for (char ch : c->bytes) t.feed(static_cast<std::uint8_t>(ch));
        joined += c->bytes;
    }
    EXPECT_EQ(joined, stream);
    EXPECT_EQ(chunks, b.share.chunks_sent());
    EXPECT_GE(chunks, stream.size() / 15);
}

TEST(line_share, sends_the_panel_after_a_chunk_that_changed_it_current_to_that_chunks_end) {
    bridge_run b;
    const std::string stream = hand_stream();
    b.feed(stream);
    b.finish();
    std::uint64_t chunk_end = 0;
    std::optional<line::line_panel> last;
    std::size_t panels = 0;
    for (const message& m : b.sent) {
        if (m.topic == names.raw()) {
            const auto c = line::parse_chunk(m.payload);
            chunk_end = c->offset + c->bytes.size();
            continue;
        }
        ASSERT_EQ(m.topic, names.panel());
        EXPECT_EQ(m.qos, 1);
        EXPECT_TRUE(m.retain);
        const auto p = line::parse_panel(m.payload);
        ASSERT_TRUE(p) << m.payload;
        ++panels;
        EXPECT_EQ(p->offset, chunk_end);
        // What a model of the stream up to there shows, and not what came before.
        status::model upto;
        for (std::size_t i = 0; i < chunk_end; ++i) upto.feed(static_cast<std::uint8_t>(stream[i]), {});
        EXPECT_TRUE(p->same_screen(vexbridge::panel_of(upto, p->run, chunk_end))) << m.payload;
        if (last) {
            EXPECT_FALSE(p->same_screen(*last)) << m.payload;
        }
        last = p;
    }
    EXPECT_EQ(panels, b.share.panels_sent());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->offset, stream.size());
    EXPECT_EQ(last->groups, "3CDCBA98765432");
    EXPECT_EQ(last->dtmf_digits, 71u);
    EXPECT_EQ(last->ticker.size(), 60u);
    EXPECT_EQ(last->ticker.back(), '5');
    EXPECT_EQ(last->ticker.substr(0, 3), "BCD");  // digit 11 of 71 first
    EXPECT_TRUE(last->missing_bracket);
    EXPECT_TRUE(last->missing_brace);
}

TEST(line_share, a_connect_sends_what_is_pending_and_the_panel_even_unchanged_a_refused_one_again) {
    bridge_run b;
    b.feed("[12]");
    b.refuse = true;  // the broker away: the chunk is dropped, the offsets go on
    b.finish();
    b.feed("[34]");
    b.refuse = false;
    b.share.on_connected();
    ASSERT_EQ(b.sent.size(), 2u);
    EXPECT_EQ(line::parse_chunk(b.sent[0].payload)->offset, 4u);
    const auto p = line::parse_panel(b.sent[1].payload);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->offset, 8u);
    EXPECT_EQ(p->groups, "34");
    b.share.on_connected();
    ASSERT_EQ(b.sent.size(), 3u);
    EXPECT_EQ(b.sent[2].payload, b.sent[1].payload);

    // A panel refused while connected (the client's queue full) is owed.
    b.refuse = true;
    b.feed("[5]");
    b.finish();
    b.refuse = false;
    b.share.update(b.now);
    ASSERT_EQ(b.sent.size(), 4u);
    EXPECT_EQ(line::parse_panel(b.sent[3].payload)->groups, "54");
    b.share.update(b.now + 1s);
    EXPECT_EQ(b.sent.size(), 4u);
}

TEST(line_share, run_ids_are_16_hex_digits_new_every_time) {
    const std::string a = vexbridge::new_run_id(), b = vexbridge::new_run_id();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(panel_of, shows_the_low_four_bits_of_each_group_drawn_and_the_tickers_tail) {
    status::model m;
    for (char c : std::string("[1a\x80G") + "{05}{0G}") m.feed(static_cast<std::uint8_t>(c), {});
    const line::line_panel p = vexbridge::panel_of(m, "r", 9);
    // 'a' counts from 'A' - 10 as on the panel: 42, low bits A; 0x80 is -183.
    EXPECT_EQ(p.groups, "1A90");
    EXPECT_EQ(p.ticker, "5?");
    EXPECT_EQ(p.dtmf_digits, 2u);
    EXPECT_FALSE(p.missing_bracket);
    EXPECT_EQ(vexbridge::panel_of(status::model{}, "r", 0).groups, "");
}

// As a display may get them: each panel (QoS 1) behind `lag` later chunks.
std::vector<message> lagged(const std::vector<message>& sent, std::size_t lag) {
    std::vector<message> out;
    std::vector<std::pair<std::size_t, message>> waiting;  // chunks still to pass, panel
    for (const message& m : sent) {
        if (m.topic == names.panel()) {
            waiting.emplace_back(lag, m);
            continue;
        }
        out.push_back(m);
        for (auto& w : waiting) --w.first;
        while (!waiting.empty() && waiting.front().first == 0) {
            out.push_back(waiting.front().second);
            waiting.erase(waiting.begin());
        }
    }
    for (auto& w : waiting) out.push_back(w.second);
    return out;
}

// The display's side, joining after `join` messages: chunks of the moment
// are held while the retained panel comes, then everything after.
std::string viewer_bytes(const std::vector<message>& sent, std::size_t join) {
    line::line_follower f;
    std::optional<std::string> retained;
    for (std::size_t i = 0; i < join; ++i)
        if (sent[i].topic == names.panel()) retained = sent[i].payload;
    for (std::size_t i = join >= 2 ? join - 2 : 0; i < join; ++i)
        if (sent[i].topic == names.raw()) f.on_chunk(sent[i].payload);
    if (retained) f.on_panel(*retained);
    for (std::size_t i = join; i < sent.size(); ++i) {
        if (sent[i].topic == names.raw()) {
            f.on_chunk(sent[i].payload);
        } else {
            f.on_panel(sent[i].payload);
        }
    }
    EXPECT_EQ(f.lost_bytes(), 0u);
    std::string out;
    std::uint8_t b;
    while (f.take(b)) out += static_cast<char>(b);
    return out;
}

struct screen {
    std::vector<std::string> rows;
    std::vector<std::vector<std::uint8_t>> attrs;
    friend bool operator==(const screen&, const screen&) = default;
};

std::string dump(const screen& s) {
    std::string out;
    for (const auto& r : s.rows) out += "|" + r + "\n";
    return out;
}

// The PC's screen after the decoder drew the bytes, from a blank screen and
// a known ticker (the decoder's tape outlives any reset).
screen drawn(const std::string& bytes) {
    pc::test::reset();
    dos::window(2, 2, 80, 24);
    dos::process_sci_in(']');
    for (int i = 0; i < 60; ++i)
        for (char c : std::string("{00}")) dos::process_sci_in(c);
    pc::test::reset();
    dos::window(2, 2, 80, 24);
    for (char c : bytes) dos::process_sci_in(c);
    screen s;
    for (int r = 1; r <= 25; ++r) {
        s.rows.push_back(pc::test::row_text(r));
        std::vector<std::uint8_t> a;
        for (int c = 1; c <= 80; ++c) a.push_back(pc::test::attr_at(c, r));
        s.attrs.push_back(a);
    }
    pc::test::reset();
    return s;
}

struct stream_case {
    const char* name;
    std::string (*make)();
};
void PrintTo(const stream_case& c, std::ostream* os) { *os << c.name; }

class a_display_joining : public ::testing::TestWithParam<stream_case> {};

TEST_P(a_display_joining, anywhere_or_after_the_end_shows_what_the_whole_stream_drew) {
    const std::string stream = GetParam().make();
    bridge_run b;
    b.feed(stream, 700us);
    b.finish();
    const screen want = drawn(stream);
    ASSERT_NE(want.rows[21], std::string(80, ' ')) << "the stream drew no ticker";

    for (std::size_t lag : {0, 3}) {
    const std::vector<message> sent = lagged(b.sent, lag);
    std::vector<std::size_t> joins;
    for (std::size_t j = 0; j < sent.size(); j += 5) joins.push_back(j);
    joins.push_back(sent.size());  // after the end: the retained panel alone
    for (std::size_t j : joins) {
        const std::string bytes = viewer_bytes(sent, j);
        const screen got = drawn(bytes);
        EXPECT_EQ(got, want) << "joined after message " << j << " of " << sent.size() << ", panels " << lag
                             << " chunks late\ngot:\n" << dump(got) << "want:\n" << dump(want);

        // A fresh status model fed the same shows the lamps, ticker and messages.
        status::model viewer;
        for (char c : bytes) viewer.feed(static_cast<std::uint8_t>(c), {});
        for (int lamp = 0; lamp < status::lamp_count; ++lamp)
            ASSERT_EQ(viewer.state(lamp), b.model.state(lamp)) << "lamp " << lamp << ", joined after " << j;
        EXPECT_EQ(viewer.ticker(), b.model.ticker()) << "joined after " << j;
        for (auto kind : {status::frame_error::expected_bracket, status::frame_error::expected_brace})
            EXPECT_EQ(viewer.seen(kind), b.model.seen(kind)) << "joined after " << j;
        if (HasFailure()) return;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(
    streams, a_display_joining,
    ::testing::Values(stream_case{"both_messages_and_a_full_ticker", hand_stream},
                      stream_case{"vexsim_with_errors_5", [] { return vexsim_stream(5, 8000); }},
                      stream_case{"vexsim_with_errors_11", [] { return vexsim_stream(11, 8000); }},
                      stream_case{"any_byte_as_a_digit", [] { return soak::make_stream(7, 6000).bytes; }}),
    [](const ::testing::TestParamInfo<stream_case>& i) { return std::string(i.param.name); });

TEST(frame_tracker, counts_as_the_status_model_does_on_any_stream) {
    for (const std::string& stream : {vexsim_stream(2, 20000), soak::make_stream(3, 20000).bytes, hand_stream()}) {
        status::model m;
        line::frame_tracker t;
        for (char c : stream) {
            m.feed(static_cast<std::uint8_t>(c), {});
            t.feed(static_cast<std::uint8_t>(c));
        }
        EXPECT_EQ(t.dtmf_digits(), m.dtmf_digits());
        EXPECT_EQ(t.missing_brackets(), m.frame_errors(status::frame_error::expected_bracket));
        EXPECT_EQ(t.missing_braces(), m.frame_errors(status::frame_error::expected_brace));
    }
}

}  // namespace
