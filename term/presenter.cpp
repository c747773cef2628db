// The hand-over between the main flow and the presenter's thread: the main
// flow only copies a frame under a mutex and pokes an eventfd; the thread
// alone calls curses and may block on a terminal that does not read.
#include "term/presenter.h"

#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "host/crash_restore.h"
#include "host/signals.h"
#include "term/screen.h"

namespace terminal {
namespace {

// Kept for the life of the process so a signal handler can always poke it.
std::atomic<int> resize_fd{-1};

// A missed SIGWINCH (or none installed) costs at most this much delay.
constexpr int size_check_ms = 500;
// How long the final draw or a suspension may wait for a terminal that does
// not read.
constexpr auto patience = std::chrono::milliseconds(1000);

int ensure_resize_fd() {
    int fd = resize_fd.load();
    if (fd >= 0) return fd;
    const int made = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (made < 0) return -1;
    if (!resize_fd.compare_exchange_strong(fd, made)) {
        ::close(made);
        return fd;
    }
    return made;
}

void drain(int fd) {
    std::uint64_t n;
    [[maybe_unused]] ssize_t r = ::read(fd, &n, sizeof n);
}

void poke(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(fd, &one, sizeof one);
}

// A UTF-8 character type for this thread alone: glyphs go out as UTF-8
// whatever the process's locale is, without changing it for anyone else.
locale_t utf8_locale() {
    locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc != static_cast<locale_t>(0) && std::strcmp(::nl_langinfo_l(CODESET, loc), "UTF-8") == 0) return loc;
    if (loc != static_cast<locale_t>(0)) ::freelocale(loc);
    return ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
}

// What the main flow hands to the thread.
struct mailbox {
    std::mutex m;
    std::condition_variable cv;
    screen_frame frame{};
    std::uint64_t handed = 0;  // frames handed over
    std::uint64_t drawn = 0;   // the newest of them drawn and written
    int beeps = 0;
    std::string status;
    std::uint64_t status_handed = 0;
    bool suspend_wanted = false;
    std::uint64_t suspends_asked = 0;
    std::uint64_t suspends_done = 0;  // the newest request the thread has acted on
    std::uint64_t resumes = 0;
    bool stopping = false;
    bool finished = false;
    bool poked = false;
    int wake_fd = -1;

