// A line standing in front of another: every call goes through to the inner
// line unless the wrapper overrides it. The recorder, the status model's
// feed and the site bridge's tap each watch what passes this way.
#pragma once

#include <memory>
#include <optional>

#include "line/host_line.h"

namespace line {

class wrapped_line : public host_line {
public:
    explicit wrapped_line(std::unique_ptr<host_line> inner) : inner_(std::move(inner)) {}

    void apply_line(const line_settings& settings) override { inner_->apply_line(settings); }
    void set_modem_outputs(bool dtr, bool rts) override { inner_->set_modem_outputs(dtr, rts); }
    std::optional<modem_inputs> modem_status() override { return inner_->modem_status(); }
    void set_break(bool on) override { inner_->set_break(on); }
    void write_byte(std::uint8_t value) override { inner_->write_byte(value); }
    bool take_byte(received_byte& out) override { return inner_->take_byte(out); }
    const link_status* link() const override { return inner_->link(); }
    std::optional<std::chrono::steady_clock::time_point> arrived() const override { return inner_->arrived(); }

protected:
    host_line& inner() { return *inner_; }
    const host_line& inner() const { return *inner_; }

private:
    std::unique_ptr<host_line> inner_;
};

}  // namespace line
