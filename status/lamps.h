// The controller's 56 lamps in the order its status frame carries them, and
// the three radio paths they describe.
#pragma once

#include <array>
#include <bitset>
#include <string>
#include <string_view>

namespace status {

inline constexpr int group_count = 14;  // hex digits in a status frame
inline constexpr int lamp_count = group_count * 4;

// Group g is the g-th digit of a frame; bit b of the digit is lamp 4g+b.
constexpr int lamp_of(int group, int bit) { return group * 4 + bit; }

inline constexpr std::array<std::string_view, lamp_count> lamp_labels = {
    "DTMF Link 1", "DTMF Link 2",    "DTMF Patch",    "DTMF Control",
    "PTT Main",    "PTT Link 1",     "PTT Link 2",    "DTMF Main",
    "PL Link 2",   "COR Link 2",     "Control RX",    "DTMF Act.",
    "PL Main",     "COR Main",       "PL Link 1",     "COR Link 1",
    "Output 5",    "Output 6",       "Output 7",      "Output 8",
    "Output 1",    "Output 2",       "Output 3",      "Output 4",
    "Analog 1",    "Analog 2",       "Analog 3",      "Analog 4",
    "Input 1",     "Input 2",        "Input 3",       "Input 4",
    "Voice",       "Main Access",    "Link 1 Access", "Link 2 Access",
    "Phone Ring",  "Phone Off Hook", "Serial Log-On", "CW Tone",
    "Serial 5",    "Serial 6",       "Serial 7",      "Serial 8",
    "Serial 1",    "Serial 2",       "Serial 3",      "Serial 4",
    "Link 1 Hang", "Link 2 Hang",    "1 Second",      "DVR Active",
    "Main TOT",    "Link 1 TOT",     "Link 2 TOT",    "Main Hang",
};

// Where the panel shows a group: its block, 0 to 3 from the left, and the row
// of its first lamp in the block, 0 to 16; its four lamps are the rows down
// from there. For displays other than the PC's that lay the lamps out as it does.
struct group_place {
    int column;
    int row;
};
inline constexpr std::array<group_place, group_count> group_places = {{
    {3, 4}, {3, 0}, {2, 4}, {2, 0}, {1, 4}, {1, 0}, {0, 4},
    {0, 0}, {3, 13}, {3, 9}, {2, 13}, {2, 9}, {1, 13}, {1, 9},
}};
struct lamp_place {
    int column;
    int row;
};
constexpr lamp_place place_of(int lamp) {
    const group_place g = group_places[static_cast<std::size_t>(lamp / 4)];
    return {g.column, g.row + lamp % 4};
}

// -1 when no lamp has this label (exact spelling).
constexpr int lamp_index(std::string_view label) {
    for (int i = 0; i < lamp_count; ++i)
        if (lamp_labels[static_cast<std::size_t>(i)] == label) return i;
    return -1;
}

// A name for topics and metric labels: lower case, spaces as '_', anything
// else but letters and digits dropped ("DTMF Act." -> "dtmf_act").
std::string slug(std::string_view label);

using lamp_set = std::bitset<lamp_count>;

struct radio_path {
    std::string_view name;     // "link_1"
    std::string_view display;  // "Link 1"
    int cor;                   // lamp lit while the path's receiver hears a carrier
    int ptt;                   // lamp lit while its transmitter is keyed
    int tot;                   // lamp lit once its time-out timer has run out
};

inline constexpr int path_count = 3;
inline constexpr std::array<radio_path, path_count> radio_paths = {{
    {"main", "Main", lamp_index("COR Main"), lamp_index("PTT Main"), lamp_index("Main TOT")},
    {"link_1", "Link 1", lamp_index("COR Link 1"), lamp_index("PTT Link 1"), lamp_index("Link 1 TOT")},
    {"link_2", "Link 2", lamp_index("COR Link 2"), lamp_index("PTT Link 2"), lamp_index("Link 2 TOT")},
}};

}  // namespace status
