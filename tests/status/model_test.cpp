// What the model keeps and tells its listeners beyond what the screen shows:
// first receptions, transitions, lit time, the line going and coming back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "status/model.h"
#include "tests/status/script.h"

namespace {

using namespace status_test;
using status::lamp_state;

const int cor = status::lamp_index("COR Main");
const int pl = status::lamp_index("PL Main");

// Every call as one line, so a test compares whole sequences.
struct recorder : status::listener {
    std::vector<std::string> seen;
    void on_lamp(const status::lamp_change& c) override {
        seen.push_back(std::string(status::lamp_labels[static_cast<std::size_t>(c.lamp)]) + (c.on ? " on" : " off") +
                       (c.initial ? " initial" : "") + (c.resync ? " resync" : "") + (c.changed ? " changed" : ""));
    }
    void on_dtmf(char shown, status::stamp) override { seen.push_back(std::string("dtmf ") + shown); }
    void on_frame_error(status::frame_error k, status::stamp) override {
        seen.push_back("error " + std::string(status::message(k)));
    }
    void on_line(bool up, status::stamp) override { seen.push_back(up ? "line back" : "line lost"); }
    std::vector<std::string> take() { return std::exchange(seen, {}); }
};

class model : public ::testing::Test {
protected:
    void SetUp() override { s.model.attach(rec); }
    script s;
    recorder rec;
};

TEST_F(model, a_group_is_unknown_until_its_digit_arrives_then_reported_whole_once) {
    for (int i = 0; i < status::lamp_count; ++i) EXPECT_EQ(s.model.state(i), lamp_state::unknown);
    s.bytes("[0A");  // group 3 is PL Main, COR Main, PL Link 1, COR Link 1
    EXPECT_EQ(s.model.state(status::lamp_of(1, 1)), lamp_state::on);
    EXPECT_EQ(s.model.state(status::lamp_of(1, 0)), lamp_state::off);
    EXPECT_EQ(s.model.state(status::lamp_of(2, 0)), lamp_state::unknown);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{
                              "DTMF Link 1 off initial", "DTMF Link 2 off initial", "DTMF Patch off initial",
                              "DTMF Control off initial", "PTT Main off initial", "PTT Link 1 on initial",
                              "PTT Link 2 off initial", "DTMF Main on initial"}));
    // Group 1 again: only what changed; group 2 first heard: all four.
    s.bytes("]" "[08" "1");
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"PTT Link 1 off changed", "PL Link 2 on initial",
                                                    "COR Link 2 off initial", "Control RX off initial",
                                                    "DTMF Act. off initial"}));
    EXPECT_EQ(s.model.lamp(status::lamp_of(1, 1)).transitions, 1u);
    EXPECT_EQ(s.model.lamp(status::lamp_of(1, 3)).transitions, 0u);
}

TEST_F(model, a_lamp_keeps_its_transitions_and_lit_time) {
    s.frame({});
    EXPECT_EQ(s.model.lamp(cor).since->mono, s.now.mono);
    s.advance(1s);
    s.frame({"COR Main"});
    s.advance(2s);
    s.frame({"COR Main"});  // still lit: no transition
    EXPECT_EQ(s.model.lamp(cor).since->mono, s.now.mono - 2s);
    EXPECT_EQ(s.model.on_time(cor, s.now), 2s);
    s.advance(500ms);
    s.frame({});
    s.advance(10s);
    s.frame({"COR Main"});
    s.advance(700ms);
    s.frame({});
    s.advance(10s);
    s.frame({"COR Main"});
    s.advance(250ms);
    const auto& r = s.model.lamp(cor);
    EXPECT_EQ(r.transitions, 5u);
    EXPECT_EQ(r.since->mono, s.now.mono - 250ms);
    EXPECT_EQ(r.on_time, 3200ms);                    // the spells gone by
    EXPECT_EQ(s.model.on_time(cor, s.now), 3450ms);  // and the one lit now
    EXPECT_EQ(s.model.on_time(pl, s.now), 0ms);
}

