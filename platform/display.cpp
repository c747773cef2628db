#include "platform/display.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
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
#include "platform/site_state.h"
#include "platform/status_line.h"
#include "term/keys.h"
#include "term/presenter.h"

namespace platform {
namespace {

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

// The terminal's input, read by the loop's callback alone: one read per
// readiness (the loop reports it again while more is there), and a lone ESC
// made a key by a timer once nothing follows it in time.
class key_input {
public:
    key_input() = default;
    key_input(const key_input&) = delete;
    key_input& operator=(const key_input&) = delete;
    ~key_input() { stop(); }

    void watch(int fd) {
        fd_ = fd;
        host::watch_fd(fd, POLLIN, [this](std::uint32_t events) { on_ready(events); });
    }
    // -1 once the terminal has hung up.
    bool open() const { return fd_ >= 0; }
    void stop() {
        if (fd_ >= 0) host::unwatch_fd(fd_);
        fd_ = -1;
        host::cancel_timer(escape_timer_);
        escape_timer_ = 0;
    }

private:
    void on_ready(std::uint32_t events) {
        std::vector<pc::pc_key> keys;
        if ((events & POLLIN) == 0) {
            hung_up();
        } else {
            std::uint8_t buf[256];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                decoder_.feed(buf, static_cast<std::size_t>(n), now_ms(), keys);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                hung_up();  // readable yet empty: the terminal is gone
            }
        }
        deliver(keys);
    }

    void expire() {
        escape_timer_ = 0;
        std::vector<pc::pc_key> keys;
        deliver(keys);
    }

    void deliver(std::vector<pc::pc_key>& keys) {
        if (decoder_.pending()) decoder_.expire(now_ms(), keys);
        for (const auto& k : keys) pc::keyboard::push(k);
        if (decoder_.pending() && escape_timer_ == 0) {
            const auto delay = std::chrono::milliseconds(terminal::key_decoder::escape_delay_ms + 1);
            escape_timer_ = host::add_timer(std::chrono::steady_clock::now() + delay, [this] { expire(); });
        }
    }

    void hung_up() {
        host::unwatch_fd(fd_);
        fd_ = -1;
        host::note_ending_signal(SIGHUP);
        host::note_activity();
    }

    int fd_ = -1;
    terminal::key_decoder decoder_;
    host::timer_id escape_timer_ = 0;
};

// The status line, made only when the line's status moved: a line made at
// every presentation would cost the decoder's path for nothing. It counts every
// byte; redrawn at most a few times a second, it still shows every change
// within a quarter of a second: a change held back on a line gone quiet
// leaves a timer to end the wait, and the presentation after it shows the change.
class status_pacer {
public:
    explicit status_pacer(const site_state& site) : site_(site) {}
    status_pacer(const status_pacer&) = delete;
    status_pacer& operator=(const status_pacer&) = delete;
    ~status_pacer() { host::cancel_timer(timer_); }

    void present(terminal::presenter& shown) {
        int com = 0;
        const line::link_status* link = pc::first_link_status(com);
        const std::uint64_t generation = link != nullptr ? link->generation : 0;
        const bool log_failed = site_.log_failed();
        if (link == link_ && com == com_ && generation == generation_ && log_failed == log_failed_) return;
        log_failed_ = log_failed;
        const auto now = std::chrono::steady_clock::now();
        if (link == link_ && com == com_ && now - shown_at_ < interval) {
            // While the refresh ticks, a presentation comes at every tick anyway.
            if (timer_ == 0 && !host::refresh::ticking())
                timer_ = host::add_timer(shown_at_ + interval, [this] { timer_ = 0; });
            return;
        }
        link_ = link;
        com_ = com;
        generation_ = generation;
        std::string line = text(com, link);
        if (line == line_) return;
        line_ = std::move(line);
        shown_at_ = now;
        shown.show_status(line_);
    }

private:
    static constexpr auto interval = std::chrono::milliseconds(250);

