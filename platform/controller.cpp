/*
 * Joins the status model to its listeners and wraps a port's line so that its bytes reach the
 * model. open_events belongs before the first observed call, which writes the log's opening line;
 * stop writes the closing line only if that one was written. Without VEXMON_EVENTS there is no log
 * and the rest works as usual.
 */
#include "platform/controller.h"

#include <cstdlib>

#include "status/line_feed.h"

namespace platform {

controller::controller() {
    model_.attach(activity_);
    model_.attach(changes_);
}

controller::~controller() {
    // The model refers to its listeners, so they are taken out while they still exist.
    if (log_) model_.detach(*log_);
    model_.detach(activity_);
    model_.detach(changes_);
}

status::stamp controller::now() { return status::line_now(); }

bool controller::open_events(std::string& reason) {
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
    file_ = std::move(file);
    // The callback keeps a bare pointer to the file, so file_ must stay in place for as long as
    // log_ can write.
    log_ = std::make_unique<status::event_log>([f = file_.get()](std::string_view line) { return f->append(line); },
                                               *skip);
    model_.attach(*log_);
    return true;
}

std::unique_ptr<line::serial_backend> controller::observed(std::unique_ptr<line::serial_backend> inner, int com,
                                                           std::string path) {
    if (!inner) return inner;
    // Set by the first port only; opening another does not restart the count.
    if (!changes_.up_since) changes_.up_since = now();
    // With several ports, the log's opening line names just the first one observed.
    if (log_ && !started_) {
        started_ = true;
        log_->start(now(), "vexmon " VEXMON_VERSION, "COM" + std::to_string(com) + " " + path);
    }
    return std::make_unique<status::line_feed>(std::move(inner), model_);
}

bool controller::log_failed() const { return file_ && file_->failed(); }

std::string controller::log_failure() const { return log_failed() ? file_->failure_text() : std::string(); }

void controller::stop(int exit_status) {
    if (log_ && started_) log_->stop(now(), exit_status);
}

}  // namespace platform
