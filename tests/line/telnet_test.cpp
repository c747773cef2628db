/*
 * Plays the server's side of a Telnet connection against line::telnet_session, without a socket.
 * Bytes go in through feed, which hands back data bytes, while answers and port control messages
 * collect in the session until take_output fetches them. Port control depends on negotiation, so
 * tests of settings, modem lines and notifications start from a session that has already been
 * agreed, and others start from a fresh one. Expected messages are put together byte by byte by
 * small helpers, so the escaping is checked against literal bytes.
 */
#include "line/telnet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;
using namespace line::tn;

// What came of one run of input: the bytes that are data for the line, and the bytes to send back
// to the server.
struct fed {
    bytes data;
    bytes replies;
};

// Each input byte gives one data byte or none. The replies are fetched only after the last byte,
// and they include output that was already waiting in the session.
fed feed_all(line::telnet_session& t, const bytes& in) {
    fed f;
    for (std::uint8_t b : in) {
        if (auto d = t.feed(b)) f.data.push_back(*d);
    }
    f.replies = t.take_output();
    return f;
}

// A session whose server has agreed to everything the client asked.
line::telnet_session agreed(bool binary_in = true) {
    line::telnet_session t(true);
    bytes yes{iac, do_, opt_binary, iac, do_, opt_com_port};
    // Left out for text mode towards the client, where the session has to treat CR NUL as one CR.
    if (binary_in) yes.insert(yes.end(), {iac, will, opt_binary});
    // The result is dropped, which also empties the output. The tests then see only the messages
    // they cause themselves.
    feed_all(t, yes);
    // Uses up the one-time signal that port control was agreed, so that it is not mistaken for a
    // later agreement.
    t.take_agreed_now();
    return t;
}

// Wraps a value as a port control message. The value is not escaped here: a 0xFF in it must be
// given as two iac bytes by the caller, or it would read as the start of a command.
bytes sub(std::uint8_t cmd, bytes value) {
    bytes out{iac, sb, opt_com_port, cmd};
    for (std::uint8_t v : value) out.push_back(v);
    out.push_back(iac);
    out.push_back(se);
    return out;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Telnet, OpeningAsksForBinaryBothWaysAndControlOfThePort) {
    EXPECT_EQ(line::telnet_session(true).opening(),
              (bytes{iac, will, opt_binary, iac, do_, opt_binary, iac, will, opt_com_port}));
    // A session made without port control must not offer that option, but still asks for binary
    // both ways.
    EXPECT_EQ(line::telnet_session(false).opening(), (bytes{iac, will, opt_binary, iac, do_, opt_binary}));
}

// binary_in tells whether the server agreed to send binary. It decides what a NUL after a CR means
// in the received stream.
struct stream_case {
    const char* name;
    bool binary_in;
    bytes in;
    bytes data;
};

TEST(Telnet, ReceivedStreamsGiveTheirDataBytes) {
    // Skipped parts must end at the right byte. The data letter after each subnegotiation shows
    // this: the doubled iac inside a value does not end it, iac se does, and so does another
    // command. Even one too long to be kept is followed to its end, so 'k' comes out as data and
    // none of the 100 'x' do.
    const stream_case cases[] = {
        {"plain bytes", true, {'[', '0', ']'}, {'[', '0', ']'}},
        {"doubled IAC is one 0xFF", true, {'a', iac, iac, 'b'}, {'a', 0xFF, 'b'}},
        {"two real 0xFF in a row", true, {iac, iac, iac, iac}, {0xFF, 0xFF}},
        {"commands carry no data", true, {'a', iac, 241, 'b', iac, 249, iac, se, 'c'}, {'a', 'b', 'c'}},
        {"CR NUL in text mode is a CR", false, {'x', '\r', 0, 'y'}, {'x', '\r', 'y'}},
        {"CR LF in text mode stays", false, {'\r', '\n'}, {'\r', '\n'}},
        {"NUL not after CR stays", false, {0, 'a', 0}, {0, 'a', 0}},
        {"CR NUL in binary mode is both", true, {'\r', 0}, {'\r', 0}},
        {"subnegotiation is no data", true, cat({{'a'}, sub(107, {0x30}), {'b'}}), {'a', 'b'}},
        {"0xFF inside a subnegotiation", true, cat({sub(101, {0, 0, iac, iac}), {'z'}}), {'z'}},
        {"command inside subnegotiation ends it", true, {iac, sb, opt_com_port, 7, iac, 241, 'q'}, {'q'}},
        {"overlong subnegotiation skipped", true, cat({sub(107, bytes(100, 'x')), {'k'}}), {'k'}},
        {"negotiation between data", true, {'1', iac, will, opt_sga, '2'}, {'1', '2'}},
    };
    for (const auto& c : cases) {
        line::telnet_session t = agreed(c.binary_in);
        EXPECT_EQ(feed_all(t, c.in).data, c.data) << c.name;
    }
}

