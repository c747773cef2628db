// The terminal driver's in-band error marking (PARMRK without IGNPAR or
// ISTRIP): FF 00 00 is a break, FF 00 x is x received with a parity or
// framing error, FF FF is a real FF. Bytes come in chunks of whatever a read
// returned, so a mark may be split across two chunks.
#pragma once

#include <cstdint>
#include <optional>

#include "line/host_line.h"

namespace line {

class parmrk_decoder {
public:
    enum class kind : std::uint8_t { data, error, brk };
    struct event {
        std::uint8_t value = 0;
        kind what = kind::data;
        friend bool operator==(const event&, const event&) = default;
    };

    // The event that raw completes, if any.
    std::optional<event> feed(std::uint8_t raw);
    // A second event completed by the last feed: a lone FF followed by a
    // plain byte, which the driver never produces but which would otherwise
    // swallow the byte.
    std::optional<event> take_held();
    // Forgets a mark begun but not finished.
    void reset();
    bool mid_mark() const { return state_ != state::plain; }

private:
    enum class state : std::uint8_t { plain, after_ff, after_ff00 };
    state state_ = state::plain;
    std::optional<event> held_;
};

// The byte as the UART reports it. The mark does not say which error it was;
// with parity off only a framing error is left.
received_byte to_received(const parmrk_decoder::event& e, bool parity_on);

}  // namespace line
