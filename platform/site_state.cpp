/*
 * Ties one status model to its listeners and, on request, to an event log on disk. The constructor
 * attaches the activity and change counters; open_events adds the log once its settings pass. Each
 * line given to observed comes back wrapped so that its traffic reaches the shared model, and the
 * first one writes the log's opening entry. Hence open_events has to run before observed for that
 * entry to be written, and stop comes last.
 */
#include "platform/site_state.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "status/model_tap.h"

namespace platform {

site_state::site_state() {
    model_.attach(activity_);
    model_.attach(changes_);
}

namespace {

// By the file when both exist (a hard link, another spelling), else by the
// path as it would resolve.
bool same_file(const std::string& a, const std::string& b) {
    // Both must exist for device and inode to decide; a log not yet created falls through to the
    // path comparison.
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code ea, eb;
    const auto ca = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ea), ea);
    const auto cb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, eb), eb);
    return !ea && !eb && ca == cb;
}

}  // namespace

// Detaches while every member is still alive, so the model, destroyed last, is never left with a
// dead listener.
site_state::~site_state() {
    if (log_) model_.detach(*log_);
    model_.detach(activity_);
    model_.detach(changes_);
}

status::stamp site_state::now() { return status::line_now(); }

bool site_state::open_events(std::string& reason) {
    const char* path = std::getenv("VEXMON_EVENTS");
    if (path == nullptr || *path == '\0') return true;
    // The log's lines inside a recording would spoil both.
    if (const char* record = std::getenv("VEXMON_RECORD"); record != nullptr && *record != '\0' && same_file(path, record)) {
        reason = "VEXMON_EVENTS and VEXMON_RECORD name the same file ('" + std::string(path) + "', '" + record +
                 "'); give each a file of its own";
        return false;
    }
    const char* skip_env = std::getenv("VEXMON_EVENTS_SKIP");
    // Only an unset variable selects the default; one set but empty is parsed as given.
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
    // The callback holds a bare pointer: file_ is declared before log_ and so outlives it.
    log_ = std::make_unique<status::event_log>([f = file_.get()](std::string_view line) { return f->append(line); },
                                               *skip);
    model_.attach(*log_);
    return true;
}

std::unique_ptr<line::host_line> site_state::observed(std::unique_ptr<line::host_line> inner, int com,
                                                           std::string path) {
    if (!inner) return inner;
    // A later port leaves the first one's time in place; only on_line moves it afterwards.
    if (!changes_.up_since) changes_.up_since = now();
    if (log_ && !started_) {
        started_ = true;
        log_->start(now(), "vexmon " VEXMON_VERSION, "COM" + std::to_string(com) + " " + path);
    }
    return std::make_unique<status::model_tap>(std::move(inner), model_);
}

bool site_state::log_failed() const { return file_ && file_->failed(); }

std::string site_state::log_failure() const { return log_failed() ? file_->failure_text() : std::string(); }

void site_state::stop(int exit_status) {
    // Without an opening entry there is no closing one.
    if (log_ && started_) log_->stop(now(), exit_status);
}

}  // namespace platform
