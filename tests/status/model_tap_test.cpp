// A line that feeds a status model: bytes in order, and the line's loss and
// return as its health reports them.
#include "status/model_tap.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "line/link_status.h"
#include "status/lamps.h"

namespace {

// A line with no device behind it. The test queues the bytes and moves the link state by hand, and
// the tap sees both through take_byte and link. The output side does nothing.
class scripted_line : public line::host_line {
public:
    std::deque<std::uint8_t> bytes;
    line::link_status status;

    void apply_line(const line::line_settings&) override {}
    void set_modem_outputs(bool, bool) override {}
    std::optional<line::modem_inputs> modem_status() override { return std::nullopt; }
    void set_break(bool) override {}
    void write_byte(std::uint8_t) override {}
    bool take_byte(line::received_byte& out) override {
        if (bytes.empty()) return false;
        out = {.value = bytes.front()};
        bytes.pop_front();
        return true;
    }
    const line::link_status* link() const override { return &status; }

    // The generation goes up even when the state stays the same. The health test needs this to
    // report a new failure reason on a line that is connected before and after.
    void set(line::link_state s) {
        status.state = s;
        ++status.generation;
    }
};

struct line_events : status::listener {
    std::vector<std::string> seen;
    void on_lamp(const status::lamp_change& c) override {
        // A lamp's first report is not a change, so a first frame of all zeros leaves no entries
        // here.
        if (c.changed) seen.push_back(std::string(status::lamp_labels[static_cast<std::size_t>(c.lamp)]) +
                                      (c.on ? " on" : " off"));
    }
    void on_line(bool up, status::stamp) override { seen.push_back(up ? "back" : "lost"); }
};

TEST(model_tap, hands_every_byte_on_and_tells_the_model_of_loss_and_return_once_each) {
    status::model model;
    line_events events;
    model.attach(events);
    auto inner = std::make_unique<scripted_line>();
    // The tap takes ownership on the next line, but the object stays where it is, so this
    // reference is good for as long as feed lives.
    scripted_line& line = *inner;
    status::model_tap feed(std::move(inner), model);

    // The first frame makes every group known and dark. In the second, the fourth digit is group
    // 3, and its value 2 sets bit 1, which is COR Main.
    const std::string first = "[00000000000000][00020000000000]";
    line.bytes.assign(first.begin(), first.end());
    std::string passed;
    line::received_byte r;
    while (feed.take_byte(r)) passed += static_cast<char>(r.value);
    EXPECT_EQ(passed, first);
    EXPECT_EQ(model.state(status::lamp_index("COR Main")), status::lamp_state::on);

    line.set(line::link_state::lost);
    // There is no byte to return, yet the call must still pass on the loss, because a lost line
    // may bring no more bytes to carry the news.
    EXPECT_FALSE(feed.take_byte(r));
    line.set(line::link_state::retrying);  // still lost: no second word of it
    EXPECT_FALSE(feed.take_byte(r));
    EXPECT_FALSE(model.line_up());
    line.set(line::link_state::connected);
    const std::string second = "[00000000000000]";
    line.bytes.assign(second.begin(), second.end());
    while (feed.take_byte(r)) {
    }
    EXPECT_TRUE(model.line_up());
    EXPECT_EQ(feed.comebacks(), 1u);
    // The order counts: "back" stands before the lamp change, so the model hears of the return
    // before it gets the first byte that follows it.
    EXPECT_EQ(events.seen, (std::vector<std::string>{"COR Main on", "lost", "back", "COR Main off"}));
}

// The bridge republishes the line's health on this word alone.
TEST(model_tap, says_each_move_of_the_lines_health_once) {
    status::model model;
    auto inner = std::make_unique<scripted_line>();
    scripted_line& line = *inner;
    status::model_tap feed(std::move(inner), model);
    line::received_byte r;

    // Nothing has moved since the tap was built, so the first call must not count the starting
    // state as news.
    EXPECT_FALSE(feed.take_byte(r));
    EXPECT_FALSE(feed.take_health_news());
    line.status.last_failure = "gone";
    line.set(line::link_state::connected);  // up all along: a new reason only
    // With a byte waiting, the call returns true and must note the new generation all the same.
    line.bytes.push_back('[');
    EXPECT_TRUE(feed.take_byte(r));
    EXPECT_TRUE(feed.take_health_news());
    // Taking the news clears it, and a further take_byte with the generation unchanged does not
    // raise it again.
    EXPECT_FALSE(feed.take_health_news());
    EXPECT_FALSE(feed.take_byte(r));
    EXPECT_FALSE(feed.take_health_news());
    line.set(line::link_state::lost);
    line.set(line::link_state::retrying);  // two moves between calls: one word
    EXPECT_FALSE(feed.take_byte(r));
    EXPECT_TRUE(feed.take_health_news());
    EXPECT_FALSE(feed.take_health_news());
    EXPECT_FALSE(model.line_up());
}

}  // namespace
