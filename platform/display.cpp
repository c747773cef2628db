#include "platform/display.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/loop.h"
#include "host/reasons.h"
#include "host/signals.h"
#include "line/link_status.h"
#include "pc/display.h"
#include "pc/dos.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/video.h"
#include "platform/status_line.h"
#include "term/keys.h"
#include "term/presenter.h"

namespace platform::display {
namespace {

struct display_state {
    bool enabled = false;
    bool tried = false;
    std::string program = "vexmon";
    std::unique_ptr<terminal::presenter> shown;
    int tty = -1;
    int tty_in = -1;  // -1 once the terminal has hung up
    bool stdout_is_tty = false;
    std::uint64_t published = 0;
    // The frame last handed over: a byte that redraws a lamp with the mark it
    // already had moves the generation but changes no cell.
    pc::screen_frame shown_frame{};
    bool frame_shown = false;
    // A move of the cursor alone waits for the next hand-over, due at most
    // cursor_interval_ms after the last one: on a busy line nearly every
    // byte moves the cursor, and waking the presenter for each costs more
    // than all the rest of the byte's path.
    bool cursor_owed = false;
    std::uint64_t handed_ms = 0;
    // The link status last looked at, and the line made of it.
    const line::link_status* link = nullptr;
    int link_com = 0;
    std::uint64_t link_generation = 0;
    std::string status_line;
    std::uint64_t status_shown_ms = 0;
    terminal::key_decoder decoder;
};

display_state& state() {
    static display_state s;
    return s;
}

std::uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The controlling terminal, read and write: standard output's when it is one.
int open_terminal(bool& is_stdout, std::string& why) {
    is_stdout = false;
    if (::isatty(STDOUT_FILENO)) {
        is_stdout = true;
        int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) == O_RDWR) return ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (const char* name = ::ttyname(STDOUT_FILENO)) {
            int fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0) return fd;
        }
    }
    is_stdout = false;
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) why = std::strerror(errno);
    return fd;
}

void fail(const std::string& reason) {
    host::keep_reason(state().program + ": " + reason);
    dos::exit(1);
}

void hung_up() {
    auto& s = state();
    host::unwatch_fd(s.tty_in);
    s.tty_in = -1;
    host::note_ending_signal(SIGHUP);
    host::note_activity();
}

void pump_input();

void start() {
    auto& s = state();
    if (!s.enabled || s.tried) return;
    s.tried = true;
    std::string why;
    int fd = open_terminal(s.stdout_is_tty, why);
    if (fd < 0) {
        fail("no terminal to show the display on: standard output is not a terminal and /dev/tty cannot be opened (" +
             why + ")");
    }
    std::string error;
    s.shown = terminal::presenter::start(fd, error);
    if (!s.shown) {
        ::close(fd);
        fail("cannot show the display on the terminal: " + error);
    }
    s.tty = fd;
    s.tty_in = fd;
    s.published = pc::video().generation() - 1;
    host::watch_fd(fd, POLLIN, [](std::uint32_t) { pump_input(); });
}

// Only when the status moved: a line made at every publish would cost the
// decoder's path for nothing.
// The status line counts every byte; redrawn at most a few times a second, it
// still shows every change within a quarter of a second, since an idle
// keyboard poll sleeps no longer than that before publishing again.
constexpr std::uint64_t status_interval_ms = 250;

void publish_status(display_state& s) {
    int com = 0;
    const line::link_status* link = pc::first_link_status(com);
    const std::uint64_t generation = link != nullptr ? link->generation : 0;
    if (link == s.link && com == s.link_com && generation == s.link_generation) return;
    const std::uint64_t now = now_ms();
    if (link == s.link && com == s.link_com && now - s.status_shown_ms < status_interval_ms) return;
    s.link = link;
    s.link_com = com;
    s.link_generation = generation;
    std::string line = link != nullptr ? status_line_text(com, *link) : std::string();
    if (line == s.status_line) return;
    s.status_line = std::move(line);
    s.status_shown_ms = now;
    s.shown->show_status(s.status_line);
}

constexpr std::uint64_t cursor_interval_ms = 40;

