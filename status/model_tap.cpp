#include "status/model_tap.h"

#include "host/clock.h"
#include "line/link_status.h"

namespace status {

stamp line_now() {
    return {std::chrono::system_clock::time_point(host::steady_wall_now().time_since_epoch()),
            std::chrono::steady_clock::now()};
}

bool model_tap::take_byte(line::received_byte& out) {
    const bool took = inner().take_byte(out);
    follow_link();
    if (!took) return false;
    last_byte_ = line_now();
    model_.feed(out.value, *last_byte_);
    return true;
}

void model_tap::follow_link() {
    const line::link_status* link = inner().link();
    if (link == nullptr || link->generation == generation_) return;
    generation_ = link->generation;
    health_news_ = true;
    // A first connect still under way is neither a loss nor, once made, a comeback.
    if (link->state == line::link_state::connecting) return;
    const bool up = link->state == line::link_state::connected;
    if (up == up_) return;
    up_ = up;
    // A spell still open ends at the last byte, not at the noticing.
    if (!up) {
        model_.line_lost(last_byte_.value_or(line_now()));
    } else {
        ++comebacks_;
        model_.line_back(line_now());
    }
}

}  // namespace status
