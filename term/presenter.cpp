#include "term/presenter.h"

#include <langinfo.h>
#include <locale.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/crash_restore.h"
#include "host/loop.h"
#include "term/screen.h"
#include "term/tty_output.h"

namespace terminal {
namespace {

// How long the final draw or a suspension may wait for a terminal that does
// not read.
constexpr auto patience = std::chrono::milliseconds(1000);
// How often an update also asks the terminal's size, in case no SIGWINCH
// told of a change.
constexpr auto size_check_every = std::chrono::milliseconds(500);

// A UTF-8 character type for curses alone: glyphs go out as UTF-8 whatever
// the process's locale is, without changing it for the program.
locale_t utf8_locale() {
    locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc != static_cast<locale_t>(0) && std::strcmp(::nl_langinfo_l(CODESET, loc), "UTF-8") == 0) return loc;
    if (loc != static_cast<locale_t>(0)) ::freelocale(loc);
    return ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
}

// Around every call into curses.
class in_locale {
public:
    explicit in_locale(locale_t loc) : before_(::uselocale(loc)) {}
    ~in_locale() { ::uselocale(before_); }
    in_locale(const in_locale&) = delete;
    in_locale& operator=(const in_locale&) = delete;

private:
    locale_t before_;
};

// What curses would have set with raw(), noecho() and its own start-up, had
// it been writing to the terminal itself.
termios program_modes(termios t) {
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG | IEXTEN | ECHO | ECHONL);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | BRKINT | PARMRK | ICRNL | INLCR | IGNCR);
    t.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

// Never TCSADRAIN: that would wait for a terminal that may not read.
void set_modes(int fd, const termios& t) { ::tcsetattr(fd, TCSANOW, &t); }

class loop_presenter final : public presenter {
public:
    loop_presenter(std::unique_ptr<tty_output> out, const termios& saved, locale_t loc)
        : loc_(loc), out_(std::move(out)), saved_(saved) {}

    ~loop_presenter() override {
        if (started_ && !stopped_) stop(frame_owed_ ? frame_ : screen_->drawn());
        {
            in_locale in(loc_);
            screen_.reset();
        }
        out_.reset();
        ::freelocale(loc_);
    }

    bool open(const char* term_type, std::string& error) {
        in_locale in(loc_);
        screen_ = std::make_unique<term_screen>();
        if (!screen_->open(out_->curses_stream(), out_->fd(), term_type, error)) return false;
        if (screen_->strings_hold(tty_output::unwritten)) out_->read_exactly();
        leave_ = screen_->leave_sequence();
        set_modes(out_->fd(), program_modes(saved_));
        host::register_terminal_restore(out_->fd(), saved_, leave_, out_->saved_flags());
        out_->on_drained([this] { draw_owed(); });
        out_->collect();
        started_ = true;
        return true;
    }

    bool show(const screen_frame& frame) override {
        deferred_ = false;
        if (ready_to_draw()) {
            frame_owed_ = false;
            return draw_owed(&frame);
        }
        frame_ = frame;
        frame_owed_ = true;
        draw_owed();
        return true;
    }

    void defer() override { deferred_ = true; }

    void update() override {
        deferred_ = false;
        draw_owed();
    }

    void beep() override {
        ++beeps_owed_;
        draw_owed();
    }

    void show_status(const std::string& line) override {
        screen_->set_status(line);
        redraw_owed_ = true;
        draw_owed();
    }

    void show_pane(const std::vector<std::string>& lines) override {
        screen_->set_pane(lines);
        redraw_owed_ = true;
        draw_owed();
    }

    int pane_rows() const override { return screen_->pane_rows(); }
    int pane_cols() const override { return screen_->pane_cols(); }

    void follow_size() override {
        size_owed_ = true;
        draw_owed();
    }

    void suspend() override {
        if (stopped_ || suspended_) return;
        suspended_ = true;
        {
            in_locale in(loc_);
            screen_->suspend();
        }
        out_->flush_blocking(patience);
        set_modes(out_->fd(), saved_);
        out_->hand_back();
    }

    void resume() override {
        if (stopped_) return;
        if (suspended_) {
            // The terminal has the shell's modes now, whatever the shell did
            // meanwhile: those are the ones to give back.
            suspended_ = false;
            termios now{};
            if (::tcgetattr(out_->fd(), &now) == 0) saved_ = now;
            host::register_terminal_restore(out_->fd(), saved_, leave_, out_->saved_flags());
            out_->take_again();
        }
        set_modes(out_->fd(), program_modes(saved_));
        {
            in_locale in(loc_);
            screen_->resume();
        }
        redraw_owed_ = true;
        draw_owed();
    }

