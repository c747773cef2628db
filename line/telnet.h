// The Telnet side of a COM port served over the network with the com-port
// control option: the byte stream in both directions with its IAC escapes,
// option negotiation, and the control messages that carry the UART's line
// settings and modem lines to the remote port. No I/O: bytes in, bytes out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "line/host_line.h"

namespace line {

namespace tn {
constexpr std::uint8_t iac = 255, dont = 254, do_ = 253, wont = 252, will = 251, sb = 250, se = 240;
constexpr std::uint8_t opt_binary = 0, opt_sga = 3, opt_com_port = 44;

// Client-to-server commands of the com-port option; the server answers
// with the same number plus server_reply.
constexpr std::uint8_t set_baudrate = 1, set_datasize = 2, set_parity = 3, set_stopsize = 4, set_control = 5,
                       notify_linestate = 6, notify_modemstate = 7;
constexpr std::uint8_t server_reply = 100;

constexpr std::uint8_t parity_none = 1, parity_odd = 2, parity_even = 3, parity_mark = 4, parity_space = 5;
constexpr std::uint8_t stop_1 = 1, stop_2 = 2, stop_1_5 = 3;
constexpr std::uint8_t control_no_flow = 1, control_break_on = 5, control_break_off = 6, control_dtr_on = 8,
                       control_dtr_off = 9, control_rts_on = 11, control_rts_off = 12;

// NOTIFY-LINESTATE and NOTIFY-MODEMSTATE bits.
constexpr std::uint8_t line_overrun = 0x02;
constexpr std::uint8_t modem_dcd = 0x80, modem_ri = 0x40, modem_dsr = 0x20, modem_cts = 0x10;
}  // namespace tn

// What the server said it applied, each from its latest reply.
struct remote_port {
    std::optional<std::uint32_t> baud;
    std::optional<std::uint8_t> data_size;
    std::optional<std::uint8_t> parity;
    std::optional<std::uint8_t> stop_size;
};

class telnet_session {
public:
    // What a client says first: binary both ways and, with com_port, that it
    // will control the remote port.
    explicit telnet_session(bool com_port);

    // Bytes to send at once after connecting.
    std::vector<std::uint8_t> opening() const;

    // One received byte; the data byte it completes, if any. Answers it
    // calls for wait in output().
    std::optional<std::uint8_t> feed(std::uint8_t byte);

    // A data byte as it goes on the wire.
    void put_data(std::uint8_t byte);
    // Control messages; queued for output only once the server has agreed
    // to the option (the caller sends the whole line again then).
    void put_line(const line_settings& line);
    void put_modem_outputs(bool dtr, bool rts);
    void put_break(bool on);

    // Everything queued to go out; taking it empties the queue.
    std::vector<std::uint8_t> take_output();
    bool has_output() const { return !out_.empty(); }

    // The server has agreed to the com-port option, so control messages
    // reach it.
    bool com_port_agreed() const { return us_[tn::opt_com_port].on; }
    // True once after the agreement arrives: the time to send the settings.
    bool take_agreed_now() {
        bool was = agreed_now_;
        agreed_now_ = false;
        return was;
    }
    // Whether each direction runs in binary mode.
    bool binary_in() const { return him_[tn::opt_binary].on; }
    bool binary_out() const { return us_[tn::opt_binary].on; }

    // The last modem lines the server notified, if any.
    const std::optional<modem_inputs>& remote_modem() const { return modem_; }
    // An overrun the server reported since the last call.
    bool take_overrun() {
        bool was = overrun_;
        overrun_ = false;
        return was;
    }
    const remote_port& remote() const { return remote_; }

    // Longest subnegotiation kept; the rest of a longer one is skipped.
    static constexpr std::size_t max_subneg = 32;

private:
    enum class state : std::uint8_t { data, iac, option, sub, sub_iac };
    void negotiate(std::uint8_t verb, std::uint8_t option);
    void sub_done();
    void control(std::uint8_t command, const std::uint8_t* value, std::size_t n);
    void reply(std::uint8_t verb, std::uint8_t option);
    void put_sub(std::uint8_t command, const std::uint8_t* value, std::size_t n);
    bool wanted_here(std::uint8_t option) const;
    bool wanted_there(std::uint8_t option) const;

    bool com_port_;
    state state_ = state::data;
    std::uint8_t verb_ = 0;
    bool cr_pending_ = false;  // a CR in text mode, whose NUL is padding
    std::vector<std::uint8_t> sub_;
    bool sub_overflow_ = false;

    // Each option on our side and the server's, and whether a request of
    // ours is waiting for its answer (which then needs none back).
    struct option_state {
        bool on = false;
        bool asked = false;
    };
    std::array<option_state, 256> us_{}, him_{};
    bool agreed_now_ = false;

    std::optional<modem_inputs> modem_;
    bool overrun_ = false;
    remote_port remote_;
    std::vector<std::uint8_t> out_;
};

}  // namespace line
