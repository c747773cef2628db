#include "term/keys.h"

#include <optional>
#include <string_view>

#include "term/cp437.h"

namespace terminal {
namespace {

constexpr std::uint8_t esc = 0x1B;

// PC scan codes of the keys that have no character.
namespace scan {
constexpr std::uint8_t ctrl_2 = 0x03, shift_tab = 0x0F, alt_backspace = 0x0E, alt_enter = 0x1C;
constexpr std::uint8_t alt_tab = 0xA5;
constexpr std::uint8_t f1 = 0x3B, f6 = 0x40, f11 = 0x85, f12 = 0x86;
constexpr std::uint8_t home = 0x47, up = 0x48, pgup = 0x49, left = 0x4B, right = 0x4D;
constexpr std::uint8_t end = 0x4F, down = 0x50, pgdn = 0x51, ins = 0x52, del = 0x53;
}  // namespace scan

// Longer than any key the terminals send: garbage, dropped.
constexpr std::size_t longest_sequence = 32;

constexpr pc_key extended(std::uint8_t s) { return {0, s}; }

// The scan code of the key Alt turns c into, 0 where the PC has none.
std::uint8_t alt_scan(std::uint8_t c) {
    constexpr std::string_view rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    constexpr std::uint8_t row_start[] = {0x10, 0x1E, 0x2C};
    if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
    for (int r = 0; r < 3; ++r) {
        auto at = rows[r].find(static_cast<char>(c));
        if (at != std::string_view::npos) return static_cast<std::uint8_t>(row_start[r] + at);
    }
    if (c >= '1' && c <= '9') return static_cast<std::uint8_t>(0x78 + (c - '1'));
    switch (c) {
        case '0': return 0x81;
        case '-': return 0x82;
        case '=': return 0x83;
        case '[': return 0x1A;
        case ']': return 0x1B;
        case ';': return 0x27;
        case '\'': return 0x28;
        case '`': return 0x29;
        case '\\': return 0x2B;
        case ',': return 0x33;
        case '.': return 0x34;
        case '/': return 0x35;
        case 0x7F:
        case 0x08: return scan::alt_backspace;
        case 0x0D: return scan::alt_enter;
        case 0x09: return scan::alt_tab;
        default: return 0;
    }
}

// A byte that arrives on its own.
std::optional<pc_key> plain_key(std::uint8_t b) {
    if (b == 0x00) return extended(scan::ctrl_2);  // Ctrl-@ / Ctrl-Space
    if (b == 0x7F) return pc_key{8, 0};             // many terminals' Backspace
    if (b < 0x80) return pc_key{b, 0};
    return std::nullopt;  // not the start of a UTF-8 character: noise
}

// Numbered keys: ESC [ n ~ (xterm, linux), also ^ $ @ finals (rxvt modifiers).
std::optional<pc_key> numbered_key(int n) {
    switch (n) {
        case 1: case 7: return extended(scan::home);
        case 2: return extended(scan::ins);
        case 3: return extended(scan::del);
        case 4: case 8: return extended(scan::end);
        case 5: return extended(scan::pgup);
        case 6: return extended(scan::pgdn);
        case 23: return extended(scan::f11);
        case 24: return extended(scan::f12);
        default: break;
    }
    if (n >= 11 && n <= 15) return extended(static_cast<std::uint8_t>(scan::f1 + n - 11));
    if (n >= 17 && n <= 21) return extended(static_cast<std::uint8_t>(scan::f6 + n - 17));
    return std::nullopt;
}

// Keys named by their final byte alone: ESC [ A, ESC O P, ESC [ 1 ; 5 A.
std::optional<pc_key> lettered_key(std::uint8_t final) {
    switch (final) {
        case 'A': case 'a': return extended(scan::up);
        case 'B': case 'b': return extended(scan::down);
        case 'C': case 'c': return extended(scan::right);
        case 'D': case 'd': return extended(scan::left);
        case 'H': return extended(scan::home);
        case 'F': return extended(scan::end);
        case 'P': case 'Q': case 'R': case 'S':
            return extended(static_cast<std::uint8_t>(scan::f1 + final - 'P'));
        default: return std::nullopt;
    }
}

// The first parameter of a CSI (0 when absent, -1 when not a plain number).
int first_param(std::string_view params) {
    if (!params.empty() && (params[0] < '0' || params[0] > ';')) return -1;  // private: < = > ?
    int n = 0;
    for (char c : params) {
        if (c == ';') break;
        if (c < '0' || c > '9' || n > 9999) return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::optional<pc_key> csi_key(std::string_view params, std::uint8_t final) {
    const int n = first_param(params);
    if (n < 0) return std::nullopt;
    if (final == '~' || final == '^' || final == '$' || final == '@') return numbered_key(n);
    if (final == 'Z' && n <= 1) return extended(scan::shift_tab);
    // A number other than 1 before a letter is not a key (a cursor report is
    // ESC [ row ; col R, which must not become F3).
    if (n <= 1) return lettered_key(final);
    return std::nullopt;
}

// Application keypad: ESC O M is Enter, ESC O j..y the operators and digits.
std::optional<pc_key> ss3_key(std::uint8_t final) {
    if (final == 'M') return pc_key{13, 0};
    if (final == 'X') return pc_key{'=', 0};
    if (final >= 'j' && final <= 'y') {
        constexpr std::string_view pad = "*+,-./0123456789";
        return pc_key{static_cast<std::uint8_t>(pad[final - 'j']), 0};
    }
    return lettered_key(final);
}

bool is_final(std::uint8_t b) { return b >= 0x40 && b <= 0x7E; }

// What the buffered bytes amount to so far.
struct verdict {
    bool complete = false;         // false: more bytes needed
    std::size_t used = 0;          // bytes it took; the rest start afresh
    std::optional<pc_key> key{};   // none: swallowed
};

constexpr verdict more{};

verdict utf8(std::string_view s) {
    const auto lead = static_cast<std::uint8_t>(s[0]);
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t cp = lead & (0x3F >> (need - 1));
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= s.size()) return more;
        const auto b = static_cast<std::uint8_t>(s[i]);
        if ((b & 0xC0) != 0x80) return {true, i, std::nullopt};  // cut short: drop it
        cp = (cp << 6) | (b & 0x3F);
    }
    constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {true, need, std::nullopt};
    const int code = unicode_to_cp437(cp);
    if (code < 0) return {true, need, std::nullopt};
    return {true, need, pc_key{static_cast<std::uint8_t>(code), 0}};
}

verdict csi(std::string_view s) {
    if (s.size() < 3) return more;
    const auto third = static_cast<std::uint8_t>(s[2]);
    if (third == '[') {  // linux console F1-F5: ESC [ [ A..E
        if (s.size() < 4) return more;
        const auto f = static_cast<std::uint8_t>(s[3]);
        if (f >= 'A' && f <= 'E') return {true, 4, extended(static_cast<std::uint8_t>(scan::f1 + f - 'A'))};
        if (is_final(f)) return {true, 4, std::nullopt};
        return {true, 3, std::nullopt};
    }
    std::size_t i = 2;
    while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3F) ++i;
    const std::size_t params_end = i;
    if (i < s.size() && s[i] == '$' && params_end > 2) {  // rxvt: Shift with ESC [ n $
        return {true, i + 1, csi_key(s.substr(2, params_end - 2), '$')};
    }
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
    if (i == s.size()) return more;
    const auto f = static_cast<std::uint8_t>(s[i]);
    if (!is_final(f)) {
        // A control byte inside: the sequence was cut; a cut ESC [ alone is Alt-[.
        if (i == 2) return {true, 2, extended(alt_scan('['))};
        return {true, i, std::nullopt};
    }
    if (params_end != i) return {true, i + 1, std::nullopt};  // intermediates: no key has them
    return {true, i + 1, csi_key(s.substr(2, params_end - 2), f)};
}

verdict ss3(std::string_view s) {
    std::size_t i = 2;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';')) ++i;  // old modifier forms
    if (i == s.size()) return more;
    const auto f = static_cast<std::uint8_t>(s[i]);
    if (!is_final(f)) {
        if (i == 2) return {true, 2, extended(alt_scan('o'))};
        return {true, i, std::nullopt};
    }
    return {true, i + 1, ss3_key(f)};
}

