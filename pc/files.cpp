// The PC's file operations on the host file system, with the PC's rules where
// Linux differs: only regular files open, and a name that does not match
// exactly matches case-insensitively, as the PC's file system would.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "pc/dos.h"
#include "pc/test_seams.h"

namespace pc {
namespace {

std::set<int>& open_handles() {
    static std::set<int> handles;
    return handles;
}

bool reads_fail = false;

// The name as it exists on the host: itself when it exists, else the first
// entry of its directory, in sorted order, equal to it but for case.
std::string host_name(const char* name) {
    std::string path(name);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return path;
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) return path;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return path;
    std::vector<std::string> matches;
    while (const dirent* e = ::readdir(d)) {
        if (::strcasecmp(e->d_name, base.c_str()) == 0) matches.emplace_back(e->d_name);
    }
    ::closedir(d);
    if (matches.empty()) return path;
    const std::string& first = *std::min_element(matches.begin(), matches.end());
    return slash == std::string::npos ? first : path.substr(0, slash + 1) + first;
}

}  // namespace

void close_all_files() {
    for (int fd : open_handles()) ::close(fd);
    open_handles().clear();
}

void reset_files() {
    close_all_files();
    reads_fail = false;
}

void test::fail_reads(bool on) { reads_fail = on; }

}  // namespace pc

int dos::access(const char* name, int mode) {
    if (name == nullptr) return -1;
    return ::access(pc::host_name(name).c_str(), mode) == 0 ? 0 : -1;
}

int dos::open(const char* name, int flags) {
    // Nothing here writes files: a request to write is refused, not quietly
    // turned into a read.
    if (name == nullptr || (flags & O_ACCMODE) != O_RDONLY) return -1;
    // O_NONBLOCK so that a FIFO without a writer cannot hold the program; a
    // regular file ignores it.
    int fd = ::open(pc::host_name(name).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    pc::open_handles().insert(fd);
    return fd;
}

int dos::read(int handle, void* buffer, unsigned n) {
    if (pc::open_handles().count(handle) == 0 || pc::reads_fail) return -1;
    auto* out = static_cast<char*>(buffer);
    const std::size_t want = std::min<std::size_t>(n, INT_MAX);
    std::size_t got = 0;
    while (got < want) {
        ssize_t r = ::read(handle, out + got, want - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<int>(got);
}

int dos::close(int handle) {
    // Only handles this program opened: never the terminal or a serial device.
    if (pc::open_handles().erase(handle) == 0) return -1;
    return ::close(handle) == 0 ? 0 : -1;
}