void publish() {
    auto& s = state();
    if (!s.shown) return;
    publish_status(s);
    if (pc::video().generation() == s.published && !s.cursor_owed) return;
    s.published = pc::video().generation();
    pc::screen_frame frame;
    pc::video().snapshot(frame);
    s.cursor_owed = false;
    if (s.frame_shown && std::memcmp(&frame, &s.shown_frame, sizeof frame) == 0) return;
    const std::uint64_t now = now_ms();
    if (s.frame_shown && std::memcmp(frame.cells, s.shown_frame.cells, sizeof frame.cells) == 0 &&
        now - s.handed_ms < cursor_interval_ms) {
        s.cursor_owed = true;
        return;
    }
    s.shown_frame = frame;
    s.frame_shown = true;
    s.handed_ms = now;
    s.shown->show(frame);
}

void pump_input() {
    auto& s = state();
    std::vector<pc::pc_key> keys;
    while (s.tty_in >= 0) {
        pollfd p{s.tty_in, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        if ((p.revents & POLLIN) == 0) {
            hung_up();
            break;
        }
        std::uint8_t buf[256];
        ssize_t n = ::read(s.tty_in, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {  // readable yet empty: the terminal is gone
            hung_up();
            break;
        }
        s.decoder.feed(buf, static_cast<std::size_t>(n), now_ms(), keys);
        if (static_cast<std::size_t>(n) < sizeof buf) break;
    }
    if (s.decoder.pending()) s.decoder.expire(now_ms(), keys);
    for (const auto& k : keys) pc::keyboard::push(k);
}

int input_deadline_ms() {
    const auto& s = state();
    int deadline = s.decoder.pending() ? static_cast<int>(terminal::key_decoder::escape_delay_ms) : -1;
    if (s.cursor_owed) {
        const std::uint64_t since = now_ms() - s.handed_ms;
        const int left = since >= cursor_interval_ms ? 1 : static_cast<int>(cursor_interval_ms - since);
        deadline = deadline < 0 ? left : std::min(deadline, left);
    }
    return deadline;
}

void forget() {
    if (!state().shown && state().tty_in >= 0) host::unwatch_fd(state().tty_in);
    shutdown();
    state() = display_state{};
}

// The machine's view of all of the above.
class terminal_display final : public pc::display_driver {
public:
    void start() override { display::start(); }
    bool up() const override { return state().shown != nullptr; }
    bool owns_stdout() const override { return up() && state().stdout_is_tty; }
    bool headless() const override { return state().tty_in < 0; }
    void publish() override { display::publish(); }
    void beep() override {
        if (state().shown) state().shown->beep();
    }
    void pump_input() override { display::pump_input(); }
    int input_deadline_ms() const override { return display::input_deadline_ms(); }
    void suspend() override {
        if (state().shown) state().shown->suspend();
    }
    void resume() override {
        if (state().shown) state().shown->resume();
    }
    void reset() override { forget(); }
};

terminal_display driver;

}  // namespace

void enable(const char* program_name) {
    auto& s = state();
    s.enabled = true;
    if (program_name != nullptr && *program_name != '\0') {
        const char* slash = std::strrchr(program_name, '/');
        s.program = slash != nullptr ? slash + 1 : program_name;
    }
    if (!s.tried) pc::display::install(&driver);
}

void shutdown() {
    auto& s = state();
    s.enabled = false;  // what runs after this writes nowhere but the model
    pc::display::install(nullptr);
    if (!s.shown) return;
    if (s.tty_in >= 0) host::unwatch_fd(s.tty_in);
    pc::screen_frame frame;
    pc::video().snapshot(frame);
    s.shown->stop(frame);
    s.shown.reset();
    ::close(s.tty);
    s.tty = -1;
    s.tty_in = -1;
}

void attach_input(int fd) {
    auto& s = state();
    pc::display::install(&driver);
    s.tried = true;  // headless: nothing to start
    s.tty_in = fd;
    host::watch_fd(fd, POLLIN, [](std::uint32_t) { pump_input(); });
}

void notify_resize() { terminal::presenter::notify_resize(); }

}  // namespace platform::display