struct negotiation_case {
    const char* name;
    bool com_port;
    bytes in;
    bytes replies;
};

TEST(Telnet, NegotiationAnswersOnlyWhatChanges) {
    const std::uint8_t echo = 1;
    // An answer is sent only when the state of an option changes or when an offer is refused. That
    // keeps two sides from answering each other without end. In the turn-off case, the first DO
    // only confirms our request, DONT gets WONT, and a new DO is then a real change and gets WILL.
    const negotiation_case cases[] = {
        {"answers to our own requests need none", true,
         {iac, do_, opt_binary, iac, will, opt_binary, iac, do_, opt_com_port},
         {}},
        {"unknown options refused both ways", true, {iac, do_, echo, iac, will, echo}, {iac, wont, echo, iac, dont, echo}},
        {"suppress-go-ahead accepted both ways", true,
         {iac, do_, opt_sga, iac, will, opt_sga},
         {iac, will, opt_sga, iac, do_, opt_sga}},
        {"a repeated DO is not answered again", true, {iac, do_, opt_sga, iac, do_, opt_sga}, {iac, will, opt_sga}},
        {"binary turned off by the server is confirmed", true,
         {iac, do_, opt_binary, iac, dont, opt_binary},
         {iac, wont, opt_binary}},
        {"binary asked again after it was turned off", true,
         {iac, do_, opt_binary, iac, dont, opt_binary, iac, do_, opt_binary},
         {iac, wont, opt_binary, iac, will, opt_binary}},
        {"a refusal of our request is not answered", true, {iac, wont, opt_binary, iac, dont, opt_com_port}, {}},
        {"raw session refuses the com-port option", false, {iac, do_, opt_com_port}, {iac, wont, opt_com_port}},
        {"the server's own com-port offer refused", true, {iac, will, opt_com_port}, {iac, dont, opt_com_port}},
    };
    for (const auto& c : cases) {
        // A fresh session on which opening is never called. Its requests already count as made, so
        // a DO for binary is taken as an answer and not as a new question.
        line::telnet_session t(c.com_port);
        EXPECT_EQ(feed_all(t, c.in).replies, c.replies) << c.name;
    }
}

TEST(Telnet, OptionStatesFollowTheServer) {
    line::telnet_session t(true);
    EXPECT_FALSE(t.com_port_agreed());
    // Only the direction towards the client is refused here. The other one is agreed separately
    // below, as each direction has its own state.
    feed_all(t, {iac, wont, opt_binary});  // the server refuses binary towards us
    EXPECT_FALSE(t.binary_in());
    feed_all(t, {iac, do_, opt_com_port, iac, do_, opt_binary});
    EXPECT_TRUE(t.com_port_agreed());
    EXPECT_TRUE(t.binary_out());
    // Reading the signal clears it, so one agreement is reported once.
    EXPECT_TRUE(t.take_agreed_now());
    EXPECT_FALSE(t.take_agreed_now());
    feed_all(t, {iac, do_, opt_com_port});  // already on: no second agreement
    EXPECT_FALSE(t.take_agreed_now());
    feed_all(t, {iac, dont, opt_com_port});
    EXPECT_FALSE(t.com_port_agreed());
}

