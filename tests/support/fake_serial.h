// A host serial device for tests: records what the UART asks of it and hands
// over the bytes queued for it, one per take_byte.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "line/host_line.h"

namespace pc::test {

class fake_serial : public line::host_line {
public:
    // Records, in call order
    std::vector<line::line_settings> lines;
    std::vector<std::pair<bool, bool>> modem_outputs;  // (dtr, rts)
    std::vector<bool> breaks;
    std::vector<std::uint8_t> written;

    std::deque<line::received_byte> incoming;
    // What modem_status answers; nullopt for a device without modem lines.
    std::optional<line::modem_inputs> inputs = line::modem_inputs{.cts = true, .dsr = true, .ri = false, .dcd = true};
    int modem_queries = 0;
    int bytes_taken = 0;

    void queue(std::string_view bytes);
    void queue(const line::received_byte& byte);

    // A backend that forwards to this fake, for the machine to own; the fake
    // outlives it and tells whether it is still alive.
    std::unique_ptr<line::host_line> connect();
    bool connected() const { return *alive_; }

    void apply_line(const line::line_settings& settings) override;
    void set_modem_outputs(bool dtr, bool rts) override;
    std::optional<line::modem_inputs> modem_status() override;
    void set_break(bool on) override;
    void write_byte(std::uint8_t value) override;
    bool take_byte(line::received_byte& out) override;

private:
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(false);
};

}  // namespace pc::test