verdict escape(std::string_view s) {
    if (s.size() < 2) return more;
    const auto c = static_cast<std::uint8_t>(s[1]);
    if (c == '[') return csi(s);
    if (c == 'O') return ss3(s);
    if (c == esc) {
        // rxvt sends Alt with a cursor key as ESC before the key's sequence.
        if (s.size() < 3) return more;
        const auto d = static_cast<std::uint8_t>(s[2]);
        if (d == '[' || d == 'O') {
            verdict inner = escape(s.substr(1));
            if (inner.complete) ++inner.used;
            return inner;
        }
        return {true, 1, pc_key{esc, 0}};
    }
    if (c >= 0xC2 && c <= 0xF4) {  // Alt with a non-ASCII character: no PC key
        verdict inner = utf8(s.substr(1));
        if (!inner.complete) return more;
        return {true, inner.used + 1, std::nullopt};
    }
    const std::uint8_t a = alt_scan(c);
    return {true, 2, a != 0 ? std::optional<pc_key>(extended(a)) : std::nullopt};
}

verdict judge(std::string_view s) {
    return static_cast<std::uint8_t>(s[0]) == esc ? escape(s) : utf8(s);
}

bool starts_sequence(std::uint8_t b) { return b == esc || (b >= 0xC2 && b <= 0xF4); }

}  // namespace