    void stop(const screen_frame& final_frame) override {
        if (stopped_) return;
        stopped_ = true;
        out_->take_again();
        {
            in_locale in(loc_);
            screen_->close(final_frame);
        }
        // A terminal that does not read gets its modes back all the same;
        // the bytes that would leave the display cannot reach it anyway.
        out_->flush_blocking(patience);
        set_modes(out_->fd(), saved_);
        host::unregister_terminal_restore();
    }

    bool wait_drawn(int timeout_ms) override {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (!owed() && out_->pending() == 0) return true;
            const auto left = give_up - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return false;
            host::run_once(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
    }

private:
    bool owed() const {
        return !stopped_ && (frame_owed_ || redraw_owed_ || size_owed_ || beeps_owed_ > 0);
    }

    // Whether a frame handed over now is drawn at once.
    bool ready_to_draw() {
        if (drawing_ || suspended_ || stopped_ || out_->gone()) return false;
        // What the terminal takes by now goes first: a loop kept busy by its
        // line may not wait for writability for a while.
        if (out_->pending() > 0) out_->on_writable();
        return !drawing_ && !out_->congested();
    }

    // Everything owed (and the fresh frame, if any), in one update of the
    // terminal: whenever something is handed over, and again when a terminal
    // that had stopped reading has taken what it owed. True when the frame
    // drawn moved.
    bool draw_owed(const screen_frame* fresh = nullptr) {
        if (drawing_ || (fresh == nullptr && (!owed() || deferred_)) || suspended_) return false;
        if (out_->gone()) {
            frame_owed_ = redraw_owed_ = size_owed_ = false;
            beeps_owed_ = 0;
            return false;
        }
        // What the terminal takes by now goes first (drawing all that is owed
        // through on_drained when that is everything).
        if (out_->pending() > 0) out_->on_writable();
        if ((fresh == nullptr && !owed()) || out_->congested()) return false;
        if (fresh == nullptr && frame_owed_) fresh = &frame_;
        bool moved = false;
        drawing_ = true;
        {
            in_locale in(loc_);
            // Now and then at an update too: a resize that no signal told of
            // shows at a frame soon after.
            const auto now = std::chrono::steady_clock::now();
            bool resized = false;
            if (size_owed_ || now - size_checked_ >= size_check_every) {
                size_checked_ = now;
                resized = screen_->follow_size();
            }
            for (; beeps_owed_ > 0; --beeps_owed_) screen_->beep();
            if (fresh != nullptr) {
                moved = screen_->draw(*fresh);
            } else if (resized || redraw_owed_ || size_owed_) {
                screen_->redraw();
            }
            frame_owed_ = redraw_owed_ = size_owed_ = false;
        }
        out_->collect();
        drawing_ = false;
        return moved;
    }

    locale_t loc_;
    std::unique_ptr<tty_output> out_;
    std::unique_ptr<term_screen> screen_;  // draws into out_: goes first
    termios saved_;
    std::string leave_;
    screen_frame frame_{};
    bool frame_owed_ = false;
    bool redraw_owed_ = false;
    bool size_owed_ = false;
    int beeps_owed_ = 0;
    bool started_ = false;
    bool suspended_ = false;
    bool stopped_ = false;
    bool drawing_ = false;
    bool deferred_ = false;
    std::chrono::steady_clock::time_point size_checked_{};
};

}  // namespace

std::unique_ptr<presenter> presenter::start(int tty_fd, std::string& error) {
    return start(tty_fd, nullptr, error);
}

std::unique_ptr<presenter> presenter::start(int tty_fd, const char* term_type, std::string& error) {
    termios saved{};
    if (::tcgetattr(tty_fd, &saved) != 0) {
        error = std::string("not a terminal: ") + std::strerror(errno);
        return nullptr;
    }
    locale_t loc = utf8_locale();
    if (loc == static_cast<locale_t>(0)) {
        error = "no UTF-8 character type (locale C.UTF-8) is available";
        return nullptr;
    }
    std::string reason;
    std::unique_ptr<tty_output> out = tty_output::open(tty_fd, reason);
    if (!out) {
        ::freelocale(loc);
        error = "cannot write to the terminal: " + reason;
        return nullptr;
    }
    auto shown = std::make_unique<loop_presenter>(std::move(out), saved, loc);
    if (!shown->open(term_type, error)) {
        if (error.empty()) error = "cannot start curses";
        return nullptr;
    }
    return shown;
}

}  // namespace terminal
