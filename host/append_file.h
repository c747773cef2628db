// A file the program only ever appends lines to (a recording, an event
// log): created with mode 0600, never truncated, never through a symbolic
// link, only a regular file of the user's own. Each line goes out with one
// write, so a crash can tear only the last one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace host {

class append_file {
public:
    // nullptr with the problem (no path in it) when the file cannot be had.
    static std::unique_ptr<append_file> open(const std::string& path, std::string& problem);
    // Takes fd, already open, as it is: for tests, whose descriptor may be
    // one that fails every write (read-only, /dev/full).
    static std::unique_ptr<append_file> adopt(int fd, std::string path);
    ~append_file();
    append_file(const append_file&) = delete;
    append_file& operator=(const append_file&) = delete;

    const std::string& path() const { return path_; }
    // As found at the open.
    bool was_empty() const { return size_ == 0; }
    // The first n bytes as found at the open; shorter when the file is.
    std::string head(std::size_t n) const;
    // A line torn by a crash would swallow the first line appended after
    // it: ends it when the file does not end with a newline.
    bool end_torn_line();

    // Appends text whole; after the first failure nothing more is written.
    bool append(std::string_view text);
    bool failed() const { return failed_; }
    // The system's words for the failure.
    const std::string& failure() const { return failure_; }

private:
    append_file(int fd, std::string path, std::size_t size);

    int fd_;
    std::string path_;
    std::size_t size_;
    bool failed_ = false;
    std::string failure_;
};

}  // namespace host
