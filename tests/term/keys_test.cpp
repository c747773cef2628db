/*
 * Feeds a key_decoder the bytes terminals send and compares the PC keys it gives. The table runs
 * each case through two fresh decoders, one getting all bytes at once and one a byte at a time, so
 * a result may not depend on how reads split the input. The escape_key tests set the clock by
 * hand, since a lone escape byte can be told from the start of a sequence only by time.
 */
#include "term/keys.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace pc {
// Stands in pc so that googletest finds it by argument-dependent lookup and prints a failing key
// as its two numbers.
void PrintTo(const pc_key& k, std::ostream* os) { *os << "{" << int(k.ascii) << "," << int(k.scan) << "}"; }
}  // namespace pc

namespace {

using terminal::key_decoder;
using pc::pc_key;
using keys = std::vector<pc_key>;

// A key without a character has ascii 0 and is known by its scan code; ch below is the opposite,
// with the scan code left at 0.
constexpr pc_key ext(std::uint8_t scan) { return {0, scan}; }
constexpr pc_key ch(std::uint8_t c) { return {c, 0}; }

// Scan codes, as the PC's keyboard gives them.
constexpr pc_key f1 = ext(0x3B), f2 = ext(0x3C), f3 = ext(0x3D), f4 = ext(0x3E), f5 = ext(0x3F), f6 = ext(0x40),
                 f7 = ext(0x41), f8 = ext(0x42), f9 = ext(0x43), f10 = ext(0x44), f11 = ext(0x85), f12 = ext(0x86);
constexpr pc_key home = ext(0x47), up = ext(0x48), pgup = ext(0x49), left = ext(0x4B), right = ext(0x4D),
                 end = ext(0x4F), down = ext(0x50), pgdn = ext(0x51), ins = ext(0x52), del = ext(0x53);
constexpr pc_key esc = ch(27);

keys feed_at_once(const std::string& bytes) {
    key_decoder d;
    keys out;
    d.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 0, out);
    // Far past the escape delay, so whatever was still held is either given out as keys or
    // dropped; afterwards nothing may be pending.
    d.expire(1000, out);
    EXPECT_FALSE(d.pending());
    return out;
}

keys feed_byte_by_byte(const std::string& bytes) {
    key_decoder d;
    keys out;
    std::uint64_t t = 0;
    for (char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        d.feed(&b, 1, t++, out);  // 1 ms apart: well inside the escape delay
    }
    d.expire(1000, out);
    EXPECT_FALSE(d.pending());
    return out;
}

struct key_case {
    const char* what;
    std::string bytes;
    keys want;
};

class keystrokes : public ::testing::TestWithParam<key_case> {};

TEST_P(keystrokes, become_their_pc_keys_in_one_read_and_byte_by_byte) {
    EXPECT_EQ(feed_at_once(GetParam().bytes), GetParam().want) << GetParam().what;
    EXPECT_EQ(feed_byte_by_byte(GetParam().bytes), GetParam().want) << GetParam().what;
}

// Hex escapes in C++ take every hex digit that follows, so "\x1b" "a" is split to keep the letter
// out of the escape, and the NUL of ctrl-@ needs a std::string with a length because a literal
// would end there. In the broken UTF-8 case the "(" after the cut-short \xc3 must survive: only
// the bad bytes are dropped, not the character that exposed them.
const key_case cases[] = {
    {"letters", "aZ", {ch('a'), ch('Z')}},
    {"enter", "\r", {ch(13)}},
    {"backspace as DEL", "\x7f", {ch(8)}},
    {"backspace as BS", "\b", {ch(8)}},
    {"tab", "\t", {ch(9)}},
    {"ctrl-a and ctrl-z", "\x01\x1a", {ch(1), ch(26)}},
    {"ctrl-@", std::string(1, '\0'), {ext(0x03)}},
    {"xterm F1-F4", "\x1bOP\x1bOQ\x1bOR\x1bOS", {f1, f2, f3, f4}},
    {"xterm F5-F12", "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
     {f5, f6, f7, f8, f9, f10, f11, f12}},
    {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {up, down, right, left}},
    {"arrows in application mode", "\x1bOA\x1bOB\x1bOC\x1bOD", {up, down, right, left}},
    {"xterm home end", "\x1b[H\x1b[F\x1bOH\x1bOF", {home, end, home, end}},
    {"editing keys", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {ins, del, pgup, pgdn}},
    {"linux console F1-F5", "\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E", {f1, f2, f3, f4, f5}},
    {"linux home end", "\x1b[1~\x1b[4~", {home, end}},
    {"rxvt F1 F4", "\x1b[11~\x1b[14~", {f1, f4}},
    {"rxvt home end", "\x1b[7~\x1b[8~", {home, end}},
    {"rxvt shift and ctrl forms", "\x1b[2$\x1b[11^\x1b[3@\x1b[a\x1bOd", {ins, f1, del, up, left}},
    {"rxvt alt-up", "\x1b\x1b[A", {up}},
    {"xterm modifiers", "\x1b[1;5A\x1b[1;2P\x1b[15;5~\x1b[5;3~\x1b[1;6H", {up, f1, f5, pgup, home}},
    {"old xterm modifier", "\x1bO5P", {f1}},
    {"shift-tab", "\x1b[Z", {ext(0x0F)}},
    {"alt letters", "\x1b" "a\x1bx\x1bQ\x1bm\x1bl", {ext(0x1E), ext(0x2D), ext(0x10), ext(0x32), ext(0x26)}},
    {"alt digits", "\x1b" "1\x1b" "0", {ext(0x78), ext(0x81)}},
    {"alt backspace", "\x1b\x7f", {ext(0x0E)}},
    {"keypad in application mode", "\x1bOM\x1bOp\x1bOy\x1bOk", {ch(13), ch('0'), ch('9'), ch('+')}},
    {"unknown sequences vanish whole", "\x1b[200~x\x1b[?1;2cy\x1b[99~z\x1b[1;5E", {ch('x'), ch('y'), ch('z')}},
    {"cursor report is not F3", "\x1b[24;80R", {}},
    {"a key right after a sequence", "\x1b[Aq\x1b[1;5A!", {up, ch('q'), up, ch('!')}},
    {"utf-8 with code page 437 codes", "\xc3\xa9\xc3\x9f\xe2\x98\xba\xe2\x94\x82\xc2\xa0",
     {ch(0x82), ch(0xE1), ch(0x01), ch(0xB3), ch(0xFF)}},
    {"utf-8 without one is ignored", "a\xe2\x82\xac\xf0\x9f\x98\x80" "b", {ch('a'), ch('b')}},
    {"broken utf-8 is dropped", "\x80\xc3(\xc0\xaf\xe0\x80\xaf\xed\xa0\x80\xf8" "c", {ch('('), ch('c')}},
    {"alt with a non-ascii character", "\x1b\xc3\xa9" "d", {ch('d')}},
};

