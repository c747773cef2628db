/*
 * Converts a shared line's two kinds of message to and from text, and turns a panel back into
 * bytes a display can be fed. chunk_payload and parse_chunk are a pair for the raw bytes,
 * panel_json and parse_panel for the retained panel. Both parsers refuse the whole message when
 * one field is missing or out of range. panel_bytes emits the status frame of the known groups and
 * then the digits the display still lacks.
 */
#include "line/shared_line.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "line/frame_tracker.h"

namespace line {
namespace {

constexpr std::size_t max_run_length = 64;
constexpr std::size_t group_count = 14;
constexpr std::string_view hex_digits = "0123456789ABCDEF";
constexpr std::string_view ticker_chars = "0123456789ABCD*#?";

// A space ends the run in a chunk's header, so a space or newline inside it would shift the
// fields; bytes above 0x7E are refused too.
bool valid_run(std::string_view run) {
    return !run.empty() && run.size() <= max_run_length &&
           std::all_of(run.begin(), run.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// from_chars alone would accept "12x" as 12; the check of the end refuses it. Overflow and, for
// the unsigned types used here, a minus sign fail as well.
template <typename T>
bool whole(std::string_view text, T& out) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string chunk_payload(std::string_view run, std::uint64_t offset, std::uint8_t state, std::uint64_t panel,
                          std::string_view bytes) {
    std::string out;
    out.reserve(run.size() + 48 + bytes.size());
    out.append(run);
    out += ' ';
    out += std::to_string(offset);
    out += ' ';
    out += std::to_string(state);
    out += ' ';
    out += std::to_string(panel);
    out += '\n';
    out.append(bytes);
    return out;
}

std::optional<line_chunk> parse_chunk(std::string_view payload) {
    const auto end = payload.find('\n');
    // The 48 leaves room for what follows the run: three spaces, two numbers of up to 20 digits
    // and a state of up to 3, 46 in all.
    if (end == std::string_view::npos || end > max_run_length + 48) return std::nullopt;
    const std::string_view header = payload.substr(0, end);
    std::string_view fields[4];
    std::size_t from = 0;
    for (int i = 0; i < 4; ++i) {
        // The last field takes the rest of the header, so a fifth field leaves a space in it and
        // whole() fails.
        const auto space = i < 3 ? header.find(' ', from) : header.size();
        if (space == std::string_view::npos) return std::nullopt;
        fields[i] = header.substr(from, space - from);
        from = space + 1;
    }
    line_chunk c;
    // Read into a wider type and checked before the cast, which would turn 256 into 0.
    unsigned state = 0;
    if (!valid_run(fields[0]) || !whole(fields[1], c.offset) || !whole(fields[2], state) || state > 0xFF ||
        !frame_tracker::valid(static_cast<std::uint8_t>(state)) || !whole(fields[3], c.panel)) {
        return std::nullopt;
    }
    const std::string_view run = fields[0];
    c.run = run;
    c.state = static_cast<std::uint8_t>(state);
    c.bytes = payload.substr(end + 1);
    return c;
}

std::string panel_json(const line_panel& p) {
    const nlohmann::ordered_json j = {{"run", p.run},
                                      {"offset", p.offset},
                                      {"groups", p.groups},
                                      {"ticker", p.ticker},
                                      {"dtmf_digits", p.dtmf_digits},
                                      {"missing_bracket", p.missing_bracket},
                                      {"missing_brace", p.missing_brace}};
    return j.dump();
}

std::optional<line_panel> parse_panel(std::string_view json) {
    // With exceptions off, malformed JSON gives a discarded value instead of a throw.
    const auto j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> const std::string* {
        const auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    auto count = [&](const char* key) -> std::optional<std::uint64_t> {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
        return it->get<std::uint64_t>();
    };
    auto flag = [&](const char* key) -> std::optional<bool> {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    };
    const std::string* run = text("run");
    const std::string* groups = text("groups");
    const std::string* ticker = text("ticker");
    const auto offset = count("offset");
    const auto digits = count("dtmf_digits");
    const auto bracket = flag("missing_bracket");
    const auto brace = flag("missing_brace");
    if (!run || !groups || !ticker || !offset || !digits || !bracket || !brace) return std::nullopt;
    if (!valid_run(*run) || groups->size() > group_count ||
        groups->find_first_not_of(hex_digits) != std::string::npos || ticker->size() > line_panel::ticker_length ||
        ticker->find_first_not_of(ticker_chars) != std::string::npos) {
        return std::nullopt;
    }
    // A ticker longer than the digits, or not full with more of them, was not made by a panel.
    const std::uint64_t shown = std::min<std::uint64_t>(*digits, line_panel::ticker_length);
    // With 5 digits the ticker has to hold 5 characters, with 75 it has to hold 60.
    if (ticker->size() != shown) return std::nullopt;
    return line_panel{*run, *offset, *groups, *ticker, *digits, *bracket, *brace};
}

char dtmf_byte(char c) {
    switch (c) {
    case '*': return 'E';
    case '#': return 'F';
    case '?': return 'G';  // 'G' - 55 is 16: past the table
    default: return c;
    }
}

std::string panel_bytes(const line_panel& p, const shown_so_far& shown) {
    std::string out;
    if (!p.groups.empty()) {
        out += '[';
        out += p.groups;
        // A byte past the 14th digit is what prints the message.
        const bool bracket = p.missing_bracket && !shown.missing_bracket && p.groups.size() == group_count;
        out += bracket ? '0' : ']';
    }
    // The comparison keeps the unsigned difference from wrapping when the display is ahead. With
    // 70 digits in the run and 67 shown, the last 3 ticker characters are sent; with none shown,
    // all 60.
    const std::uint64_t lacking =
        p.dtmf_digits > shown.run_digits ? std::min<std::uint64_t>(p.dtmf_digits - shown.run_digits, p.ticker.size())
                                         : 0;
    // Without a digit to send there is no frame to cut short, so the message cannot be produced.
    const bool brace = p.missing_brace && !shown.missing_brace && lacking > 0;
    for (std::size_t i = p.ticker.size() - lacking; i < p.ticker.size(); ++i) {
        out += '{';
        out += '0';
        out += dtmf_byte(p.ticker[i]);
        const bool last = i + 1 == p.ticker.size();
        // For the ticker "15" with both digits lacking, the loop gives "{01}{05", or "{01}{050"
        // when brace is set.
        if (!last) {
            out += '}';
        } else if (brace) {
            out += '0';
        }
    }
    return out;
}

}  // namespace line