struct line_case {
    const char* name;
    line::line_settings line;
    bytes out;
};

TEST(Telnet, LineSettingsAsControlMessages) {
    using line::parity_mode;
    // Every set of line settings starts by turning flow control off, ahead of the rate and the
    // frame format.
    const bytes no_flow = sub(set_control, {control_no_flow});
    const line_case cases[] = {
        {"9600 8N1", {9600, 8, parity_mode::none, 1},
         cat({no_flow, sub(set_baudrate, {0x00, 0x00, 0x25, 0x80}), sub(set_datasize, {8}), sub(set_parity, {1}),
              sub(set_stopsize, {1})})},
        {"1200 7E2", {1200, 7, parity_mode::even, 2},
         cat({no_flow, sub(set_baudrate, {0x00, 0x00, 0x04, 0xB0}), sub(set_datasize, {7}), sub(set_parity, {3}),
              sub(set_stopsize, {2})})},
        {"a rate with a 0xFF byte is escaped (115200/451)", {255, 8, parity_mode::odd, 1},
         cat({no_flow, sub(set_baudrate, {0x00, 0x00, 0x00, iac, iac}), sub(set_datasize, {8}), sub(set_parity, {2}),
              sub(set_stopsize, {1})})},
        {"5 bits with 2 stop bits is 1.5, mark", {110, 5, parity_mode::mark, 2},
         cat({no_flow, sub(set_baudrate, {0x00, 0x00, 0x00, 110}), sub(set_datasize, {5}), sub(set_parity, {4}),
              sub(set_stopsize, {3})})},
        {"rate 0 is not sent, space", {0, 6, parity_mode::space, 1},
         cat({no_flow, sub(set_datasize, {6}), sub(set_parity, {5}), sub(set_stopsize, {1})})},
    };
    // The rate goes out as four bytes, highest first: 9600 is 0x2580, so 00 00 25 80. The escaping
    // comes after that, which turns the rate 255 into five bytes. Two stop bits are code 2, except
    // with 5 data bits, where they become code 3. Rate 0 has no message at all, because RFC 2217
    // reads a zero rate as a request for the current one.
    for (const auto& c : cases) {
        line::telnet_session t = agreed();
        t.put_line(c.line);
        EXPECT_EQ(t.take_output(), c.out) << c.name;
    }
}

TEST(Telnet, ModemLinesAndBreakAsControlMessages) {
    line::telnet_session t = agreed();
    // Both lines are sent, DTR before RTS, each as a message of its own.
    t.put_modem_outputs(true, false);
    EXPECT_EQ(t.take_output(), cat({sub(set_control, {control_dtr_on}), sub(set_control, {control_rts_off})}));
    t.put_modem_outputs(false, true);
    EXPECT_EQ(t.take_output(), cat({sub(set_control, {control_dtr_off}), sub(set_control, {control_rts_on})}));
    t.put_break(true);
    // Called without fetching the first message. Both have to wait in order, or the break would be
    // lost or never end.
    t.put_break(false);
    EXPECT_EQ(t.take_output(), cat({sub(set_control, {control_break_on}), sub(set_control, {control_break_off})}));
}

TEST(Telnet, NothingIsSentForThePortBeforeTheServerAgrees) {
    line::telnet_session t(true);
    t.put_line({9600, 8, line::parity_mode::none, 1});
    t.put_modem_outputs(true, true);
    t.put_break(true);
    EXPECT_FALSE(t.has_output());
    // The feed also empties the output, so the check below sees only what the second put_line
    // adds.
    feed_all(t, {iac, dont, opt_com_port});  // refused: still nothing
    t.put_line({9600, 8, line::parity_mode::none, 1});
    EXPECT_FALSE(t.has_output());
}

