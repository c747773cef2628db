#include "platform/controller.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "status/event_file.h"
#include "status/event_log.h"
#include "status/line_feed.h"

namespace platform::controller {
namespace {

// Counts what the model reports, and when the line was last up.
struct change_counter : status::listener {
    std::uint64_t count = 0;
    std::optional<status::stamp> up_since;
    void on_lamp(const status::lamp_change&) override { ++count; }
    void on_dtmf(char, status::stamp) override { ++count; }
    void on_frame_error(status::frame_error, status::stamp) override { ++count; }
    void on_line(bool up, status::stamp at) override {
        ++count;
        if (up) up_since = at;
    }
};

struct beside {
    status::model model;
    status::activity activity;
    change_counter changes;
    std::unique_ptr<status::event_file> file;
    std::unique_ptr<status::event_log> log;
    bool started = false;
    beside() {
        model.attach(activity);
        model.attach(changes);
    }
};

beside& state() {
    static beside s;
    return s;
}

// By the file when both exist (a hard link, another spelling), else by the
// path as it would resolve.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code ea, eb;
    const auto ca = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ea), ea);
    const auto cb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, eb), eb);
    return !ea && !eb && ca == cb;
}

}  // namespace

status::stamp now() { return status::line_now(); }

bool open_events(std::string& reason) {
    const char* path = std::getenv("VEXMON_EVENTS");
    if (path == nullptr || *path == '\0') return true;
    // The log's lines inside a recording would spoil both.
    if (const char* record = std::getenv("VEXMON_RECORD"); record != nullptr && *record != '\0' && same_file(path, record)) {
        reason = "VEXMON_EVENTS and VEXMON_RECORD name the same file ('" + std::string(path) + "', '" + record +
                 "'); give each a file of its own";
        return false;
    }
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
    if (!s.changes.up_since) s.changes.up_since = now();
    if (s.log && !s.started) {
        s.started = true;
        s.log->start(now(), "vexmon " VEXMON_VERSION, "COM" + std::to_string(com) + " " + path);
    }
    return std::make_unique<status::line_feed>(std::move(inner), s.model);
}

status::model& model() { return state().model; }
status::activity& activity() { return state().activity; }

bool log_failed() {
    const auto& s = state();
    return s.file && s.file->failed();
}

std::uint64_t changes() { return state().changes.count; }
bool watching() { return state().changes.up_since.has_value(); }
status::stamp watched_from() { return state().changes.up_since.value_or(now()); }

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
    s.model.detach(s.changes);
    s.log.reset();
    s.file.reset();
    s.model = status::model{};
    s.activity = status::activity{};
    s.changes = change_counter{};
    s.model.attach(s.activity);
    s.model.attach(s.changes);
    s.started = false;
}

}  // namespace platform::controller
