/*
 * Words the message for a port device that could not be had, from the step that failed and its
 * errno. open_failure_reason chooses by step and hands open errors to open_failed, which adds a
 * remedy where it knows one. Advice about a wrong path comes from the hint set with set_path_hint,
 * which the whole process shares; until one is set, a plain request to check the path stands in.
 */
#include "line/host_serial_reason.h"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>


namespace line {
namespace {

// Built on first use, so a hint can be set even while other static objects are being initialised.
path_hint_fn& hint() {
    static path_hint_fn fn;
    return fn;
}

std::string where_to_set(const std::string& path) {
    if (hint()) return hint()(path);
    return "check the path " + path;
}

std::string owning_group(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        // Group 0 is passed over, so nobody is told to join root's group; dialout is named then,
        // and also when the stat or the group lookup fails.
        if (const group* g = ::getgrgid(st.st_gid); g != nullptr && st.st_gid != 0) return g->gr_name;
    }
    return "dialout";
}

std::string system_words(int err) { return std::strerror(err); }

std::string open_failed(const std::string& path, int err) {
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return path + " does not exist; " + where_to_set(path);
    case EACCES:
    case EPERM:
        return "permission denied for " + path + "; add the user to the group " + owning_group(path) +
               " (usermod -aG " + owning_group(path) + " USER), then log in again";
    case EBUSY:
        return path + " is in use by another program; end that program first";
    case EIO:
        return path + " cannot be opened: " + system_words(err) + " (no port hardware behind it?); " +
               where_to_set(path);
    default:
        return path + " cannot be opened: " + system_words(err);
    }
}

}  // namespace

void set_path_hint(path_hint_fn fn) { hint() = std::move(fn); }

std::string open_failure_reason(const std::string& path, open_step step, int err) {
    switch (step) {
    case open_step::open:
        return open_failed(path, err);
    case open_step::lock:
        if (err == EWOULDBLOCK) return path + " is in use by another program; end that program first";
        return path + " cannot be locked: " + system_words(err);
    case open_step::settings:
        // The path did open, but what is there refuses terminal calls, as a regular file does with
        // ENOTTY.
        if (err == ENOTTY || err == EINVAL) return path + " is not a terminal device; " + where_to_set(path);
        return path + " does not take serial settings: " + system_words(err);
    case open_step::hang_up:
        return path + " reports a hang-up: nothing is connected on its other side";
    }
    // Reached only by a value outside the enum.
    return path + " cannot be used";
}

}  // namespace line