    ~mailbox() {
        if (wake_fd >= 0) ::close(wake_fd);
    }
    // Caller holds m.
    void wake() {
        if (!poked) {
            poked = true;
            poke(wake_fd);
        }
    }
};

// What one turn of the thread took from the mailbox.
struct turn {
    screen_frame frame;
    std::uint64_t ticket = 0;
    bool new_frame = false;
    int beeps = 0;
    bool new_status = false;
    std::uint64_t status_ticket = 0;
    std::string status;
    bool suspend = false;
    std::uint64_t suspends_asked = 0;
    std::uint64_t resumes = 0;
    bool stopping = false;
};

turn take_turn(mailbox& box, std::uint64_t status_seen) {
    turn t;
    std::lock_guard lock(box.m);
    box.poked = false;
    t.ticket = box.handed;
    t.new_frame = t.ticket != box.drawn || box.stopping;
    if (t.new_frame) t.frame = box.frame;
    t.beeps = box.beeps;
    box.beeps = 0;
    t.status_ticket = box.status_handed;
    t.new_status = t.status_ticket != status_seen;
    if (t.new_status) t.status = box.status;
    t.suspend = box.suspend_wanted;
    t.suspends_asked = box.suspends_asked;
    t.resumes = box.resumes;
    t.stopping = box.stopping;
    return t;
}

// Draws what the main flow hands over until it asks for the final frame.
void serve(mailbox& box, term_screen& screen) {
    const int rfd = resize_fd.load();
    bool suspended = false;
    std::uint64_t status_seen = 0;
    std::uint64_t resumes_seen = 0;
    auto size_checked = std::chrono::steady_clock::now();
    for (;;) {
        pollfd fds[2] = {{box.wake_fd, POLLIN, 0}, {rfd, POLLIN, 0}};
        ::poll(fds, rfd >= 0 ? 2 : 1, size_check_ms);
        if (fds[0].revents & POLLIN) drain(box.wake_fd);
        bool size_due = false;
        if (rfd >= 0 && (fds[1].revents & POLLIN)) {
            drain(rfd);
            size_due = true;
        }
        // The size is asked when told it changed, and now and then in case a
        // signal was missed: not at every frame of a busy line.
        const auto now = std::chrono::steady_clock::now();
        if (now - size_checked >= std::chrono::milliseconds(size_check_ms)) size_due = true;

        turn t = take_turn(box, status_seen);
        if (t.new_status) {
            status_seen = t.status_ticket;
            screen.set_status(t.status);
        }
        bool drew = false;
        if (t.stopping) {
            screen.close(t.frame);  // stop always hands over the final frame
            drew = true;
        } else if (t.suspend) {
            if (!suspended) screen.suspend();
            suspended = true;
        } else {
            const bool resuming = t.resumes != resumes_seen;
            if (resuming) {
                resumes_seen = t.resumes;
                screen.resume(suspended);
                suspended = false;
            }
            // A resume has asked the size already.
            const bool resized = size_due && !resuming && screen.follow_size();
            if (size_due) size_checked = now;
            for (int i = 0; i < t.beeps; ++i) screen.beep();
            if (t.new_frame) {  // only this thread writes drawn
                screen.draw(t.frame);
                drew = true;
            } else if (resized || resuming || t.new_status) {
                screen.redraw();
            }
        }
        {
            std::lock_guard lock(box.m);
            if (drew) box.drawn = t.ticket;
            if (t.suspend) box.suspends_done = t.suspends_asked;
            box.finished = t.stopping;
        }
        box.cv.notify_all();
        if (t.stopping) return;
    }
}

// What the thread reports once curses is up: an error, or the bytes that
// end full-screen mode on this terminal.
struct start_report {
    std::string error;
    std::string leave;
};

void run(std::shared_ptr<mailbox> box, int tty_fd, std::string term_type, bool has_type,
         std::promise<start_report> started) {
    locale_t loc = utf8_locale();
    if (loc == static_cast<locale_t>(0)) {
        started.set_value({"no UTF-8 character type (locale C.UTF-8) is available", ""});
        return;
    }
    ::uselocale(loc);
    {
        term_screen screen;
        std::string error;
        if (screen.open(tty_fd, has_type ? term_type.c_str() : nullptr, error)) {
            started.set_value({"", screen.leave_sequence()});
            serve(*box, screen);
        } else {
            started.set_value({error.empty() ? "cannot start curses" : error, ""});
        }
    }
    ::uselocale(LC_GLOBAL_LOCALE);
    ::freelocale(loc);
}

class thread_presenter final : public presenter {
public:
    thread_presenter(std::shared_ptr<mailbox> box, std::thread thread, int tty_fd, const termios& saved,
                     std::string leave)
        : box_(std::move(box)), thread_(std::move(thread)), tty_fd_(tty_fd), saved_(saved), leave_(std::move(leave)) {
        host::register_terminal_restore(tty_fd_, saved_, leave_);
    }

    ~thread_presenter() override {
        if (!stopped_) stop(last_);
    }

    void show(const screen_frame& frame) override {
        last_ = frame;
        std::lock_guard lock(box_->m);
        box_->frame = frame;
        ++box_->handed;
        box_->wake();
    }

    void beep() override {
        std::lock_guard lock(box_->m);
        ++box_->beeps;
        box_->wake();
    }

    void show_status(const std::string& line) override {
        std::lock_guard lock(box_->m);
        box_->status = line;
        ++box_->status_handed;
        box_->wake();
    }

