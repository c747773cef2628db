// Standard output, unbuffered. While the display is on the terminal that
// standard output is, the text appears on the PC's screen as its console
// shows it instead of being scattered over the terminal under the display.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "pc/display.h"
#include "pc/dos.h"
#include "host/loop.h"
#include "pc/format.h"
#include "pc/test_seams.h"
#include "pc/video.h"

namespace pc {
namespace {

bool capturing = false;
std::string captured;

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool emit(std::string_view text) {
    if (capturing) {
        captured.append(text);
        return true;
    }
    if (display::up() && display::owns_stdout()) {
        auto& v = video();
        for (char c : text) {
            if (!v.put_teletype(static_cast<std::uint8_t>(c))) display::beep();
        }
        if (!text.empty()) host::note_activity();
        return true;
    }
    return write_all(STDOUT_FILENO, text);
}

}  // namespace

void reset_stdout() {
    capturing = false;
    captured.clear();
}

void test::capture_stdout(bool on) { capturing = on; }

std::string test::take_stdout() {
    std::string out;
    out.swap(captured);
    return out;
}

}  // namespace pc

int dos::printf(const char* format, ...) {
    std::string text;
    std::va_list args;
    va_start(args, format);
    const bool ok = pc::vformat(text, format, args);
    va_end(args);
    if (!ok) return -1;
    return pc::emit(text) ? static_cast<int>(text.size()) : -1;
}

int dos::puts(const char* s) {
    std::string line(s);
    line += '\n';
    return pc::emit(line) ? 0 : EOF;
}
