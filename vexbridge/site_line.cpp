#include "vexbridge/site_line.h"

#include "line/host_serial.h"
#include "line/net_serial.h"
#include "line/wrapped_line.h"

namespace vexbridge {
namespace {

// The line as before, each byte it hands on shown to the tap first.
class tapped final : public line::wrapped_line {
public:
    tapped(std::unique_ptr<line::serial_backend> inner, std::function<void(std::uint8_t)> tap)
        : wrapped_line(std::move(inner)), tap_(std::move(tap)) {}
    bool take_byte(line::received_byte& out) override {
        if (!inner().take_byte(out)) return false;
        tap_(out.value);
        return true;
    }

private:
    std::function<void(std::uint8_t)> tap_;
};

}  // namespace

site_line::site_line(std::string path, status::model& model, say_fn say)
    : path_(std::move(path)), model_(model), say_(std::move(say)) {}

void site_line::start() { try_open(); }

void site_line::try_open() {
    std::string reason;
    std::unique_ptr<line::serial_backend> inner;
    if (line::is_net_path(path_)) {
        // Its connect would hold the loop for seconds: it goes on in the
        // background instead, as a reconnect does.
        line::net_options options;
        options.wait_at_open = false;
        inner = line::open_net_serial(path_, reason, std::move(options));
    } else {
        inner = line::open_host_device(path_, reason);
    }
    if (!inner) {
        // Said once per reason: a line away for a week must not fill the journal.
        if (reason != last_failure_) say_(reason + "; trying again every second");
        if (last_failure_.empty()) model_.line_lost(status::line_now());
        last_failure_ = reason;
        retry_at_ = std::chrono::steady_clock::now() + retry_every;
        return;
    }
    inner->apply_line({9600, 8, line::parity_mode::none, 1});
    inner->set_modem_outputs(true, true);
    if (!last_failure_.empty()) {
        ++late_opens_;
        say_(path_ + " is open");
        model_.line_back(status::line_now());
    }
    if (tap_) inner = std::make_unique<tapped>(std::move(inner), tap_);
    feed_ = std::make_unique<status::line_feed>(std::move(inner), model_);
}

bool site_line::up() const {
    const line::link_status* l = link();
    return l != nullptr && l->state == line::link_state::connected;
}

bool site_line::drain() {
    if (!feed_) {
        if (std::chrono::steady_clock::now() >= retry_at_) try_open();
        if (!feed_) return false;
    }
    bool any = false;
    line::received_byte r;
    while (feed_->take_byte(r)) {
        any = true;
        ++bytes_;
    }
    if (feed_->take_health_news()) any = true;
    const bool now_up = up();
    if (!now_up && !lost_said_) {
        const line::link_status* l = link();
        say_(path_ + " was lost" + (l && !l->last_failure.empty() ? ": " + l->last_failure : std::string()) +
             "; trying again every second");
        lost_said_ = true;
    } else if (now_up && lost_said_) {
        say_(path_ + " is back");
        lost_said_ = false;
    }
    return any;
}

std::optional<std::chrono::steady_clock::time_point> site_line::next_deadline() const {
    if (!feed_) return retry_at_;
    // A lost device or port is reopened from take_byte when that is due.
    if (!up()) return std::chrono::steady_clock::now() + retry_every;
    return std::nullopt;
}

}  // namespace vexbridge