    // The line's words, and the event log's stop when it has stopped, within
    // the 80 columns.
    std::string text(int com, const line::link_status* link) const {
        std::string line = link != nullptr ? status_line_text(com, *link) : std::string();
        if (!site_.log_failed()) return line;
        const std::string failure = site_.log_failure();
        const std::size_t room = failure.size() + 2 < 80 ? 80 - failure.size() - 2 : 0;
        return (line.size() > room ? line.substr(0, room) : line) + "  " + failure;
    }

    const site_state& site_;
    // The link status last looked at, and the line made of it.
    const line::link_status* link_ = nullptr;
    int com_ = 0;
    std::uint64_t generation_ = 0;
    bool log_failed_ = false;
    std::string line_;
    std::chrono::steady_clock::time_point shown_at_{};
    host::timer_id timer_ = 0;
};

// The activity pane, drawn again only when the model reported something, the
// terminal's room for it changed, or its own next change (a running timer's
// second, the silence warning, midnight) has come: a quiet line leaves it,
// and the program, still.
class pane_presenter {
public:
    explicit pane_presenter(site_state& site) : site_(site) {}
    pane_presenter(const pane_presenter&) = delete;
    pane_presenter& operator=(const pane_presenter&) = delete;
    ~pane_presenter() { host::cancel_timer(timer_); }

    void present(terminal::presenter& shown) {
        const int rows = shown.pane_rows();
        const int cols = shown.pane_cols();
        if (!site_.watching() || rows <= 0) {
            if (!lines_.empty()) shown.show_pane({});
            lines_.clear();
            rows_ = rows;
            return;
        }
        // While the refresh ticks, the pane's own next change waits for the
        // presentation of a tick rather than waking the program between two.
        if (next_ && std::chrono::steady_clock::now() >= *next_) due_ = true;
        if (!due_ && next_ && timer_ == 0 && !host::refresh::ticking()) arm();
        const std::uint64_t changes = site_.changes();
        if (changes == changes_ && rows == rows_ && cols == cols_ && !due_) return;
        changes_ = changes;
        rows_ = rows;
        cols_ = cols;
        due_ = false;
        const status::stamp now = site_state::now();
        const pane_source src{site_.model(), site_.activity(), site_.watched_from()};
        std::vector<std::string> lines = pane_lines(src, now, rows, cols);
        if (lines != lines_) {
            lines_ = std::move(lines);
            shown.show_pane(lines_);
        }
        host::cancel_timer(timer_);
        timer_ = 0;
        next_ = pane_changes_next(src, now);
        if (next_ && !host::refresh::ticking()) arm();
    }

private:
    void arm() {
        timer_ = host::add_timer(*next_, [this] {
            timer_ = 0;
            due_ = true;
        });
    }

    site_state& site_;
    std::optional<std::chrono::steady_clock::time_point> next_;
    // The pane as last handed over, and what it was made from.
    std::vector<std::string> lines_;
    std::uint64_t changes_ = ~std::uint64_t{0};
    int rows_ = -1;
    int cols_ = -1;
    bool due_ = false;
    host::timer_id timer_ = 0;
};

// Video memory at the PC's refresh: a change made within a period of the
// last one shown waits for the next tick, and is shown once the program has
// drawn what the tick's reading of the lines brought (the first poll after a
// tick comes before the program has taken any of it). A program that never
// catches up, under a flood, still shows its screen at half the rate. The
// frame is compared and kept by the presenter alone.
class frame_presenter {
public:
    void start() { presented_ = pc::video().generation() - 1; }

    void present(terminal::presenter& shown, bool caught_up) {
        if (pc::video().generation() == presented_ && !owed_) {
            shown.update();
            return;
        }
        if (!(caught_up ? host::refresh::may_present() : host::refresh::overdue())) {
            // A busy program presents again before it sleeps: the tick is
            // only needed then.
            // What else the presentation handed over goes with that frame.
            owed_ = true;
            if (caught_up) host::refresh::owe();
            return;
        }
        owed_ = false;
        presented_ = pc::video().generation();
        pc::screen_frame frame;
        pc::video().snapshot(frame);
        // A byte that redraws a lamp with the mark it already had moves the
        // generation but changes no cell: no presentation then.
        if (shown.show(frame)) host::refresh::presented();
    }

private:
    std::uint64_t presented_ = 0;
    bool owed_ = false;
};

}  // namespace

