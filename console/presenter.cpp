// The hand-over between the main flow and the presenter's thread: the main
// flow only copies a frame under a mutex and pokes an eventfd; the thread
// alone calls curses and may block on a terminal that does not read.
#include "console/presenter.h"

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

#include "console/term_screen.h"

namespace pc {
namespace {

// Kept for the life of the process so a signal handler can always poke it.
std::atomic<int> resize_fd{-1};

// A missed SIGWINCH (or none installed) costs at most this much delay.
constexpr int size_check_ms = 500;
// How long the final draw may wait for a terminal that does not read.
constexpr auto stop_patience = std::chrono::milliseconds(1000);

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

// Draws what the main flow hands over until it asks for the final frame.
void serve(mailbox& box, term_screen& screen) {
    const int rfd = resize_fd.load();
    for (;;) {
        pollfd fds[2] = {{box.wake_fd, POLLIN, 0}, {rfd, POLLIN, 0}};
        ::poll(fds, rfd >= 0 ? 2 : 1, size_check_ms);
        if (fds[0].revents & POLLIN) drain(box.wake_fd);
        if (rfd >= 0 && (fds[1].revents & POLLIN)) drain(rfd);

        screen_frame frame;
        std::uint64_t ticket;
        int beeps;
        bool stopping;
        {
            std::lock_guard lock(box.m);
            box.poked = false;
            ticket = box.handed;
            if (ticket != box.drawn || box.stopping) frame = box.frame;
            beeps = box.beeps;
            box.beeps = 0;
            stopping = box.stopping;
        }
        const bool resized = screen.follow_size();
        for (int i = 0; i < beeps; ++i) screen.beep();
        if (stopping) {
            screen.close(frame);  // stop always hands over the final frame
        } else if (ticket != box.drawn) {  // only this thread writes drawn
            screen.draw(frame);
        } else if (resized) {
            screen.redraw();
        }
        {
            std::lock_guard lock(box.m);
            box.drawn = ticket;
            box.finished = stopping;
        }
        box.cv.notify_all();
        if (stopping) return;
    }
}

void run(std::shared_ptr<mailbox> box, int tty_fd, std::string term_type, bool has_type,
         std::promise<std::string> started) {
    locale_t loc = utf8_locale();
    if (loc == static_cast<locale_t>(0)) {
        started.set_value("no UTF-8 character type (locale C.UTF-8) is available");
        return;
    }
    ::uselocale(loc);
    {
        term_screen screen;
        std::string error;
        if (screen.open(tty_fd, has_type ? term_type.c_str() : nullptr, error)) {
            started.set_value("");
            serve(*box, screen);
        } else {
            started.set_value(error.empty() ? "cannot start curses" : error);
        }
    }
    ::uselocale(LC_GLOBAL_LOCALE);
    ::freelocale(loc);
}

class thread_presenter final : public presenter {
public:
    thread_presenter(std::shared_ptr<mailbox> box, std::thread thread, int tty_fd, const termios& saved, bool have_saved)
        : box_(std::move(box)), thread_(std::move(thread)), tty_fd_(tty_fd), saved_(saved), have_saved_(have_saved) {}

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

    void stop(const screen_frame& final_frame) override {
        if (stopped_) return;
        stopped_ = true;
        std::unique_lock lock(box_->m);
        box_->frame = final_frame;
        ++box_->handed;
        box_->stopping = true;
        box_->wake();
        const bool done = box_->cv.wait_for(lock, stop_patience, [&] { return box_->finished; });
        lock.unlock();
        if (done) {
            thread_.join();
            return;
        }
        // The terminal does not read: leave the thread blocked in its write
        // and put the modes back ourselves; the escape sequences that would
        // leave the display cannot reach a terminal that reads nothing.
        thread_.detach();
        if (have_saved_) ::tcsetattr(tty_fd_, TCSANOW, &saved_);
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
    bool have_saved_;
    bool stopped_ = false;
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
    std::promise<std::string> started;
    auto result = started.get_future();
    // Signals are the main flow's: the thread inherits a mask that keeps the
    // handlers off it (and its writes free of EINTR).
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread thread(run, box, tty_fd, std::string(term_type != nullptr ? term_type : ""), term_type != nullptr,
                       std::move(started));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    error = result.get();
    if (!error.empty()) {
        thread.join();
        return nullptr;
    }
    return std::make_unique<thread_presenter>(std::move(box), std::move(thread), tty_fd, saved, have_saved);
}

void presenter::notify_resize() {
    const int fd = resize_fd.load(std::memory_order_relaxed);
    if (fd >= 0) poke(fd);
}

}  // namespace pc
