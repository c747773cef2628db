// The file an event log goes to, opened by the rules of every file the
// programs append to; "-" is standard output.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/append_file.h"

namespace status {

class event_file {
public:
    // origin names where the path came from, for the reason ("VEXMON_EVENTS").
    // nullptr with the reason when the file cannot be had.
    static std::unique_ptr<event_file> open(const std::string& path, std::string_view origin, std::string& reason);

    // One whole line. The first failure stops the file, and its reason is
    // kept for standard error at the end.
    bool append(std::string_view line);
    bool failed() const { return file_->failed(); }
    // "event log stopped: No space left on device", for a status line.
    std::string failure_text() const;

private:
    explicit event_file(std::unique_ptr<host::append_file> file) : file_(std::move(file)) {}
    std::unique_ptr<host::append_file> file_;
};

}  // namespace status