TEST_F(model, after_the_line_comes_back_each_group_is_restated_once) {
    s.frame({"COR Main", "PL Main"});
    rec.take();
    s.advance(3s);
    s.model.line_lost(s.now);
    s.advance(60s);
    EXPECT_FALSE(s.model.line_up());
    // Lit time stopped at the last byte, though the lamp is still shown lit.
    EXPECT_EQ(s.model.on_time(cor, s.now), 3s);
    EXPECT_EQ(s.model.state(cor), lamp_state::on);
    s.model.line_lost(s.now);  // already lost: nothing more
    s.model.line_back(s.now);
    s.bytes("[000");
    std::vector<std::string> want = {"line lost", "line back"};
    for (int g = 0; g < 3; ++g)
        for (int b = 0; b < 4; ++b)
            want.push_back(std::string(status::lamp_labels[static_cast<std::size_t>(status::lamp_of(g, b))]) +
                           " off resync");
    // PL Main went off; COR Main is lit again; both told as they are now.
    s.bytes("2");
    for (const char* l : {"PL Main off resync changed", "COR Main on resync", "PL Link 1 off resync",
                          "COR Link 1 off resync"})
        want.push_back(l);
    EXPECT_EQ(rec.take(), want);
    EXPECT_EQ(s.model.lamp(pl).transitions, 1u);
    EXPECT_EQ(s.model.lamp(cor).transitions, 0u);
    s.advance(2s);
    EXPECT_EQ(s.model.on_time(cor, s.now), 5s);  // the gap is not lit time
    // Heard again: plain changes from now on.
    s.bytes("]" "[000F");
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"PL Main on changed", "PL Link 1 on changed",
                                                    "COR Link 1 on changed"}));
}

TEST_F(model, a_byte_while_the_line_is_lost_brings_it_back) {
    s.frame({});
    s.model.line_lost(s.now);
    rec.take();
    s.bytes("\xff");
    EXPECT_TRUE(s.model.line_up());
    EXPECT_EQ(rec.take(), std::vector<std::string>{"line back"});
}

TEST_F(model, a_received_ff_never_reaches_the_frame) {
    s.bytes("[1\xff" "2");
    EXPECT_EQ(s.model.state(status::lamp_of(1, 1)), lamp_state::on);  // the 2 landed on group 1
    EXPECT_EQ(s.model.state(status::lamp_of(2, 0)), lamp_state::unknown);
}

TEST_F(model, the_ticker_starts_blank_and_takes_each_digit_at_the_right) {
    EXPECT_EQ(s.model.ticker(), std::string(60, ' '));
    s.bytes("{05}{xE}{0F}{0G}{0\x80}");
    EXPECT_EQ(s.model.ticker(), std::string(55, ' ') + "5*#??");
    EXPECT_EQ(s.model.dtmf_digits(), 5u);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"dtmf 5", "dtmf *", "dtmf #", "dtmf ?", "dtmf ?"}));
    for (int i = 0; i < 70; ++i) s.bytes("{01}");
    EXPECT_EQ(s.model.ticker(), std::string(60, '1'));
}

TEST_F(model, framing_errors_are_counted_by_kind) {
    EXPECT_FALSE(s.model.seen(status::frame_error::expected_bracket));
    s.bytes("[00000000000000x" "{012" "{013" "[00000000000000]");
    EXPECT_EQ(s.model.frame_errors(status::frame_error::expected_bracket), 1u);
    EXPECT_EQ(s.model.frame_errors(status::frame_error::expected_brace), 2u);
    EXPECT_TRUE(s.model.seen(status::frame_error::expected_bracket));
    const auto seen = rec.take();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "error expected ']'"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "error expected '}'"), 2);
}

// What a stream cut after these bytes starts in, for the shared line's chunks.
TEST_F(model, says_where_its_decoder_stands_and_a_loss_does_not_move_it) {
    EXPECT_EQ(s.model.decoder_state(), 0);
    s.bytes("[012");
    EXPECT_EQ(s.model.decoder_state(), 5);
    s.model.line_lost({});
    EXPECT_EQ(s.model.decoder_state(), 5);
    s.bytes("\xff");
    EXPECT_EQ(s.model.decoder_state(), 5);
    s.bytes("]{0");
    EXPECT_EQ(s.model.decoder_state(), 22);
    s.bytes("7");
    EXPECT_EQ(s.model.decoder_state(), 23);
    EXPECT_EQ(s.model.dtmf_digits(), 1u);
}

TEST_F(model, the_last_status_frame_is_the_last_that_set_a_group) {
    EXPECT_FALSE(s.model.since_status(s.now));
    s.bytes("[0000");
    s.advance(4s);
    s.bytes("]{01}[]");  // a DTMF frame and an empty status frame set no group
    s.advance(1s);
    EXPECT_EQ(s.model.status_frames(), 1u);
    EXPECT_EQ(*s.model.since_status(s.now), 5s);
    s.bytes("[1");  // cut short, but it set one
    s.advance(2s);
    EXPECT_EQ(s.model.status_frames(), 2u);
    EXPECT_EQ(*s.model.since_status(s.now), 2s);
}

TEST_F(model, every_listener_is_told_until_detached) {
    recorder other;
    s.model.attach(other);
    s.bytes("{05}");
    s.model.detach(rec);
    s.bytes("{06}");
    EXPECT_EQ(rec.take(), std::vector<std::string>{"dtmf 5"});
    EXPECT_EQ(other.take(), (std::vector<std::string>{"dtmf 5", "dtmf 6"}));
}

}  // namespace
