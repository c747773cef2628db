// The lamp table against the panel's own, and the names made from it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "status/lamps.h"
#include "vexmon/decoder.h"

namespace {

// Both directions are checked, since a label held by two lamps would pass the first comparison.
// lamp_index can return just one index for it, so the second would fail for one of the two.
TEST(lamps, are_the_panels_lamps_in_frame_order) {
    for (int g = 0; g < status::group_count; ++g)
        for (int b = 0; b < 4; ++b) {
            const int i = status::lamp_of(g, b);
            EXPECT_EQ(status::lamp_labels[static_cast<std::size_t>(i)], dos::led_info[g].label[b])
                << "group " << g << " bit " << b;
            EXPECT_EQ(status::lamp_index(dos::led_info[g].label[b]), i);
        }
}

// The PC draws a group's lamps at x_offset + 4 in blocks 17 columns apart,
// one row per lamp from y_offset down.
TEST(lamps, are_placed_where_the_panel_draws_them) {
    std::set<std::pair<int, int>> cells;
    for (int g = 0; g < status::group_count; ++g)
        for (int b = 0; b < 4; ++b) {
            const auto p = status::place_of(status::lamp_of(g, b));
            // column counts blocks, so a lamp in column 2 belongs to a group with x_offset 34. The
            // 4 is the same for every group and drops out. Rows are not scaled: bit 0 sits on
            // y_offset itself.
            EXPECT_EQ(p.column * 17, dos::led_info[g].x_offset) << dos::led_info[g].label[b];
            EXPECT_EQ(p.row, dos::led_info[g].y_offset + b) << dos::led_info[g].label[b];
            EXPECT_TRUE(cells.insert({p.column, p.row}).second) << "two lamps at one place";
        }
}

TEST(lamps, an_unknown_or_misspelled_label_has_no_index) {
    // The match is exact. A wrong case, a trailing space or the lost full stop of "DTMF Act." each
    // give -1, which the scripted frames turn into an exception when a test mistypes a label.
    for (const char* label : {"", "Nothing", "cor main", "COR Main ", "DTMF Act", "Output 9"})
        EXPECT_EQ(status::lamp_index(label), -1) << '"' << label << '"';
}

// Letters become lower case, spaces become underscores, and other punctuation is dropped without a
// replacement, so "Log-On" gives "logon" and not "log_on".
TEST(lamps, slugs) {
    const std::pair<const char*, const char*> cases[] = {
        {"COR Main", "cor_main"},           {"DTMF Act.", "dtmf_act"},
        {"Link 1 TOT", "link_1_tot"},       {"Serial Log-On", "serial_logon"},
        {"1 Second", "1_second"},           {"Phone Off Hook", "phone_off_hook"},
        {"", ""},                           {"a/B:c", "abc"},
    };
    for (const auto& [label, slug] : cases) EXPECT_EQ(status::slug(label), slug) << label;
}

// Dropping punctuation and case could fold two labels into one slug, which the table of cases
// above would not show, so the whole lamp table is run through.
TEST(lamps, every_slug_is_a_distinct_plain_name) {
    std::set<std::string> seen;
    for (auto label : status::lamp_labels) {
        const std::string s = status::slug(label);
        EXPECT_FALSE(s.empty()) << label;
        EXPECT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << s;
        EXPECT_TRUE(seen.insert(s).second) << "two lamps named " << s;
    }
}

TEST(lamps, radio_paths_name_their_cor_ptt_and_tot_lamps) {
    struct expected {
        const char *name, *display, *cor, *ptt, *tot;
    };
    // Position matters as well as content: entry i is compared with radio_paths[i]. The cor, ptt
    // and tot members there are lamp indices, so they are turned back into labels before
    // comparing.
    const expected want[status::path_count] = {
        {"main", "Main", "COR Main", "PTT Main", "Main TOT"},
        {"link_1", "Link 1", "COR Link 1", "PTT Link 1", "Link 1 TOT"},
        {"link_2", "Link 2", "COR Link 2", "PTT Link 2", "Link 2 TOT"},
    };
    for (int i = 0; i < status::path_count; ++i) {
        const auto& p = status::radio_paths[static_cast<std::size_t>(i)];
        EXPECT_EQ(p.name, want[i].name);
        EXPECT_EQ(p.display, want[i].display);
        EXPECT_EQ(status::lamp_labels[static_cast<std::size_t>(p.cor)], want[i].cor);
        EXPECT_EQ(status::lamp_labels[static_cast<std::size_t>(p.ptt)], want[i].ptt);
        EXPECT_EQ(status::lamp_labels[static_cast<std::size_t>(p.tot)], want[i].tot);
    }
}

}  // namespace
