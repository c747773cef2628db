#include "platform/controller.h"

#include <cstdlib>
#include <optional>

#include "line/link_status.h"
#include "line/recorder.h"
#include "status/event_file.h"
#include "status/event_log.h"

namespace platform::controller {
namespace {

struct beside {
    status::model model;
    status::activity activity;
    std::unique_ptr<status::event_file> file;
    std::unique_ptr<status::event_log> log;
    bool started = false;
    beside() { model.attach(activity); }
};

beside& state() {
    static beside s;
    return s;
}

// Passes every byte through, and tells the model the line's comings and
// goings as the line's own health reports them.
class observed_line final : public line::serial_backend {
public:
    explicit observed_line(std::unique_ptr<line::serial_backend> inner) : inner_(std::move(inner)) {}

    void apply_line(const line::line_settings& s) override { inner_->apply_line(s); }
    void set_modem_outputs(bool dtr, bool rts) override { inner_->set_modem_outputs(dtr, rts); }
    std::optional<line::modem_inputs> modem_status() override { return inner_->modem_status(); }
    void set_break(bool on) override { inner_->set_break(on); }
    void write_byte(std::uint8_t value) override { inner_->write_byte(value); }
    const line::link_status* link() const override { return inner_->link(); }

    bool take_byte(line::received_byte& out) override {
        const bool took = inner_->take_byte(out);
        follow_link();
        if (!took) return false;
        last_byte_ = now();
        state().model.feed(out.value, *last_byte_);
        return true;
    }

private:
    void follow_link() {
        const line::link_status* link = inner_->link();
        if (link == nullptr || link->generation == generation_) return;
        generation_ = link->generation;
        const bool up = link->state == line::link_state::connected;
        if (up == up_) return;
        up_ = up;
        auto& m = state().model;
        // A spell still open ends at the last byte, not at the noticing.
        if (!up) m.line_lost(last_byte_.value_or(now()));
        else m.line_back(now());
    }

    std::unique_ptr<line::serial_backend> inner_;
    std::uint64_t generation_ = 0;
    bool up_ = true;
    std::optional<status::stamp> last_byte_;
};

}  // namespace

status::stamp now() {
    // The recorder's clock, so that a log and a recording of the same run agree.
    return {std::chrono::system_clock::time_point(line::recording_now().time_since_epoch()),
            std::chrono::steady_clock::now()};
}

bool open_events(std::string& reason) {
    const char* path = std::getenv("VEXMON_EVENTS");
    if (path == nullptr || *path == '\0') return true;
    const char* skip_env = std::getenv("VEXMON_EVENTS_SKIP");
    const std::string_view skip_list = skip_env != nullptr ? std::string_view(skip_env) : status::default_skip;
    std::string unknown;
    const auto skip = status::parse_skip(skip_list, &unknown);
    if (!skip) {
        reason = "VEXMON_EVENTS_SKIP names no lamp '" + unknown +
                 "'; give the labels as the panel shows them, separated by commas";
        return false;
    }
    auto file = status::event_file::open(path, "VEXMON_EVENTS", reason);
    if (!file) return false;
    auto& s = state();
    s.file = std::move(file);
    s.log = std::make_unique<status::event_log>(
        [f = s.file.get()](std::string_view line) { return f->append(line); }, *skip);
    s.model.attach(*s.log);
    return true;
}

std::unique_ptr<line::serial_backend> observed(std::unique_ptr<line::serial_backend> inner, int com,
                                               std::string path) {
    if (!inner) return inner;
    auto& s = state();
    if (s.log && !s.started) {
        s.started = true;
        s.log->start(now(), "vexmon " VEXMON_VERSION, "COM" + std::to_string(com) + " " + path);
    }
    return std::make_unique<observed_line>(std::move(inner));
}

status::model& model() { return state().model; }
status::activity& activity() { return state().activity; }

std::string log_failure() {
    const auto& s = state();
    return s.file && s.file->failed() ? s.file->failure_text() : std::string();
}

void stop(int exit_status) {
    auto& s = state();
    if (s.log && s.started) s.log->stop(now(), exit_status);
}

void reset() {
    auto& s = state();
    if (s.log) s.model.detach(*s.log);
    s.model.detach(s.activity);
    s.log.reset();
    s.file.reset();
    s.model = status::model{};
    s.activity = status::activity{};
    s.model.attach(s.activity);
    s.started = false;
}

}  // namespace platform::controller