// The machine's view of the display: the terminal, started at the first
// console operation, and the parts above, each with its own state.
class terminal_display::parts final : public pc::display_driver {
public:
    parts(site_state& site, std::string program) : program_(std::move(program)), status_(site), pane_(site) {}
    parts(const parts&) = delete;
    parts& operator=(const parts&) = delete;
    ~parts() override { shutdown(); }

    void enable() {
        enabled_ = true;
        installed_ = true;
        pc::display::install(this);
    }

    void attach_input(int fd) {
        installed_ = true;
        pc::display::install(this);
        tried_ = true;  // headless: nothing to start
        input_.watch(fd);
    }

    void start() override {
        if (!enabled_ || tried_) return;
        tried_ = true;
        std::string why;
        int fd = open_terminal(stdout_is_tty_, why);
        if (fd < 0) {
            fail("no terminal to show the display on: standard output is not a terminal and /dev/tty cannot be "
                 "opened (" + why + ")");
        }
        std::string error;
        shown_ = terminal::presenter::start(fd, error);
        if (!shown_) {
            ::close(fd);
            fail("cannot show the display on the terminal: " + error);
        }
        tty_ = fd;
        frame_.start();
        input_.watch(fd);
    }
    bool up() const override { return shown_ != nullptr; }
    bool owns_stdout() const override { return up() && stdout_is_tty_; }
    bool headless() const override { return !input_.open(); }
    void present(bool caught_up) override {
        if (!shown_) return;
        // The tick's changes in one update of the terminal.
        shown_->defer();
        status_.present(*shown_);
        pane_.present(*shown_);
        frame_.present(*shown_, caught_up);
    }
    void beep() override {
        if (shown_) shown_->beep();
    }
    void suspend() override {
        if (shown_) shown_->suspend();
    }
    void resume() override {
        if (shown_) shown_->resume();
    }
    // Tests: everything forgotten, nothing shown; the machine takes it out.
    void reset() override {
        installed_ = false;
        shutdown();
    }

    void shutdown() {
        enabled_ = false;  // what runs after this writes nowhere but the model
        if (installed_) pc::display::install(nullptr);
        installed_ = false;
        input_.stop();
        if (!shown_) return;
        pc::screen_frame frame;
        pc::video().snapshot(frame);
        shown_->stop(frame);
        shown_.reset();
        ::close(tty_);
        tty_ = -1;
    }

    void notify_resize() {
        if (shown_) shown_->follow_size();
    }

private:
    void fail(const std::string& reason) {
        host::keep_reason(program_ + ": " + reason);
        dos::exit(1);
    }

    std::string program_;
    bool installed_ = false;
    bool enabled_ = false;
    bool tried_ = false;
    bool stdout_is_tty_ = false;
    int tty_ = -1;
    std::unique_ptr<terminal::presenter> shown_;
    key_input input_;
    status_pacer status_;
    pane_presenter pane_;
    frame_presenter frame_;
};

namespace {

std::string program_of(const char* name) {
    if (name == nullptr || *name == '\0') return "vexmon";
    const char* slash = std::strrchr(name, '/');
    return slash != nullptr ? slash + 1 : name;
}

}  // namespace

terminal_display::terminal_display(site_state& site, const char* program_name)
    : parts_(std::make_unique<parts>(site, program_of(program_name))) {
    parts_->enable();
}

terminal_display::terminal_display(site_state& site, int input_fd)
    : parts_(std::make_unique<parts>(site, "vexmon")) {
    parts_->attach_input(input_fd);
}

terminal_display::~terminal_display() { shutdown(); }

void terminal_display::shutdown() { parts_->shutdown(); }

void terminal_display::notify_resize() { parts_->notify_resize(); }

}  // namespace platform
