/*
 * Accepts 0, 2 to 16 and 21 to 23; feed never rests elsewhere.
 */
#include "line/frame_tracker.h"

namespace line {

bool frame_tracker::valid(std::uint8_t state) {
    return state == between_frames || (state >= status_digits && state <= status_close) ||
           (state >= after_brace && state <= after_digit);
}

}  // namespace line
