/*
 * Opens the target of an event log, a named file or standard output, and passes lines on to
 * host::append_file, whose failed state decides whether more are taken.
 */
#include "status/event_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "host/reasons.h"

namespace status {

std::unique_ptr<event_file> event_file::open(const std::string& path, std::string_view origin, std::string& reason) {
    if (path == "-") {
        // A descriptor of its own: closing it must not close standard output.
        const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) {
            reason = "cannot write the event log to standard output: it is closed";
            return nullptr;
        }
        return std::unique_ptr<event_file>(new event_file(host::append_file::adopt(fd, "standard output")));
    }
    std::string problem;
    auto file = host::append_file::open(path, problem);
    if (!file || !file->end_torn_line()) {
        // A failed open has already filled problem; a failed end_torn_line leaves its reason in
        // the file.
        if (file) problem = file->failure();
        reason = "cannot log events to '" + path + "' (" + std::string(origin) + "): " + problem;
        return nullptr;
    }
    return std::unique_ptr<event_file>(new event_file(std::move(file)));
}

bool event_file::append(std::string_view line) {
    // Returning early here keeps the reason from being recorded again for every later line.
    if (file_->failed()) return false;
    if (file_->append(line)) return true;
    host::keep_reason("the event log to '" + file_->path() + "' stopped: " + file_->failure());
    return false;
}

std::string event_file::failure_text() const { return "event log stopped: " + file_->failure(); }

}  // namespace status
