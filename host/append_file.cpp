/*
 * Opens or adopts a descriptor, owns it until destruction, and appends text through it. The size
 * is noted once, when the object is made ready, and both head and end_torn_line go by it, so
 * end_torn_line belongs before the first append. A failed write is remembered, and later appends
 * return false without touching the file.
 */
#include "host/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace host {
namespace {

std::string problem_of(int err) {
    switch (err) {
        case ELOOP: return "it is a symbolic link; name the file itself";
        case EISDIR: return "it is a directory; name a file";
        default: return std::strerror(err);
    }
}

}  // namespace

std::unique_ptr<append_file> append_file::open(const std::string& path, std::string& problem) {
    // Looked at before opening: opening a device node can already act on it.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        problem = S_ISLNK(st.st_mode)   ? problem_of(ELOOP)
                  : S_ISDIR(st.st_mode) ? problem_of(EISDIR)
                                        : "it is not a regular file";
        return nullptr;
    }
    // The path may have changed since lstat: O_NOFOLLOW refuses a link put there meanwhile, and
    // fstat below checks what was really opened. Read access is for head and end_torn_line.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                          0600);
    if (fd < 0) {
        problem = problem_of(errno);
        return nullptr;
    }
    // Owns the descriptor from here on, so the early returns below close it.
    std::unique_ptr<append_file> file(new append_file(fd, path, 0));
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = "it is not a regular file";
        return nullptr;
    }
    // Someone else's file in a shared folder is not ours to add to.
    if (st.st_uid != ::geteuid()) {
        problem = "it belongs to another user; name a file of your own";
        return nullptr;
    }
    file->size_ = static_cast<std::size_t>(st.st_size);
    return file;
}

std::unique_ptr<append_file> append_file::adopt(int fd, std::string path) {
    struct stat st {};
    const std::size_t size = ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    return std::unique_ptr<append_file>(new append_file(fd, std::move(path), size));
}

append_file::append_file(int fd, std::string path, std::size_t size) : fd_(fd), path_(std::move(path)), size_(size) {}

append_file::~append_file() {
    if (fd_ >= 0) ::close(fd_);
}

std::string append_file::head(std::size_t n) const {
    std::string text(std::min(n, size_), '\0');
    std::size_t got = 0;
    // A short read continues where it stopped; end of file or an error ends the loop, and the text
    // is cut to what came.
    while (got < text.size()) {
        const ssize_t r = ::pread(fd_, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    text.resize(got);
    return text;
}

bool append_file::end_torn_line() {
    if (size_ == 0) return true;
    // Starts as a newline, so a failed read adds nothing to the file.
    char last = '\n';
    while (::pread(fd_, &last, 1, static_cast<off_t>(size_ - 1)) < 0 && errno == EINTR) {
    }
    return last == '\n' || append("\n");
}

bool append_file::append(std::string_view text) {
    if (failed_) return false;
    while (!text.empty()) {
        const ssize_t w = ::write(fd_, text.data(), text.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write of 0 bytes sets no errno, so it is reported as a full disk.
            const int err = w < 0 ? errno : ENOSPC;
            failed_ = true;
            failure_ = std::strerror(err);
            errno = err;
            return false;
        }
        // After a short write only the rest goes out: 4 of 10 bytes taken leaves 6.
        text.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

}  // namespace host
