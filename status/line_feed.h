// A line whose every delivered byte also reaches a status model, which is
// told too when the line is lost and when it is back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "line/serial_backend.h"
#include "status/model.h"

namespace status {

// Now as the status model takes it: the recorder's wall clock, so that a log
// and a recording of the same run agree, and the steady clock.
stamp line_now();

class line_feed final : public line::serial_backend {
public:
    line_feed(std::unique_ptr<line::serial_backend> inner, model& m) : inner_(std::move(inner)), model_(m) {}

    void apply_line(const line::line_settings& s) override { inner_->apply_line(s); }
    void set_modem_outputs(bool dtr, bool rts) override { inner_->set_modem_outputs(dtr, rts); }
    std::optional<line::modem_inputs> modem_status() override { return inner_->modem_status(); }
    void set_break(bool on) override { inner_->set_break(on); }
    void write_byte(std::uint8_t value) override { inner_->write_byte(value); }
    const line::link_status* link() const override { return inner_->link(); }
    bool take_byte(line::received_byte& out) override;

    // Times the line came back after a loss.
    std::uint64_t comebacks() const { return comebacks_; }

private:
    void follow_link();

    std::unique_ptr<line::serial_backend> inner_;
    model& model_;
    std::uint64_t generation_ = 0;
    bool up_ = true;
    std::uint64_t comebacks_ = 0;
    std::optional<stamp> last_byte_;
};

}  // namespace status