    void suspend() override {
        if (stopped_ || suspended_) return;
        suspended_ = true;
        std::unique_lock lock(box_->m);
        box_->suspend_wanted = true;
        const std::uint64_t asked = ++box_->suspends_asked;
        box_->wake();
        const bool done = box_->cv.wait_for(lock, patience, [&] { return box_->suspends_done >= asked; });
        lock.unlock();
        // Blocked in a write: the modes at least are the shell's again.
        if (!done) ::tcsetattr(tty_fd_, TCSANOW, &saved_);
    }

    void resume() override {
        if (stopped_) return;
        if (suspended_) {
            // The terminal has the shell's modes now, whatever the shell did
            // meanwhile: those are the ones to give back.
            suspended_ = false;
            termios now{};
            if (::tcgetattr(tty_fd_, &now) == 0) saved_ = now;
            host::register_terminal_restore(tty_fd_, saved_, leave_);
        }
        std::lock_guard lock(box_->m);
        box_->suspend_wanted = false;
        ++box_->resumes;
        box_->wake();
    }

    void stop(const screen_frame& final_frame) override {
        if (stopped_) return;
        stopped_ = true;
        std::unique_lock lock(box_->m);
        box_->frame = final_frame;
        ++box_->handed;
        box_->stopping = true;
        box_->wake();
        const bool done = box_->cv.wait_for(lock, patience, [&] { return box_->finished; });
        lock.unlock();
        if (done) {
            thread_.join();
        } else {
            // The terminal does not read: leave the thread blocked in its
            // write and put the modes back ourselves; the escape sequences
            // that would leave the display cannot reach a terminal that
            // reads nothing.
            thread_.detach();
            ::tcsetattr(tty_fd_, TCSANOW, &saved_);
        }
        host::unregister_terminal_restore();
    }

    bool wait_drawn(int timeout_ms) override {
        std::unique_lock lock(box_->m);
        return box_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return box_->drawn == box_->handed || box_->finished; });
    }

private:
    std::shared_ptr<mailbox> box_;
    std::thread thread_;
    int tty_fd_;
    termios saved_;
    std::string leave_;
    bool stopped_ = false;
    bool suspended_ = false;
    screen_frame last_{};
};

}  // namespace

std::unique_ptr<presenter> presenter::start(int tty_fd, std::string& error) {
    return start(tty_fd, nullptr, error);
}

std::unique_ptr<presenter> presenter::start(int tty_fd, const char* term_type, std::string& error) {
    termios saved{};
    const bool have_saved = ::tcgetattr(tty_fd, &saved) == 0;
    if (!have_saved) {
        error = std::string("not a terminal: ") + std::strerror(errno);
        return nullptr;
    }
    ensure_resize_fd();
    auto box = std::make_shared<mailbox>();
    box->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (box->wake_fd < 0) {
        error = std::string("cannot create an event descriptor: ") + std::strerror(errno);
        return nullptr;
    }
    std::promise<start_report> started;
    auto result = started.get_future();
    // Signals are the main flow's: the thread inherits a mask that keeps the
    // handlers off it (and its writes free of EINTR). A crash on it must
    // still restore the terminal, and a blocked fault would kill at once.
    sigset_t all, before;
    sigfillset(&all);
    for (int sig : host::crash_signals) sigdelset(&all, sig);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread thread(run, box, tty_fd, std::string(term_type != nullptr ? term_type : ""), term_type != nullptr,
                       std::move(started));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    start_report report = result.get();
    if (!report.error.empty()) {
        error = report.error;
        thread.join();
        return nullptr;
    }
    return std::make_unique<thread_presenter>(std::move(box), std::move(thread), tty_fd, saved,
                                              std::move(report.leave));
}

void presenter::notify_resize() {
    const int fd = resize_fd.load(std::memory_order_relaxed);
    if (fd >= 0) poke(fd);
}

}  // namespace terminal
