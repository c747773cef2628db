/*
 * Test double for a serial device: calls are appended to public records, and reads are served from
 * a queue the test fills. The machine under test owns a forwarding proxy made by connect(), while
 * the test keeps the fake, so the records stay readable after the proxy is gone.
 */
#include "tests/support/fake_serial.h"

namespace pc::test {
namespace {

// Must not outlive fake_, which it holds by reference. The shared flag is set at construction and
// cleared at destruction, which is what connected() reports.
class proxy final : public line::host_line {
public:
    proxy(fake_serial& fake, std::shared_ptr<bool> alive) : fake_(fake), alive_(std::move(alive)) { *alive_ = true; }
    ~proxy() override { *alive_ = false; }
    void apply_line(const line::line_settings& s) override { fake_.apply_line(s); }
    void set_modem_outputs(bool dtr, bool rts) override { fake_.set_modem_outputs(dtr, rts); }
    std::optional<line::modem_inputs> modem_status() override { return fake_.modem_status(); }
    void set_break(bool on) override { fake_.set_break(on); }
    void write_byte(std::uint8_t value) override { fake_.write_byte(value); }
    bool take_byte(line::received_byte& out) override { return fake_.take_byte(out); }

private:
    fake_serial& fake_;
    std::shared_ptr<bool> alive_;
};

}  // namespace

void fake_serial::queue(std::string_view bytes) {
    // The cast keeps bytes above 127 intact where char is signed: '\xff' is queued as 255.
    for (char c : bytes) incoming.push_back(line::received_byte{.value = static_cast<std::uint8_t>(c)});
}

void fake_serial::queue(const line::received_byte& byte) { incoming.push_back(byte); }

std::unique_ptr<line::host_line> fake_serial::connect() { return std::make_unique<proxy>(*this, alive_); }

void fake_serial::apply_line(const line::line_settings& settings) { lines.push_back(settings); }

void fake_serial::set_modem_outputs(bool dtr, bool rts) { modem_outputs.emplace_back(dtr, rts); }

std::optional<line::modem_inputs> fake_serial::modem_status() {
    ++modem_queries;
    return inputs;
}

void fake_serial::set_break(bool on) { breaks.push_back(on); }

void fake_serial::write_byte(std::uint8_t value) { written.push_back(value); }

bool fake_serial::take_byte(line::received_byte& out) {
    // An empty queue leaves out and bytes_taken as they were.
    if (incoming.empty()) return false;
    out = incoming.front();
    incoming.pop_front();
    ++bytes_taken;
    return true;
}

}  // namespace pc::test
