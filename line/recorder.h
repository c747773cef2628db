// A recording of what the line delivers to the UART, with the time of each
// burst, appended to the file VEXMON_RECORD names.
//
// The file is text, one line at a time:
//
//   vexmon-recording 1
//   # 2025-03-01T10:00:00.000000Z COM1 opened
//   2025-03-01T10:00:00.012345Z [0123456789ABCD]
//   2025-03-01T10:00:00.031250Z \x0D\x0Anoise{0\F\x41}
//
// The first line names the format and its version; a file without it is not
// a recording. Lines starting with '#' are notes for a person. Every other
// line is one chunk: the wall-clock time (UTC, microseconds) at which its
// first byte arrived on the line (as the line dates it: a device read once a
// refresh dates its bytes back at the line's rate), one space, then its bytes. Printable ASCII
// (0x20-0x7E) stands for itself except the backslash; every other byte is
// \xHH. Marks before a byte say how it arrived: \O bytes were lost before
// it, \P parity error, \F framing error; \B is a break (a 0x00 byte).
// Each line is written with one write(), so a crash can tear only the last
// line, which has no newline then and is ignored by readers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/append_file.h"
#include "host/clock.h"
#include "line/host_line.h"

namespace line {

namespace recording {

using time_point = std::chrono::sys_time<std::chrono::microseconds>;

inline constexpr std::string_view header = "vexmon-recording 1";
inline constexpr std::string_view header_prefix = "vexmon-recording ";

std::string escape(const std::vector<received_byte>& bytes);
// nullopt when text is not a byte sequence this format writes.
std::optional<std::vector<received_byte>> unescape(std::string_view text);

// 2025-03-01T10:00:00.012345Z
std::string format_time(time_point t);
// As format_time writes it; the fraction may have 0 to 6 digits.
std::optional<time_point> parse_time(std::string_view text);

struct chunk {
    time_point time;
    std::vector<received_byte> bytes;
};

// The line, newline included.
std::string chunk_line(const chunk& c);

enum class line_kind { chunk, note, malformed };
// One line without its newline; out is filled for line_kind::chunk.
line_kind parse_line(std::string_view line, chunk& out);

}  // namespace recording

// The open file a recording is appended to, shared by the ports that record.
class recording_file {
public:
    // Creates the file or appends to an earlier recording, by the rules of
    // host::append_file. nullptr with the reason when it cannot be had.
    static std::shared_ptr<recording_file> open(const std::string& path, std::string& reason);
    explicit recording_file(std::unique_ptr<host::append_file> file);

    // One complete line; after the first failure nothing more is written and
    // the failure is kept for standard error.
    bool append(std::string_view line);
    bool failed() const { return file_->failed(); }
    const std::string& path() const { return file_->path(); }

private:
    std::unique_ptr<host::append_file> file_;
};

// host::steady_wall_now, or a test's.
using recording_clock = std::function<recording::time_point()>;

// A chunk holds at most this many bytes, and ends when the line has paused
// for pause_after(the line's settings).
inline constexpr std::size_t chunk_bytes_max = 64;
std::chrono::microseconds pause_after(const line_settings& line);

// Wraps a port's host so that every byte it hands to the UART is recorded.
// Bytes that follow each other closely form one chunk, written when a pause
// follows, when it is full, or when the port closes.
std::unique_ptr<host_line> recorded(std::unique_ptr<host_line> host, int com,
                                         std::shared_ptr<recording_file> file,
                                         recording_clock clock = host::steady_wall_now);

}  // namespace line