void key_decoder::feed(const std::uint8_t* bytes, std::size_t n, std::uint64_t now_ms,
                       std::vector<pc_key>& out) {
    expire(now_ms, out);
    for (std::size_t i = 0; i < n; ++i) take(bytes[i], now_ms, out);
}

void key_decoder::take(std::uint8_t byte, std::uint64_t now_ms, std::vector<pc_key>& out) {
    if (skipping_) {
        if (byte >= 0x20 && byte <= 0x7E) {
            skipping_ = !is_final(byte);
            skipped_ms_ = now_ms;
            return;
        }
        skipping_ = false;
    }
    if (buf_.empty()) {
        if (starts_sequence(byte)) {
            buf_.push_back(byte);
            started_ms_ = now_ms;
        } else if (auto k = plain_key(byte)) {
            out.push_back(*k);
        }
        return;
    }
    buf_.push_back(byte);
    const std::string_view s(reinterpret_cast<const char*>(buf_.data()), buf_.size());
    const verdict v = judge(s);
    if (!v.complete) {
        if (buf_.size() >= longest_sequence) {
            buf_.clear();
            skipping_ = true;
            skipped_ms_ = now_ms;
        }
        return;
    }
    if (v.key) out.push_back(*v.key);
    std::vector<std::uint8_t> rest(buf_.begin() + static_cast<std::ptrdiff_t>(v.used), buf_.end());
    buf_.clear();
    for (std::uint8_t b : rest) take(b, now_ms, out);
}

void key_decoder::expire(std::uint64_t now_ms, std::vector<pc_key>& out) {
    if (skipping_ && now_ms - skipped_ms_ >= escape_delay_ms) skipping_ = false;
    if (buf_.empty() || now_ms - started_ms_ < escape_delay_ms) return;
    settle_timed_out(0, out);
    buf_.clear();
}

// An unfinished sequence whose delay has passed: what the user typed was the
// keys that begin it (ESC, or Alt with [ or O), or nothing.
void key_decoder::settle_timed_out(std::size_t from, std::vector<pc_key>& out) {
    const std::size_t left = buf_.size() - from;
    if (left == 0 || buf_[from] != esc) return;  // a cut UTF-8 character: dropped
    if (left == 1) {
        out.push_back({esc, 0});
    } else if (buf_[from + 1] == esc) {
        out.push_back({esc, 0});
        settle_timed_out(from + 1, out);
    } else if (left == 2) {
        out.push_back(extended(alt_scan(buf_[from + 1] == 'O' ? 'o' : '[')));
    }
}

}  // namespace terminal
