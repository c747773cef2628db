// The controller's line as a site bridge shares it through an MQTT broker,
// and what a display needs to be fed to catch up with it.
//
// vexmon/SITE/raw (QoS 0, not retained): the bytes the bridge's line received,
// in order, at most 15 ms of them a message:
//     RUN OFFSET STATE PANEL\n<the bytes>
//   RUN is the bridge run's id (16 hex digits, new at every start), OFFSET the
//   decimal position of the first byte in the run, STATE the decimal state of
//   the panel's decoder before it (frame_tracker's numbering: 0 between
//   frames, 2 + n after n digits of a status frame, 21 after '{', 22 after its
//   receiver byte, 23 after the DTMF digit), PANEL the offset of the newest
//   panel by then: a display with a panel that recent lacks nothing before
//   OFFSET. (Panels go at QoS 1 and may reach a display after later chunks.)
//
// vexmon/SITE/panel (QoS 1, retained), for a display that starts now:
//     {"run":"5f0c2a9e1b7d3c48","offset":123456,"groups":"0F0F0000000000",
//      "ticker":"159*#?","dtmf_digits":5,"missing_bracket":false,"missing_brace":true}
//   groups: the digit of each group drawn so far, group 0 first (groups are
//   always set from group 0 up, so the known ones are a prefix); ticker: its
//   last min(dtmf_digits, 60) characters, oldest first; dtmf_digits: digits
//   in the run so far; missing_bracket / missing_brace: "expected ']'" /
//   "expected '}'" has appeared; offset: the run's bytes it takes account of.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace line {

struct line_chunk {
    std::string run;
    std::uint64_t offset = 0;
    std::uint8_t state = 0;
    std::uint64_t panel = 0;
    std::string bytes;
};

std::string chunk_payload(std::string_view run, std::uint64_t offset, std::uint8_t state, std::uint64_t panel,
                          std::string_view bytes);
// nullopt for a payload that is not a chunk.
std::optional<line_chunk> parse_chunk(std::string_view payload);

struct line_panel {
    static constexpr std::size_t ticker_length = 60;

    std::string run;
    std::uint64_t offset = 0;
    std::string groups;
    std::string ticker;
    std::uint64_t dtmf_digits = 0;
    bool missing_bracket = false;
    bool missing_brace = false;

    // Everything but the offset: whether a display would show it differently.
    bool same_screen(const line_panel& o) const {
        return run == o.run && groups == o.groups && ticker == o.ticker && dtmf_digits == o.dtmf_digits &&
               missing_bracket == o.missing_bracket && missing_brace == o.missing_brace;
    }
};

std::string panel_json(const line_panel& p);
// nullopt for malformed JSON or fields out of their range.
std::optional<line_panel> parse_panel(std::string_view json);

// What a display has shown of the panel's run: digits of the run on its
// ticker, and whether each framing message is on its screen.
struct shown_so_far {
    std::uint64_t run_digits = 0;
    bool missing_bracket = false;
    bool missing_brace = false;
};

// Bytes that make a display show p as if the line had sent them: the status
// frame of the known groups (cut one byte long for "expected ']'"), then a
// DTMF frame ("{", a receiver byte, the digit, "}") for each digit the display
// lacks, the last one cut short by a byte for "expected '}'" or else left
// open, so the display stands after a digit as the line may.
std::string panel_bytes(const line_panel& p, const shown_so_far& shown);

// The byte that makes the panel show the ticker character c ('?' from a byte
// with no DTMF character).
char dtmf_byte(char c);

}  // namespace line