INSTANTIATE_TEST_SUITE_P(table, keystrokes, ::testing::ValuesIn(cases), [](const auto& info) {
    std::string name = info.param.what;
    // Test names may not contain spaces or punctuation: "ctrl-a and ctrl-z" becomes
    // ctrl_a_and_ctrl_z.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

// A decoder together with all the keys it has given so far, for tests that feed it in steps at
// times of their own.
struct decoder_at_work {
    key_decoder d;
    keys out;
    void feed(const std::string& bytes, std::uint64_t t) {
        d.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), t, out);
    }
};

TEST(escape_key, a_lone_escape_is_the_escape_key_once_its_delay_has_passed) {
    decoder_at_work w;
    w.feed("\x1b", 100);
    EXPECT_TRUE(w.out.empty());
    EXPECT_TRUE(w.d.pending());
    // One millisecond short of the delay nothing may come out; at exactly the delay, below, the
    // key must.
    w.d.expire(100 + key_decoder::escape_delay_ms - 1, w.out);
    EXPECT_TRUE(w.out.empty());
    w.d.expire(100 + key_decoder::escape_delay_ms, w.out);
    EXPECT_EQ(w.out, keys{esc});
    EXPECT_FALSE(w.d.pending());
}

TEST(escape_key, a_late_letter_is_escape_then_the_letter_not_alt) {
    decoder_at_work w;
    w.feed("\x1b", 0);
    // No expire call comes between the two, so feed itself has to notice that the escape is
    // overdue before it takes the letter; otherwise this would be Alt-A.
    w.feed("a", 200);
    EXPECT_EQ(w.out, (keys{esc, ch('a')}));
}

TEST(escape_key, a_sequence_split_across_reads_inside_the_delay_is_one_key) {
    decoder_at_work w;
    w.feed("\x1b", 0);
    w.feed("[", 5);
    // The 5 is the modifier for Ctrl, which is dropped: the key is a plain Up.
    w.feed("1;5", 8);
    w.feed("A", 12);
    EXPECT_EQ(w.out, keys{up});
}

// A prefix that is also an Alt key turns into that key, so ESC [ becomes Alt-[. One that can only
// be a cut-off sequence or character, such as ESC [ 1 ; or two bytes of a three-byte UTF-8
// character, gives nothing.
TEST(escape_key, what_an_unfinished_sequence_amounts_to_when_it_times_out) {
    struct timed_out {
        std::string bytes;
        keys want;
    };
    const timed_out table[] = {
        {"\x1b\x1b", {esc, esc}},
        {"\x1b[", {ext(0x1A)}},  // Alt-[
        {"\x1bO", {ext(0x18)}},  // Alt-O
        {"\x1b\x1b[", {esc, ext(0x1A)}},
        {"\x1b[1;", {}},
        {"\xe2\x94", {}},
    };
    for (const auto& t : table) {
        decoder_at_work w;
        w.feed(t.bytes, 0);
        EXPECT_TRUE(w.out.empty());
        w.d.expire(1000, w.out);
        EXPECT_EQ(w.out, t.want) << "after " << t.bytes.size() << " bytes";
        EXPECT_FALSE(w.d.pending());
        w.feed("A", 1001);  // and the next key stands on its own
        EXPECT_EQ(w.out.back(), ch('A'));
    }
}

TEST(escape_key, garbage_that_never_ends_is_dropped_and_typing_goes_on) {
    decoder_at_work w;
    // The overlong sequence must still be followed to its end: if the decoder just forgot it, the
    // remaining sevens and the z would appear as typed keys.
    w.feed("\x1b[" + std::string(100, '7'), 0);
    w.feed("z", 1);  // the sequence's final byte: still garbage
    w.feed("y", 2);
    EXPECT_EQ(w.out, keys{ch('y')});
    EXPECT_FALSE(w.d.pending());
    w.feed("\x1b[" + std::string(100, '7'), 10);
    // This time the sequence has no final byte, and the long pause ends it instead, so the 7 is
    // not swallowed as one more digit.
    w.feed("7", 500);  // typed long after: a key again
    EXPECT_EQ(w.out, (keys{ch('y'), ch('7')}));
}

TEST(escape_key, an_escape_inside_a_sequence_starts_a_new_one) {
    decoder_at_work w;
    // The second escape abandons the unfinished ESC [ 1, and only the Down that follows is
    // reported.
    w.feed("\x1b[1\x1b[B", 0);
    EXPECT_EQ(w.out, keys{down});
}

}  // namespace
