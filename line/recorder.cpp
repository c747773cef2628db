/*
 * Writes received bytes to a text file as timed chunks, and parses such lines back. A backend
 * wrapped around the real line passes each byte on to its caller and also gathers it into a
 * pending chunk, which goes to the file after a pause, at a size limit or on closing. escape and
 * unescape are inverses for what the recorder writes, so a change to one needs the other. A failed
 * file ends the recording, while the line itself goes on.
 */
#include "line/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/reasons.h"
#include "host/refresh.h"
#include "line/wrapped_line.h"

namespace line {
namespace recording {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

// Accepts lower case too, although escape writes upper case only.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// n decimal digits at text[at], or -1.
int digits(std::string_view text, std::size_t at, std::size_t n) {
    // This bound also lets parse_time index the separators once all its fields are read.
    if (at + n > text.size()) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

}  // namespace

// Marks come before their byte: 41 with a parity error becomes \PA. A backslash becomes \x5C, so a
// backslash in the text always starts an escape.
std::string escape(const std::vector<received_byte>& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const received_byte& b : bytes) {
        if (b.overrun) out += "\\O";
        if (b.parity_error) out += "\\P";
        if (b.framing_error) out += "\\F";
        // A break stands for the whole byte; its value is not written, and unescape restores it as
        // 0.
        if (b.break_received) {
            out += "\\B";
        } else if (b.value >= 0x20 && b.value <= 0x7E && b.value != '\\') {
            out += static_cast<char>(b.value);
        } else {
            out += "\\x";
            out += hex_digits[b.value >> 4];
            out += hex_digits[b.value & 0xF];
        }
    }
    return out;
}

// Strict: one bad escape or unprintable character rejects the whole text, with no partial result.
std::optional<std::vector<received_byte>> unescape(std::string_view text) {
    std::vector<received_byte> out;
    received_byte next;
    bool marked = false;  // a mark waits for its byte
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\') {
            // Bytes from 0x80 up fail one of these tests whether char is signed or not.
            if (c < 0x20 || c > 0x7E) return std::nullopt;
            next.value = static_cast<std::uint8_t>(c);
        } else {
            if (++i == text.size()) return std::nullopt;
            switch (text[i]) {
                // continue skips the push below, so marks pile up in next until a byte takes them:
                // \O\PA is one byte with both flags.
                case 'O': next.overrun = marked = true; continue;
                case 'P': next.parity_error = marked = true; continue;
                case 'F': next.framing_error = marked = true; continue;
                case 'B':
                    next.break_received = true;
                    next.value = 0;
                    break;
                case 'x': {
                    // i stands on the x, so both digits must lie within the text: in \x41 i is 1,
                    // and i + 2 = 3 is still below the size of 4.
                    if (i + 2 >= text.size()) return std::nullopt;
                    const int hi = hex_value(text[i + 1]);
                    const int lo = hex_value(text[i + 2]);
                    if (hi < 0 || lo < 0) return std::nullopt;
                    next.value = static_cast<std::uint8_t>(hi * 16 + lo);
                    i += 2;
                    break;
                }
                default: return std::nullopt;
            }
        }
        out.push_back(next);
        next = received_byte{};
        marked = false;
    }
    // A mark at the end with no byte after it is an error.
    if (marked) return std::nullopt;
    return out;
}

std::string format_time(time_point t) { return host::utc_text(t, 6); }

std::optional<time_point> parse_time(std::string_view s) {
    using namespace std::chrono;
    // Fields sit at fixed places, as in 2000-01-02T03:04:05.25Z; the separators between them are
    // checked afterwards.
    const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
    const int h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
    if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
    std::size_t at = 19;
    int micros = 0;
    if (at < s.size() && s[at] == '.') {
        int n = 0;
        while (++at < s.size() && s[at] >= '0' && s[at] <= '9') {
            // A seventh digit is refused, not rounded: time is kept in microseconds.
            if (++n > 6) return std::nullopt;
            micros = micros * 10 + (s[at] - '0');
        }
        if (n == 0) return std::nullopt;
        // Scales a short fraction up: .25 gives 25 with n = 2, and four more tens make 250000.
        for (; n < 6; ++n) micros *= 10;
    }
    // The Z must be the last character.
    if (at + 1 != s.size() || s[at] != 'Z') return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() refuses dates such as 30 February; a leap second, written as 60, is refused too.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
    return sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + microseconds{micros};
}

std::string chunk_line(const chunk& c) { return format_time(c.time) + ' ' + escape(c.bytes) + '\n'; }

// out is written only when the result is chunk.
line_kind parse_line(std::string_view line, chunk& out) {
    // Blank lines and a header again (recordings joined end to end) say nothing.
    if (line.empty() || line.front() == '#' || line == header) return line_kind::note;
    // Splits at the first space only, since escape leaves spaces in the data as they are.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return line_kind::malformed;
    auto t = parse_time(line.substr(0, space));
    if (!t) return line_kind::malformed;
    auto bytes = unescape(line.substr(space + 1));
    if (!bytes || bytes->empty()) return line_kind::malformed;
    out.time = *t;
    out.bytes = std::move(*bytes);
    return line_kind::chunk;
}

}  // namespace recording

namespace {

std::string refusal(const std::string& path, const std::string& problem) {
    return "cannot record the line to '" + path + "' (VEXMON_RECORD): " + problem;
}

}  // namespace

