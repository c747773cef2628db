// What the live page is told: the snapshot, and each change once, in order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "status/activity.h"
#include "tests/status/script.h"
#include "vexbridge/web_feed.h"

namespace {

using namespace status_test;
using json = nlohmann::json;

// Feeds scripted frames and bytes to a status model and reads back the server-sent events that the
// feed makes from them. The fixture attaches the activity counts and the feed to the same model,
// and the feed asks for the line's health and the time through callbacks. Lamp and digit events
// follow from the script, while a line change is told only when a test calls note_line. since()
// turns stored events back into a kind and JSON.
struct event {
    std::string kind;
    json data;
};

class web_feed : public ::testing::Test {
protected:
    void SetUp() override {
        s.model.attach(counts);
        make_feed();
        health.path = "/dev/ttyUSB0";
        health.opened = true;
    }
    void make_feed() {
        // The old feed must leave the model before the assignment below destroys it, or the model
        // would keep a pointer to a dead observer.
        if (feed) s.model.detach(*feed);
        // The callbacks read health and the clock when called, so a test can change them at any
        // time. dtmf is handed over at construction, so changing it takes another make_feed.
        feed = std::make_unique<vexbridge::web_feed>(
            vexbridge::web_feed::source{"hilltop", dtmf, [this] { return health; }, [this] { return s.now; },
                                        [] { return std::optional<bool>(); }},
            s.model, counts);
        s.model.attach(*feed);
        feed->on_event = [this] { ++told; };
    }
    // Members are destroyed in reverse order, so the feed goes before the script that owns the
    // model and has to be detached first.
    void TearDown() override { s.model.detach(*feed); }
    // The events from id on, parsed.
    std::vector<event> since(std::uint64_t id) {
        std::vector<event> out;
        // next_id is the id the next event will get, so the range stops just before it. The
        // starting id must still be among the events kept.
        for (; id < feed->next_id(); ++id) {
            const std::string& e = feed->event(id);
            EXPECT_EQ(e.rfind("id: " + std::to_string(id) + "\n", 0), 0u) << e;
            EXPECT_EQ(e.substr(e.size() - 2), "\n\n");
            // 7 and 6 are the lengths of "event: " and "data: ". The JSON runs from there to the
            // two newlines checked above.
            const auto k = e.find("event: ") + 7;
            const auto d = e.find("data: ") + 6;
            out.push_back({e.substr(k, e.find('\n', k) - k), json::parse(e.substr(d, e.size() - 2 - d))});
        }
        return out;
    }

    bool dtmf = false;
    script s;
    status::activity counts;
    vexbridge::line_health health;
    std::unique_ptr<vexbridge::web_feed> feed;
    int told = 0;
};

TEST_F(web_feed, each_change_is_one_event_and_a_path_lamp_brings_its_activity) {
    s.frame({});
    const auto first = feed->next_id();
    int lamps = 0;
    for (const auto& e : since(1)) lamps += e.kind == "lamp";
    EXPECT_EQ(lamps, 56);  // the first reception: every lamp once
    s.frame({});
    EXPECT_EQ(feed->next_id(), first) << "nothing changed";
    s.frame({"COR Main", "Output 3"});
    const auto e = since(first);
    // COR Main belongs to a radio path and brings an activity event right after its own; Output 3
    // brings only itself.
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].kind, "lamp");
    EXPECT_EQ(e[0].data, (json{{"label", "COR Main"}, {"state", "on"}}));
    EXPECT_EQ(e[1].kind, "activity");
    EXPECT_EQ(e[1].data["path"], "main");
    EXPECT_EQ(e[1].data["state"], "receiving");
    EXPECT_EQ(e[1].data["hours"]["receive_seconds"].size(), 24u);
    EXPECT_EQ(e[2].data, (json{{"label", "Output 3"}, {"state", "on"}}));
    // Ids start at 1, so next_id - 1 is the number of events made, and the callback must have run
    // once for each.
    EXPECT_EQ(told, static_cast<int>(feed->next_id() - 1));
}

TEST_F(web_feed, the_snapshot_has_every_lamp_in_frame_order_with_its_place) {
    s.frame({"PTT Link 2"});
    const json j = json::parse(feed->state_json());
    EXPECT_EQ(j["site"], "hilltop");
    EXPECT_EQ(j["line"]["state"], "up");
    ASSERT_EQ(j["lamps"].size(), 56u);
    for (int i = 0; i < status::lamp_count; ++i) {
        const auto& l = j["lamps"][static_cast<std::size_t>(i)];
        EXPECT_EQ(l["label"], status::lamp_labels[static_cast<std::size_t>(i)]);
        EXPECT_EQ(l["column"], status::place_of(i).column);
        EXPECT_EQ(l["row"], status::place_of(i).row);
        EXPECT_EQ(l["state"], l["label"] == "PTT Link 2" ? "on" : "off");
    }
    EXPECT_EQ(j["activity"]["link_2"]["state"], "transmitting");
    EXPECT_FALSE(j.contains("ticker")) << "digits may carry access codes";
    const std::string snap = feed->snapshot_event();
    EXPECT_EQ(snap.rfind("retry: ", 0), 0u);
    EXPECT_NE(snap.find("\nevent: snapshot\n"), std::string::npos);
}

TEST_F(web_feed, digits_only_when_published) {
    for (const bool published : {false, true}) {
        dtmf = published;
        make_feed();
        s.frame({});
        // Taken after the empty frame, so the lamp events of that frame are not counted with the
        // digit.
        const auto first = feed->next_id();
        s.bytes("{05}");
        const auto e = since(first);
        ASSERT_EQ(e.size(), published ? 1u : 0u);
        if (published) {
            EXPECT_EQ(e[0].kind, "dtmf");
            EXPECT_EQ(e[0].data["digit"], "5");
            EXPECT_EQ(e[0].data["ticker"].get<std::string>().back(), '5');
        }
        EXPECT_EQ(json::parse(feed->state_json()).contains("ticker"), published);
    }
}

TEST_F(web_feed, the_line_is_told_when_its_state_changes_not_its_byte_count) {
    line::link_status link;
    link.state = line::link_state::connected;
    // The feed sees later changes to this local through the pointer, but tells them only at the
    // next note_line.
    health.link = &link;
    const auto first = feed->next_id();
    feed->note_line();
    health.bytes = 1000;
    feed->note_line();
    link.state = line::link_state::lost;
    link.last_failure = "the device went away";
    feed->note_line();
    const auto e = since(first);
    // Three calls give two events: the first tells "up", the second finds only the byte count
    // changed, and the third tells the loss.
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].data["state"], "up");
    EXPECT_EQ(e[1].data["state"], "lost");
    EXPECT_EQ(e[1].data["reason"], "the device went away");
}

TEST_F(web_feed, only_the_latest_events_are_kept) {
    s.frame({});
    // After the first, each frame lights one input and puts out the other, giving at least 1 + 399
    // x 2 = 799 lamp events, enough to push old ones out.
    for (int i = 0; i < 400; ++i) s.frame({i % 2 ? "Input 1" : "Input 2"});
    EXPECT_EQ(feed->next_id() - feed->first_id(), vexbridge::web_feed::events_kept);
    // The last frame, i = 399, lights Input 1 and puts out Input 2, and Input 2's change is told
    // last.
    EXPECT_EQ(since(feed->first_id()).back().data["label"], "Input 2");
}

}  // namespace
