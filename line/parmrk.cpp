/*
 * Turns the driver's marked byte stream back into data, errors and breaks, one raw byte at a time.
 * The state lives between calls, so a mark split across reads still decodes. After each feed the
 * caller must call take_held, or a second event could be overwritten.
 */
#include "line/parmrk.h"

namespace line {

std::optional<parmrk_decoder::event> parmrk_decoder::feed(std::uint8_t raw) {
    switch (state_) {
    case state::plain:
        if (raw == 0xFF) {
            state_ = state::after_ff;
            return std::nullopt;
        }
        return event{raw, kind::data};
    case state::after_ff:
        if (raw == 0x00) {
            state_ = state::after_ff00;
            return std::nullopt;
        }
        state_ = state::plain;
        if (raw == 0xFF) return event{0xFF, kind::data};
        // FF 41 gives two events: FF is returned now and 41 waits in held_.
        held_ = event{raw, kind::data};
        return event{0xFF, kind::data};
    case state::after_ff00:
        state_ = state::plain;
        // A parity error on a received 00 reads the same as a break; the
        // driver's marking cannot tell them apart, and a break is the likelier.
        if (raw == 0x00) return event{0x00, kind::brk};
        return event{raw, kind::error};
    }
    return std::nullopt;
}

std::optional<parmrk_decoder::event> parmrk_decoder::take_held() {
    std::optional<event> out;
    out.swap(held_);
    return out;
}

void parmrk_decoder::reset() {
    state_ = state::plain;
    held_.reset();
}

received_byte to_received(const parmrk_decoder::event& e, bool parity_on) {
    received_byte r;
    r.value = e.value;
    switch (e.what) {
    case parmrk_decoder::kind::data:
        break;
    case parmrk_decoder::kind::error:
        // FF 00 41 becomes 41 with a parity error if parity is on, else with a framing error.
        r.parity_error = parity_on;
        r.framing_error = !parity_on;
        break;
    case parmrk_decoder::kind::brk:
        r.break_received = true;
        r.value = 0;
        break;
    }
    return r;
}

}  // namespace line
