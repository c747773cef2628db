// A line whose every delivered byte also reaches a status model, which is
// told too when the line is lost and when it is back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "line/wrapped_line.h"
#include "status/model.h"

namespace status {

// Now as the status model takes it: host::steady_wall_now, the recorder's clock, so that a log
// and a recording of the same run agree, and the steady clock.
stamp line_now();

class model_tap final : public line::wrapped_line {
public:
    model_tap(std::unique_ptr<line::host_line> inner, model& m) : wrapped_line(std::move(inner)), model_(m) {}

    bool take_byte(line::received_byte& out) override;

    // Times the line came back after a loss.
    std::uint64_t comebacks() const { return comebacks_; }
    // The line's health moved (any change of its link_status, not only up
    // and down) since the last call.
    bool take_health_news() { return std::exchange(health_news_, false); }

private:
    void follow_link();

    model& model_;
    std::uint64_t generation_ = 0;
    bool up_ = true;
    bool health_news_ = false;
    std::uint64_t comebacks_ = 0;
    std::optional<stamp> last_byte_;
};

}  // namespace status
