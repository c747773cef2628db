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
#include "host/refresh.h"
#include "host/signals.h"
#include "line/link_status.h"
#include "pc/display.h"
#include "pc/dos.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/video.h"
#include "platform/activity_pane.h"
#include "platform/controller.h"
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
    // A change of video memory waits for the next refresh.
    bool frame_owed = false;
    // The link status last looked at, and the line made of it.
    const line::link_status* link = nullptr;
    int link_com = 0;
    std::uint64_t link_generation = 0;
    std::string status_line;
    std::chrono::steady_clock::time_point status_shown{};
    host::timer_id status_timer = 0;
    terminal::key_decoder decoder;
    host::timer_id escape_timer = 0;
    // The activity pane as last handed over, and what it was made from.
    std::vector<std::string> pane;
    std::uint64_t pane_changes = ~std::uint64_t{0};
    int pane_rows = -1;
    int pane_cols = -1;
    bool pane_due = false;
    host::timer_id pane_timer = 0;
    bool log_failed = false;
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
// decoder's path for nothing. The status line counts every byte; redrawn at
// most a few times a second, it still shows every change within a quarter
// of a second: a change held back on a line gone quiet leaves a timer to end
// the wait, and the publish after it shows the change.
constexpr auto status_interval = std::chrono::milliseconds(250);

// The line's words, and the event log's stop when it has stopped, within
// the 80 columns.
std::string status_text(int com, const line::link_status* link) {
    std::string line = link != nullptr ? status_line_text(com, *link) : std::string();
    if (!controller::log_failed()) return line;
    const std::string failure = controller::log_failure();
    const std::size_t room = failure.size() + 2 < 80 ? 80 - failure.size() - 2 : 0;
    return (line.size() > room ? line.substr(0, room) : line) + "  " + failure;
}

void publish_status(display_state& s) {
    int com = 0;
    const line::link_status* link = pc::first_link_status(com);
    const std::uint64_t generation = link != nullptr ? link->generation : 0;
    const bool log_failed = controller::log_failed();
    if (link == s.link && com == s.link_com && generation == s.link_generation && log_failed == s.log_failed) return;
    s.log_failed = log_failed;
    const auto now = std::chrono::steady_clock::now();
    if (link == s.link && com == s.link_com && now - s.status_shown < status_interval) {
        // While the refresh ticks, a publish comes at every tick anyway.
        if (s.status_timer == 0 && !host::refresh::ticking()) {
            s.status_timer = host::add_timer(s.status_shown + status_interval, [] { state().status_timer = 0; });
        }
        return;
    }
    s.link = link;
    s.link_com = com;
    s.link_generation = generation;
    std::string line = status_text(com, link);
    if (line == s.status_line) return;
    s.status_line = std::move(line);
    s.status_shown = now;
    s.shown->show_status(s.status_line);
}

// Drawn again only when the model reported something, the terminal's room
// for it changed, or its own next change (a running timer's second, the
// silence warning, midnight) has come: a quiet line leaves it, and the
// program, still.
void publish_pane(display_state& s) {
    const int rows = s.shown->pane_rows();
    const int cols = s.shown->pane_cols();
    if (!controller::watching() || rows <= 0) {
        if (!s.pane.empty()) s.shown->show_pane({});
        s.pane.clear();
        s.pane_rows = rows;
        return;
    }
    const std::uint64_t changes = controller::changes();
    if (changes == s.pane_changes && rows == s.pane_rows && cols == s.pane_cols && !s.pane_due) return;
    s.pane_changes = changes;
    s.pane_rows = rows;
    s.pane_cols = cols;
    s.pane_due = false;
    const status::stamp now = controller::now();
    const platform::pane_source src{controller::model(), controller::activity(), controller::watched_from()};
    std::vector<std::string> lines = pane_lines(src, now, rows, cols);
    if (lines != s.pane) {
        s.pane = std::move(lines);
        s.shown->show_pane(s.pane);
    }
    host::cancel_timer(s.pane_timer);
    s.pane_timer = 0;
    if (const auto next = pane_changes_next(src, now)) {
        s.pane_timer = host::add_timer(*next, [] {
            state().pane_timer = 0;
            state().pane_due = true;
        });
    }
}

// At the PC's refresh: a change made within a period of the last one shown
// waits for the next tick, and is shown once the program has drawn what the
// tick's reading of the lines brought (the first poll after a tick comes
// before the program has taken any of it). A program that never catches up,
// under a flood, still shows its screen at half the rate.
void publish(bool caught_up) {
    auto& s = state();
    if (!s.shown) return;
    publish_status(s);
    publish_pane(s);
    if (pc::video().generation() == s.published && !s.frame_owed) return;
    if (!(caught_up ? host::refresh::may_present() : host::refresh::overdue())) {
        // A busy program publishes again before it sleeps: the tick is only
        // needed then.
        s.frame_owed = true;
        if (caught_up) host::refresh::owe();
        return;
    }
    s.frame_owed = false;
    s.published = pc::video().generation();
    pc::screen_frame frame;
    pc::video().snapshot(frame);
    if (s.frame_shown && std::memcmp(&frame, &s.shown_frame, sizeof frame) == 0) return;
    s.shown_frame = frame;
    s.frame_shown = true;
    host::refresh::presented();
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
    // A lone ESC is a key of its own once nothing follows it in time.
    if (s.decoder.pending() && s.escape_timer == 0) {
        const auto delay = std::chrono::milliseconds(terminal::key_decoder::escape_delay_ms + 1);
        s.escape_timer = host::add_timer(std::chrono::steady_clock::now() + delay, [] {
            state().escape_timer = 0;
            pump_input();
        });
    }
}

void forget() {
    if (!state().shown && state().tty_in >= 0) host::unwatch_fd(state().tty_in);
    host::cancel_timer(state().status_timer);
    host::cancel_timer(state().escape_timer);
    host::cancel_timer(state().pane_timer);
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
    void publish(bool caught_up) override { display::publish(caught_up); }
    void beep() override {
        if (state().shown) state().shown->beep();
    }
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

void notify_resize() {
    if (state().shown) state().shown->follow_size();
}

}  // namespace platform::display