TEST(Telnet, DataOutIsEscaped) {
    line::telnet_session text(true);  // binary not agreed yet
    // The values are spelled as std::uint8_t because the list needs a single type; a char and an
    // int together would not compile. In text mode a CR is sent with a NUL after it.
    for (std::uint8_t b : {std::uint8_t{'a'}, std::uint8_t{0xFF}, std::uint8_t{'\r'}}) text.put_data(b);
    EXPECT_EQ(text.take_output(), (bytes{'a', iac, iac, '\r', 0}));
    line::telnet_session binary = agreed();
    for (std::uint8_t b : {std::uint8_t{0xFF}, std::uint8_t{'\r'}, std::uint8_t{0}}) binary.put_data(b);
    // The 0 at the end is the third byte put in, not an addition to the CR: binary mode sends a CR
    // alone. 0xFF is doubled in both modes.
    EXPECT_EQ(binary.take_output(), (bytes{iac, iac, '\r', 0}));
}

TEST(Telnet, ServerRepliesAndNotifications) {
    line::telnet_session t = agreed();
    // Messages 101 to 104 report the rate, data size, parity and stop size the server has set. The
    // rate is read highest byte first, so 00 00 25 80 is 9600.
    feed_all(t, cat({sub(101, {0x00, 0x00, 0x25, 0x80}), sub(102, {7}), sub(103, {3}), sub(104, {2})}));
    ASSERT_TRUE(t.remote().baud);
    EXPECT_EQ(*t.remote().baud, 9600u);
    EXPECT_EQ(t.remote().data_size, std::uint8_t{7});
    EXPECT_EQ(t.remote().parity, std::uint8_t{3});
    EXPECT_EQ(t.remote().stop_size, std::uint8_t{2});

    feed_all(t, sub(101, {0x00, 0x00, 0x01, iac, iac}));  // 0xFF escaped inside the reply
    // The doubled iac counts as one byte, which makes the four value bytes 00 00 01 FF. Counted as
    // two, the value would have the wrong length.
    EXPECT_EQ(*t.remote().baud, 0x1FFu);

    // Until the first notification there is no modem state, which differs from a state with all
    // lines off.
    EXPECT_FALSE(t.remote_modem());
    // The low bit added here stands for none of the four lines and must not affect the result.
    feed_all(t, sub(107, {modem_dcd | modem_cts | 0x01}));
    ASSERT_TRUE(t.remote_modem());
    EXPECT_EQ(*t.remote_modem(), (line::modem_inputs{.cts = true, .dsr = false, .ri = false, .dcd = true}));
    feed_all(t, sub(107, {modem_dsr | modem_ri}));
    // A notification replaces the whole state: CTS and DCD, on before, are off because this one
    // does not name them.
    EXPECT_EQ(*t.remote_modem(), (line::modem_inputs{.cts = false, .dsr = true, .ri = true, .dcd = false}));

    EXPECT_FALSE(t.take_overrun());
    feed_all(t, sub(106, {0x60}));  // transmitter empty: no error
    EXPECT_FALSE(t.take_overrun());
    feed_all(t, sub(106, {0x60 | line_overrun}));
    // The overrun is kept until it is asked for and cleared by that, so one report marks one loss.
    EXPECT_TRUE(t.take_overrun());
    EXPECT_FALSE(t.take_overrun());
}

TEST(Telnet, MalformedRepliesChangeNothing) {
    // All four messages go to the same session, and the checks come after the last. Any one of
    // them taken by mistake would leave a rate or a modem state behind.
    line::telnet_session t = agreed();
    feed_all(t, sub(101, {0x00, 0x25, 0x80}));                  // three bytes
    feed_all(t, sub(107, {}));                                  // no value
    feed_all(t, {iac, sb, 24, 0, 'x', iac, se});                // another option
    feed_all(t, cat({sub(107, bytes(40, 0xF0))}));              // too long to keep
    EXPECT_FALSE(t.remote().baud);
    EXPECT_FALSE(t.remote_modem());
    // The message is well formed this time. It is ignored because this session was made without
    // port control.
    line::telnet_session raw(false);
    feed_all(raw, sub(107, {0xF0}));  // not a port control session
    EXPECT_FALSE(raw.remote_modem());
}

}  // namespace
