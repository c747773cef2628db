/*
 * Turns the byte stream of a Telnet connection into UART data and back, and carries line settings,
 * modem lines and breaks as com-port subnegotiations. Received bytes go one at a time through
 * feed, a state machine that returns data bytes, passes option verbs to negotiate and finished
 * subnegotiations through sub_done to control. Answers and outgoing data share one queue, out_, so
 * the order of calls is the order on the wire. The bytes of opening() bypass that queue and have
 * to be sent first. Control messages are dropped until the server has agreed to the com-port
 * option.
 */
#include "line/telnet.h"

namespace line {

using namespace tn;

// Marks as asked the same requests that opening() sends, so that the server's answers to them
// change the state without another reply. The options themselves stay off until those answers
// arrive.
telnet_session::telnet_session(bool com_port) : com_port_(com_port) {
    us_[opt_binary].asked = true;
    him_[opt_binary].asked = true;
    us_[opt_com_port].asked = com_port;
}

std::vector<std::uint8_t> telnet_session::opening() const {
    // Without binary mode both ways a CR in the stream is followed by NUL
    // padding, and a server may translate line ends.
    std::vector<std::uint8_t> out{iac, will, opt_binary, iac, do_, opt_binary};
    if (com_port_) {
        out.push_back(iac);
        out.push_back(will);
        out.push_back(opt_com_port);
    }
    return out;
}

bool telnet_session::wanted_here(std::uint8_t option) const {
    return option == opt_binary || option == opt_sga || (com_port_ && option == opt_com_port);
}

// The com-port option is wanted on our side alone: a server offering it with WILL is answered
// DONT.
bool telnet_session::wanted_there(std::uint8_t option) const { return option == opt_binary || option == opt_sga; }

void telnet_session::reply(std::uint8_t verb, std::uint8_t option) { out_.insert(out_.end(), {iac, verb, option}); }

// Answers only what changes an option's state, so two sides that both
// follow this can never loop.
void telnet_session::negotiate(std::uint8_t verb, std::uint8_t option) {
    option_state& here = us_[option];
    option_state& there = him_[option];
    switch (verb) {
    case will:
        if (!wanted_there(option)) {
            reply(dont, option);
        } else if (!there.on) {
            there.on = true;
            if (!there.asked) reply(do_, option);
        }
        there.asked = false;
        break;
    case wont:
        if (there.on) {
            there.on = false;
            if (!there.asked) reply(dont, option);
        }
        there.asked = false;
        break;
    case do_:
        if (!wanted_here(option)) {
            reply(wont, option);
        } else if (!here.on) {
            here.on = true;
            if (!here.asked) reply(will, option);
            // put_line and the other control calls queued nothing before this point, so the caller
            // is told once that the settings can go out now.
            if (option == opt_com_port) agreed_now_ = true;
        }
        here.asked = false;
        break;
    case dont:
        if (here.on) {
            here.on = false;
            if (!here.asked) reply(wont, option);
        }
        here.asked = false;
        break;
    default:
        break;
    }
}

std::optional<std::uint8_t> telnet_session::feed(std::uint8_t byte) {
    switch (state_) {
    case state::data:
        if (byte == iac) {
            state_ = state::iac;
            return std::nullopt;
        }
        // In text mode the CR itself was already returned, so only a NUL as the next data byte is
        // dropped: CR NUL gives CR, while CR LF gives both.
        if (cr_pending_) {
            cr_pending_ = false;
            if (byte == 0) return std::nullopt;
        }
        if (byte == '\r' && !binary_in()) cr_pending_ = true;
        return byte;
    case state::iac:
        state_ = state::data;
        // IAC IAC is the data byte 255. It also ends the wait for a NUL, since the CR is no longer
        // the last data byte.
        if (byte == iac) {
            cr_pending_ = false;
            return byte;
        }
        if (byte >= will) {  // WILL, WONT, DO, DONT
            verb_ = byte;
            state_ = state::option;
        } else if (byte == sb) {
            sub_.clear();
            sub_overflow_ = false;
            state_ = state::sub;
        }
        // Any other command (NOP, GA, a stray SE...) carries no data.
        return std::nullopt;
    case state::option:
        state_ = state::data;
        negotiate(verb_, byte);
        return std::nullopt;
    case state::sub:
    case state::sub_iac:
        // An IAC is held back until the next byte tells whether it was an escaped 255, the end of
        // the subnegotiation or another command.
        if (state_ == state::sub && byte == iac) {
            state_ = state::sub_iac;
            return std::nullopt;
        }
        if (state_ == state::sub_iac && byte != iac) {
            if (byte == se) {
                state_ = state::data;
                sub_done();
                return std::nullopt;
            }
            // A command inside a subnegotiation ends it unfinished.
            state_ = state::iac;
            // With state_ now iac, the call treats the byte as the command after an IAC and cannot
            // recurse again, so IAC DO in here still starts a request.
            return feed(byte);
        }
        state_ = state::sub;
        if (sub_.size() < max_subneg) {
            sub_.push_back(byte);
        } else {
            // Bytes past the limit are still consumed so that the closing IAC SE is found;
            // sub_done then discards the whole subnegotiation rather than use a truncated one.
            sub_overflow_ = true;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

void telnet_session::sub_done() {
    // sub_ holds the option, the command and then the value, so without two bytes sub_[1] would
    // not exist and the value's length would wrap.
    if (sub_overflow_ || sub_.size() < 2 || sub_[0] != opt_com_port || !com_port_) return;
    control(sub_[1], sub_.data() + 2, sub_.size() - 2);
}

void telnet_session::control(std::uint8_t command, const std::uint8_t* value, std::size_t n) {
    if (n == 0) return;
    switch (command) {
    case server_reply + set_baudrate:
        if (n == 4) {
            // Most significant byte first: 0, 1, 194, 0 gives 65536 + 49664 = 115200.
            remote_.baud = std::uint32_t{value[0]} << 24 | std::uint32_t{value[1]} << 16 |
                           std::uint32_t{value[2]} << 8 | value[3];
        }
        break;
    case server_reply + set_datasize: remote_.data_size = value[0]; break;
    case server_reply + set_parity: remote_.parity = value[0]; break;
    case server_reply + set_stopsize: remote_.stop_size = value[0]; break;
    case server_reply + notify_linestate:
        // Stays set until take_overrun reads it, so a later report without the bit does not lose
        // it.
        if ((value[0] & line_overrun) != 0) overrun_ = true;
        break;
    case server_reply + notify_modemstate:
        modem_ = modem_inputs{.cts = (value[0] & modem_cts) != 0,
                              .dsr = (value[0] & modem_dsr) != 0,
                              .ri = (value[0] & modem_ri) != 0,
                              .dcd = (value[0] & modem_dcd) != 0};
        break;
    default:
        break;
    }
}

void telnet_session::put_data(std::uint8_t byte) {
    out_.push_back(byte);
    if (byte == iac) out_.push_back(iac);
    if (byte == '\r' && !binary_out()) out_.push_back(0);
}

void telnet_session::put_sub(std::uint8_t command, const std::uint8_t* value, std::size_t n) {
    out_.insert(out_.end(), {iac, sb, opt_com_port, command});
    for (std::size_t i = 0; i < n; ++i) {
        out_.push_back(value[i]);
        // The value needs the same doubling as data: a rate of 65280 has the bytes 0, 0, 255, 0
        // and goes out as 0, 0, 255, 255, 0.
        if (value[i] == iac) out_.push_back(iac);
    }
    out_.insert(out_.end(), {iac, se});
}

void telnet_session::put_line(const line_settings& line) {
    if (!com_port_agreed()) return;
    // The kernel's flow control there would take RTS away from the UART's
    // modem control register, as it would here.
    const std::uint8_t no_flow = control_no_flow;
    put_sub(set_control, &no_flow, 1);
    // A rate of 0 would ask the server for its current one.
    if (line.baud != 0) {
        const std::uint8_t rate[4] = {static_cast<std::uint8_t>(line.baud >> 24),
                                      static_cast<std::uint8_t>(line.baud >> 16),
                                      static_cast<std::uint8_t>(line.baud >> 8),
                                      static_cast<std::uint8_t>(line.baud)};
        put_sub(set_baudrate, rate, 4);
    }
    const std::uint8_t size = line.data_bits;
    put_sub(set_datasize, &size, 1);
    std::uint8_t parity = parity_none;
    switch (line.parity) {
    case parity_mode::none: parity = parity_none; break;
    case parity_mode::odd: parity = parity_odd; break;
    case parity_mode::even: parity = parity_even; break;
    case parity_mode::mark: parity = parity_mark; break;
    case parity_mode::space: parity = parity_space; break;
    }
    put_sub(set_parity, &parity, 1);
    // Two stop bits with a 5-bit word are one and a half on the wire.
    const std::uint8_t stop = line.stop_bits == 1 ? stop_1 : line.data_bits == 5 ? stop_1_5 : stop_2;
    put_sub(set_stopsize, &stop, 1);
}

void telnet_session::put_modem_outputs(bool dtr, bool rts) {
    if (!com_port_agreed()) return;
    const std::uint8_t d = dtr ? control_dtr_on : control_dtr_off;
    const std::uint8_t r = rts ? control_rts_on : control_rts_off;
    // One set_control message carries one value, so DTR and RTS take two.
    put_sub(set_control, &d, 1);
    put_sub(set_control, &r, 1);
}

void telnet_session::put_break(bool on) {
    if (!com_port_agreed()) return;
    const std::uint8_t b = on ? control_break_on : control_break_off;
    put_sub(set_control, &b, 1);
}

std::vector<std::uint8_t> telnet_session::take_output() {
    std::vector<std::uint8_t> out;
    out.swap(out_);
    return out;
}

}  // namespace line
