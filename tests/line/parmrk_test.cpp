/*
 * Checks how a byte stream with in-band 0xFF marks is turned back into data, error and break
 * events, and how such an event becomes a received byte with its flags. The table of streams goes
 * through decode, which feeds one decoder byte by byte and collects what comes out, so a mark cut
 * between two chunks must still be recognised. Separate tests cover reset and the choice between
 * parity and framing error.
 */
#include "line/parmrk.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace line {
// Sits in the event's own namespace so that GoogleTest finds it by argument-dependent lookup. The
// kind's numeric value indexes the names, so their order must match the enum's.
void PrintTo(const parmrk_decoder::event& e, std::ostream* os) {
    static const char* const kinds[] = {"data", "error", "break"};
    *os << kinds[static_cast<int>(e.what)] << " 0x" << std::hex << int(e.value) << std::dec;
}
}  // namespace line

namespace {

using line::parmrk_decoder;
using kind = parmrk_decoder::kind;
using event = parmrk_decoder::event;
using bytes = std::vector<std::uint8_t>;

// Runs the chunks through one decoder, as reads of the device would hand
// them over.
std::vector<event> decode(const std::vector<bytes>& chunks, parmrk_decoder& d) {
    std::vector<event> out;
    for (const auto& chunk : chunks) {
        for (std::uint8_t b : chunk) {
            if (auto e = d.feed(b)) out.push_back(*e);
            // One byte can complete two events: in 0xFF 'k', the 'k' shows that the 0xFF was no
            // mark, so feed returns 0xFF and 'k' comes from take_held. Asking after each byte
            // keeps the two in stream order.
            if (auto h = d.take_held()) out.push_back(*h);
        }
    }
    return out;
}

struct stream_case {
    std::string name;
    std::vector<bytes> chunks;
    std::vector<event> expected;
    // True where the stream stops inside a mark: 'a' 0xFF 0x00 yields only 'a', and the decoder
    // still waits for the byte that decides between break and error.
    bool mid_mark_after = false;
};

class parmrk_streams : public testing::TestWithParam<stream_case> {};

TEST_P(parmrk_streams, decode_to_the_bytes_received) {
    const auto& c = GetParam();
    parmrk_decoder d;
    EXPECT_EQ(decode(c.chunks, d), c.expected);
    EXPECT_EQ(d.mid_mark(), c.mid_mark_after);
}

// In error_on_ff the second 0xFF is the byte the mark reports, not the start of another mark, so
// 'z' after it is plain data.
INSTANTIATE_TEST_SUITE_P(
    table, parmrk_streams,
    testing::Values(
        stream_case{"plain", {{'[', 0x00, 0x7F, 0xFE}},
                    {{'[', kind::data}, {0x00, kind::data}, {0x7F, kind::data}, {0xFE, kind::data}}},
        stream_case{"escaped_ff", {{'a', 0xFF, 0xFF, 'b'}},
                    {{'a', kind::data}, {0xFF, kind::data}, {'b', kind::data}}},
        stream_case{"two_escaped_ff_in_a_row", {{0xFF, 0xFF, 0xFF, 0xFF}}, {{0xFF, kind::data}, {0xFF, kind::data}}},
        stream_case{"break", {{'a', 0xFF, 0x00, 0x00, 'b'}},
                    {{'a', kind::data}, {0x00, kind::brk}, {'b', kind::data}}},
        stream_case{"error_byte", {{0xFF, 0x00, 'x'}}, {{'x', kind::error}}},
        stream_case{"error_on_ff", {{0xFF, 0x00, 0xFF, 'z'}}, {{0xFF, kind::error}, {'z', kind::data}}},
        stream_case{"escaped_ff_split", {{'a', 0xFF}, {0xFF, 'b'}},
                    {{'a', kind::data}, {0xFF, kind::data}, {'b', kind::data}}},
        stream_case{"break_split_after_ff", {{0xFF}, {0x00, 0x00}}, {{0x00, kind::brk}}},
        stream_case{"break_split_after_ff00", {{0xFF, 0x00}, {0x00}}, {{0x00, kind::brk}}},
        stream_case{"error_split_in_three", {{0xFF}, {0x00}, {'q'}}, {{'q', kind::error}}},
        stream_case{"mark_unfinished", {{'a', 0xFF, 0x00}}, {{'a', kind::data}}, true},
        stream_case{"ff_unfinished", {{'a', 0xFF}}, {{'a', kind::data}}, true},
        // Never produced by the driver; neither byte may vanish.
        stream_case{"stray_ff_keeps_next_byte", {{0xFF, 'k', 'l'}},
                    {{0xFF, kind::data}, {'k', kind::data}, {'l', kind::data}}},
        stream_case{"stray_ff_then_mark", {{0xFF, 'k', 0xFF, 0x00, 0x00}},
                    {{0xFF, kind::data}, {'k', kind::data}, {0x00, kind::brk}}}),
    [](const testing::TestParamInfo<stream_case>& info) { return info.param.name; });

TEST(parmrk_decoder, reset_forgets_a_mark_begun) {
    parmrk_decoder d;
    EXPECT_FALSE(d.feed(0xFF));
    EXPECT_FALSE(d.feed(0x00));
    d.reset();
    EXPECT_FALSE(d.mid_mark());
    // Without the reset this 0x00 would complete 0xFF 0x00 0x00 and come out as a break.
    EXPECT_EQ(d.feed(0x00), (event{0x00, kind::data}));
}

struct report_case {
    event in;
    bool parity_on;
    std::uint8_t value;
    bool parity_error, framing_error, break_received;
};

// An error event carries no cause: with parity on it is reported as a parity error, with parity
// off as a framing error. A break is reported the same way under both settings.
TEST(parmrk_to_received, error_kind_follows_the_parity_setting) {
    const report_case cases[] = {
        {{'a', kind::data}, true, 'a', false, false, false},
        {{'a', kind::error}, true, 'a', true, false, false},
        {{'a', kind::error}, false, 'a', false, true, false},
        {{0x00, kind::brk}, true, 0x00, false, false, true},
        {{0x00, kind::brk}, false, 0x00, false, false, true},
    };
    for (const auto& c : cases) {
        line::received_byte r = line::to_received(c.in, c.parity_on);
        SCOPED_TRACE(testing::Message() << "value " << int(c.in.value) << " parity " << c.parity_on);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.parity_error, c.parity_error);
        EXPECT_EQ(r.framing_error, c.framing_error);
        EXPECT_EQ(r.break_received, c.break_received);
        EXPECT_FALSE(r.overrun);
    }
}

}  // namespace
