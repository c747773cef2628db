#include "vexbridge/site_line.h"

#include "line/address.h"
#include "line/host_serial_identity.h"
#include "line/wrapped_line.h"

namespace vexbridge {
namespace {

// The line as before, each byte it hands on shown to the tap first.
class tapped final : public line::wrapped_line {
public:
    tapped(std::unique_ptr<line::host_line> inner, std::function<void(std::uint8_t)> tap)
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

line::open_options site_line_options() {
    line::open_options o;
    // A network port's connect would hold the loop for seconds: it goes on
    // in the background instead, as a reconnect does.
    o.wait_at_open = false;
    o.broker = false;
    return o;
}

site_line::site_line(std::string path, status::model& model, say_fn say)
    : path_(std::move(path)), model_(model), say_(std::move(say)) {}

void site_line::start() { try_open(); }

void site_line::try_open() {
    std::string reason;
    std::unique_ptr<line::host_line> inner = line::open_line(path_, reason, site_line_options());
    if (!inner) {
        // Said once per reason: a line away for a week must not fill the journal.
        if (last_failure_.empty()) model_.line_lost(status::line_now());
        if (line::numbered_pseudo_terminal(path_)) {
            // Whatever comes to have that number is another program's.
            say_(reason + "; not tried again: " + path_ +
                 " names a pseudo-terminal by its number, which goes to whichever program makes the next one; "
                 "name the line by a link that follows it (socat's link=)");
            last_failure_ = reason;
            given_up_ = true;
            return;
        }
        if (reason != last_failure_) say_(reason + "; trying again every second");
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
    } else if (const auto s = line::split_scheme(path_);
               s && (s->kind == line::scheme::tcp || s->kind == line::scheme::rfc2217)) {
        say_("connecting to " + path_);
        connecting_ = true;
    } else {
        say_(path_ + " is open");
    }
    if (tap_) inner = std::make_unique<tapped>(std::move(inner), tap_);
    feed_ = std::make_unique<status::model_tap>(std::move(inner), model_);
}

bool site_line::up() const {
    const line::link_status* l = link();
    return l != nullptr && l->state == line::link_state::connected;
}

bool site_line::drain() {
    if (!feed_) {
        if (!given_up_ && std::chrono::steady_clock::now() >= retry_at_) try_open();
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
    const line::link_status* l = link();
    if (l != nullptr && l->state == line::link_state::connecting) {
        // Not lost, as it was never had: a first connect that fails is said once.
        if (!connect_said_ && !l->last_failure.empty()) {
            say_(l->last_failure + "; trying again every second");
            connect_said_ = true;
        }
    } else if (!now_up && !lost_said_) {
        const bool again = l == nullptr || l->state != line::link_state::given_up;
        say_(path_ + " was lost" + (l && !l->last_failure.empty() ? ": " + l->last_failure : std::string()) +
             (again ? "; trying again every second" : ""));
        lost_said_ = true;
    } else if (now_up && (lost_said_ || connecting_)) {
        say_(path_ + (connecting_ ? " is open" : " is back"));
        lost_said_ = connecting_ = false;
    }
    return any;
}

std::optional<std::chrono::steady_clock::time_point> site_line::next_deadline() const {
    if (!feed_) return given_up_ ? std::nullopt : std::optional(retry_at_);
    // A lost device or port is reopened from take_byte when that is due.
    const line::link_status* l = link();
    if (l != nullptr && l->state == line::link_state::given_up) return std::nullopt;
    if (!up()) return std::chrono::steady_clock::now() + retry_every;
    return std::nullopt;
}

}  // namespace vexbridge