// A new file gets the header; an existing one must already start with it. On nullptr, reason tells
// why.
std::shared_ptr<recording_file> recording_file::open(const std::string& path, std::string& reason) {
    std::string problem;
    auto file = host::append_file::open(path, problem);
    if (!file) {
        reason = refusal(path, problem);
        return nullptr;
    }
    auto recording = std::make_shared<recording_file>(std::move(file));
    if (recording->file_->was_empty()) {
        if (!recording->append(std::string(recording::header) + '\n')) {
            reason = refusal(path, recording->file_->failure());
            return nullptr;
        }
        return recording;
    }
    // Appending to anything but a recording would damage someone's file.
    if (recording->file_->head(recording::header.size() + 1) != std::string(recording::header) + '\n') {
        reason = refusal(path, "it is not a recording (its first line is not '" + std::string(recording::header) +
                                   "'); name a new file or an earlier recording");
        return nullptr;
    }
    // Follows the header check, so a file that is no recording is refused before this call.
    if (!recording->file_->end_torn_line()) {
        reason = refusal(path, recording->file_->failure());
        return nullptr;
    }
    return recording;
}

recording_file::recording_file(std::unique_ptr<host::append_file> file) : file_(std::move(file)) {}

bool recording_file::append(std::string_view line) {
    // Later appends to a failed file stop here, so the reason is not reported again for each.
    if (file_->failed()) return false;
    if (file_->append(line)) return true;
    host::keep_reason("the recording to '" + file_->path() + "' stopped: " + file_->failure());
    return false;
}

std::chrono::microseconds pause_after(const line_settings& line) {
    using namespace std::chrono;
    // Start bit, data bits, optional parity bit, stop bits. 8N1 at 9600 baud is 10 bits, 1041 us a
    // byte, so the pause is 4164 us; at 115200 it would be 344 us, and the 2000 us floor applies.
    const std::int64_t bits = 1 + line.data_bits + (line.parity != parity_mode::none ? 1 : 0) + line.stop_bits;
    // At least 1, so a baud of 0 does not divide by zero.
    const std::int64_t byte_us = bits * 1000000 / std::max<std::uint32_t>(line.baud, 1);
    // A few byte times: a UART at full speed never pauses that long inside a burst.
    return std::max(microseconds{2000}, microseconds{4 * byte_us});
}

namespace {

class recording_backend final : public wrapped_line {
public:
    recording_backend(std::unique_ptr<host_line> host, int com, std::shared_ptr<recording_file> file,
                      recording_clock clock)
        : wrapped_line(std::move(host)), com_(com), file_(std::move(file)), clock_(std::move(clock)) {
        note("opened");
    }
    ~recording_backend() override {
        // First the pending bytes, so the closing note comes after the last chunk.
        flush();
        note("closed");
    }

    void apply_line(const line_settings& settings) override {
        inner().apply_line(settings);
        pause_ = pause_after(settings);
    }

    // Two tests end a chunk: the gap between two bytes, and, when nothing is there to read, a
    // longer quiet by the clock.
    bool take_byte(received_byte& out) override {
        if (!inner().take_byte(out)) {
            // A busy line's next bytes may wait a refresh or two to be read:
            // only a longer quiet ends the chunk before its next byte does.
            if (!pending_.bytes.empty() && clock_() - last_ >= pause_ + quiet_slack) flush();
            return false;
        }
        const recording::time_point at = arrival();
        if (!pending_.bytes.empty() && at - last_ >= pause_) flush();
        // A chunk carries the time of its first byte.
        if (pending_.bytes.empty()) pending_.time = at;
        pending_.bytes.push_back(out);
        last_ = at;
        if (pending_.bytes.size() >= chunk_bytes_max) flush();
        return true;
    }

private:
    static constexpr auto quiet_slack = std::chrono::duration_cast<std::chrono::microseconds>(2 * host::refresh::period);

    // When the byte came, as far as the line can tell; never before the one
    // before it.
    recording::time_point arrival() {
        const recording::time_point now = clock_();
        recording::time_point at = now;
        // came is on the steady clock and the recording on clock_, so only the age crosses over: a
        // byte that came 3 ms ago is timed at now less 3 ms.
        if (const auto came = inner().arrived()) {
            const auto age = std::chrono::floor<std::chrono::microseconds>(std::chrono::steady_clock::now() - *came);
            if (age > std::chrono::microseconds::zero()) at = now - age;
        }
        // Keeps times from running backwards if clock_ is set back, so the gap in take_byte is
        // never negative.
        return std::max(at, last_);
    }

    void flush() {
        if (pending_.bytes.empty()) return;
        if (!file_->failed()) file_->append(recording::chunk_line(pending_));
        // Cleared even when the file has failed, so the chunk does not grow without end.
        pending_.bytes.clear();
    }
    void note(const char* what) {
        // The leading # makes parse_line take it as a note.
        file_->append("# " + recording::format_time(clock_()) + " COM" + std::to_string(com_) + " " + what + "\n");
    }

    int com_;
    std::shared_ptr<recording_file> file_;
    recording_clock clock_;
    // Holds for the default settings until apply_line brings the real ones.
    std::chrono::microseconds pause_ = pause_after(line_settings{});
    recording::chunk pending_;
    recording::time_point last_{};
};

}  // namespace

std::unique_ptr<host_line> recorded(std::unique_ptr<host_line> host, int com,
                                         std::shared_ptr<recording_file> file, recording_clock clock) {
    // Without a file the line is returned unwrapped, and a null host stays null.
    if (!host || !file) return host;
    return std::make_unique<recording_backend>(std::move(host), com, std::move(file), std::move(clock));
}

}  // namespace line
