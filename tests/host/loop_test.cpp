// The process's one wait: what it reports for each descriptor, what callbacks
// may do to the registrations during a dispatch, timers, and work posted
// from other threads.
#include "host/loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Owns both ends of a pipe. A value of -1 marks an end that is closed or was never opened, so a
// test may close an end early and the destructor then passes over it.
struct pipe_pair {
    int r = -1;
    int w = -1;
    pipe_pair() {
        int p[2];
        // Non-blocking, so that reading until nothing is left ends with an error instead of
        // waiting for more.
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
            r = p[0];
            w = p[1];
        }
    }
    ~pipe_pair() {
        close_read();
        close_write();
    }
    // A copy would close the same numbers a second time, by when they could belong to other files.
    pipe_pair(const pipe_pair&) = delete;
    pipe_pair& operator=(const pipe_pair&) = delete;
    // The gtest ASSERT macros return from the function on failure without a value, which is why
    // this one must return void.
    void put(const char* s = "x") const { ASSERT_GT(::write(w, s, std::char_traits<char>::length(s)), 0); }
    void close_read() {
        if (r >= 0) ::close(r);
        r = -1;
    }
    void close_write() {
        if (w >= 0) ::close(w);
        w = -1;
    }
};

// Ends a wait that nothing else would end, so that a wait which should have
// been cut short fails the test instead of hanging it. Uses only descriptor
// readiness, which every other test leans on.
class watchdog {
public:
    // The pipe is registered before the thread starts. On timeout the thread only writes a byte;
    // the callback that sets fired_ runs inside run_once on the test's own thread, so fired_ needs
    // no lock.
    explicit watchdog(std::chrono::milliseconds limit) {
        host::watch_fd(pipe_.r, EPOLLIN, [this](std::uint32_t) {
            fired_ = true;
            char c;
            // Empties the pipe, because a byte left behind would be reported again at every later
            // wait.
            while (::read(pipe_.r, &c, 1) > 0) {
            }
        });
        thread_ = std::thread([this, limit] {
            std::unique_lock lock(m_);
            // The predicate covers both a spurious wake-up and a dismissal that came before this
            // thread began to wait. It gives false only if the limit passed with no dismissal.
            if (!cv_.wait_for(lock, limit, [this] { return dismissed_; })) pipe_.put();
        });
    }
    ~watchdog() {
        {
            // The lock must be released before the join below, as the thread needs the mutex to
            // come out of its wait.
            std::lock_guard lock(m_);
            dismissed_ = true;
        }
        cv_.notify_all();
        // Joined before the pipe is unwatched and closed, so the thread can't write to a
        // descriptor that is already gone.
        thread_.join();
        host::unwatch_fd(pipe_.r);
    }
    bool fired() const { return fired_; }

private:
    pipe_pair pipe_;
    std::mutex m_;
    std::condition_variable cv_;
    bool dismissed_ = false;
    bool fired_ = false;
    std::thread thread_;
};

// The host functions work on one loop shared by the whole process, so it is reset on both sides of
// each test to keep registrations and timers from reaching the next.
class loop : public ::testing::Test {
protected:
    void SetUp() override { host::reset_loop(); }
    void TearDown() override { host::reset_loop(); }
};

// What the wait reports for descriptors in each state: exactly the bits asked
// for that hold, and the error and hang-up bits whether asked for or not.
struct readiness_case {
    const char* name;
    std::uint32_t watched;
    std::uint32_t expected;  // 0: the callback must not run
    // Leaves p in the state of the case and gives the descriptor to watch.
    int (*setup)(pipe_pair& p);
};

// At namespace scope because the setup functions in the table are plain function pointers, and a
// lambda that captures can't become one.
FILE* regular_file = nullptr;

TEST_F(loop, reports_what_each_descriptor_is_ready_for) {
    regular_file = std::tmpfile();
    ASSERT_NE(regular_file, nullptr);
    const readiness_case table[] = {
        {"empty pipe", EPOLLIN, 0, [](pipe_pair& p) { return p.r; }},
        {"pipe with data", EPOLLIN, EPOLLIN,
         [](pipe_pair& p) {
             p.put();
             return p.r;
         }},
        {"data, not asked for", EPOLLOUT, 0,
         [](pipe_pair& p) {
             p.put();
             return p.r;
         }},
        {"writer gone", EPOLLIN, EPOLLHUP,
         [](pipe_pair& p) {
             p.close_write();
             return p.r;
         }},
        {"data, then writer gone", EPOLLIN, EPOLLIN | EPOLLHUP,
         [](pipe_pair& p) {
             p.put();
             p.close_write();
             return p.r;
         }},
        {"room to write", EPOLLOUT, EPOLLOUT, [](pipe_pair& p) { return p.w; }},
        {"reader gone", EPOLLOUT, EPOLLOUT | EPOLLERR,
         [](pipe_pair& p) {
             p.close_read();
             return p.w;
         }},
        {"reader gone, nothing asked but input", EPOLLIN, EPOLLERR,
         [](pipe_pair& p) {
             p.close_read();
             return p.w;
         }},
        // poll finds a regular file always ready; epoll refuses it outright.
        {"regular file", EPOLLIN | EPOLLOUT, EPOLLIN | EPOLLOUT, [](pipe_pair&) { return ::fileno(regular_file); }},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        host::reset_loop();
        pipe_pair p;
        // The state is set up before the descriptor is watched, so the loop must report a
        // condition that already holds and not just a change that happens later.
        const int fd = c.setup(p);
        std::vector<std::uint32_t> seen;
        host::watch_fd(fd, c.watched, [&](std::uint32_t ev) { seen.push_back(ev); });
        // The result counts the callbacks that ran. Descriptors, timers and posted work all add to
        // it, as the later tests show.
        const int ran = host::run_once(0);
        if (c.expected == 0) {
            EXPECT_EQ(ran, 0);
            EXPECT_TRUE(seen.empty());
        } else {
            EXPECT_EQ(ran, 1);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0], c.expected);
        }
        // Unwatched while the descriptor is still open; the pipe closes it only at the end of this
        // pass.
        host::unwatch_fd(fd);
    }
    std::fclose(regular_file);
}

// Standard input redirected from a file: poll never waited on one.
TEST_F(loop, a_regular_file_ends_even_an_unlimited_wait) {
    watchdog guard(5s);
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    int calls = 0;
    host::watch_fd(::fileno(file), EPOLLIN, [&](std::uint32_t ev) {
        EXPECT_EQ(ev, std::uint32_t{EPOLLIN});
        ++calls;
    });
    // A timeout of -1 sets no limit. Nothing but the file or the guard can end this wait, so one
    // call with the guard unfired shows that the file did it.
    host::run_once(-1);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(guard.fired());
    host::unwatch_fd(::fileno(file));
    std::fclose(file);
}

TEST_F(loop, a_ready_descriptor_is_reported_at_every_wait_until_read) {
    pipe_pair p;
    int calls = 0;
    host::watch_fd(p.r, EPOLLIN, [&](std::uint32_t) { ++calls; });
    p.put("ab");
    EXPECT_EQ(host::run_once(0), 1);
    EXPECT_EQ(host::run_once(0), 1);
    char buf[4];
    // Takes both bytes at once. Until this read the pipe stays readable, which is why each of the
    // two waits above reports it.
    ASSERT_EQ(::read(p.r, buf, sizeof buf), 2);
    EXPECT_EQ(host::run_once(0), 0);
    EXPECT_EQ(calls, 2);
}

TEST_F(loop, disarmed_descriptor_is_silent_even_when_hung_up_and_rearms) {
    pipe_pair p;
    std::vector<std::uint32_t> seen;
    host::watch_fd(p.r, EPOLLIN, [&](std::uint32_t ev) { seen.push_back(ev); });
    p.put();
    // The byte stays unread, so the empty event mask alone keeps the descriptor quiet.
    host::set_events(p.r, 0);
    EXPECT_EQ(host::run_once(0), 0);
    p.close_write();  // a hang-up is reported to an fd in epoll's set with no events
    EXPECT_EQ(host::run_once(0), 0);
    EXPECT_TRUE(seen.empty());

    host::set_events(p.r, EPOLLIN);
    EXPECT_EQ(host::run_once(0), 1);
    ASSERT_EQ(seen.size(), 1u);
    // Both conditions arose while it was disarmed, the unread byte and the closed writer, and both
    // arrive together once it is armed.
    EXPECT_EQ(seen[0], std::uint32_t{EPOLLIN | EPOLLHUP});
}

// The read pacing's registration: reported once, then silent (a hang-up
// too) while its bytes stay unread, until set_events arms it again.
TEST_F(loop, a_one_shot_is_reported_once_until_armed_again) {
    pipe_pair p;
    std::vector<std::uint32_t> seen;
    host::watch_fd(p.r, EPOLLIN | EPOLLONESHOT, [&](std::uint32_t ev) { seen.push_back(ev); });
    EXPECT_TRUE(host::armed(p.r));
    p.put("ab");
    EXPECT_EQ(host::run_once(0), 1);
    // The delivery itself disarms the registration; the callback made no call to do so.
    EXPECT_FALSE(host::armed(p.r));
    EXPECT_EQ(host::run_once(0), 0);  // still readable, not reported
    p.close_write();
    EXPECT_EQ(host::run_once(0), 0);
    ASSERT_EQ(seen.size(), 1u);

    host::set_events(p.r, EPOLLIN | EPOLLONESHOT);
    EXPECT_TRUE(host::armed(p.r));
    EXPECT_EQ(host::run_once(0), 1);
    ASSERT_EQ(seen.size(), 2u);
    // Nothing was lost in the silence: the two bytes are still unread, and the hang-up that came
    // meanwhile is reported with them.
    EXPECT_EQ(seen[1], std::uint32_t{EPOLLIN | EPOLLHUP});
    EXPECT_EQ(host::run_once(0), 0);
}

TEST_F(loop, watching_again_changes_events_and_callback_in_place) {
    pipe_pair p;
    int first = 0, second = 0;
    // The read end of a pipe is never ready for output, so this registration stays silent even
    // with data waiting.
    host::watch_fd(p.r, EPOLLOUT, [&](std::uint32_t) { ++first; });
    p.put();
    EXPECT_EQ(host::run_once(0), 0);
    // Replaces the event mask and the callback without an unwatch in between. The byte already in
    // the pipe is then reported to the second callback alone.
    host::watch_fd(p.r, EPOLLIN, [&](std::uint32_t) { ++second; });
    EXPECT_EQ(host::run_once(0), 1);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    host::unwatch_fd(p.r);
    EXPECT_EQ(host::run_once(0), 0);
}

// Both descriptors are ready in the same wait; whichever callback runs first
// acts on the other, whose event is already fetched.
enum class first_does { unwatch_other, disarm_other, close_and_reuse_other, narrow_other_to_output };

TEST_F(loop, an_event_already_fetched_is_dropped_when_a_callback_changed_its_descriptor) {
    const first_does table[] = {first_does::unwatch_other, first_does::disarm_other,
                                first_does::close_and_reuse_other, first_does::narrow_other_to_output};
    for (first_does what : table) {
        SCOPED_TRACE(static_cast<int>(what));
        host::reset_loop();
        pipe_pair a, b;
        pipe_pair fresh;  // takes the other's number in the reuse case
        // The callbacks find each other by number, as the registrations do: 1 - i turns 0 into 1
        // and 1 into 0.
        int fds[2] = {a.r, b.r};
        int ran[2] = {0, 0};
        int fresh_ran = 0;
        for (int i = 0; i < 2; ++i) {
            // The index is captured by value because the loop variable is gone by the time the
            // callback runs.
            host::watch_fd(fds[i], EPOLLIN, [&, i](std::uint32_t) {
                ++ran[i];
                const int other = fds[1 - i];
                switch (what) {
                    case first_does::unwatch_other:
                        host::unwatch_fd(other);
                        break;
                    case first_does::disarm_other:
                        host::set_events(other, 0);
                        break;
                    case first_does::close_and_reuse_other:
                        host::unwatch_fd(other);
                        // The number now stands for the read end of the fresh pipe, which is
                        // empty. If fresh_ran went up, the event fetched for the old file would
                        // have reached the new registration.
                        ASSERT_EQ(::dup2(fresh.r, other), other);  // closes the old one
                        host::watch_fd(other, EPOLLIN, [&](std::uint32_t) { ++fresh_ran; });
                        break;
                    case first_does::narrow_other_to_output:
                        // Still registered and still armed, but no longer for input. The fetched
                        // event has to be held against the present mask, not the one in force when
                        // it was fetched.
                        host::set_events(other, EPOLLOUT);
                        break;
                }
            });
        }
        a.put();
        b.put();
        // Which of the two runs first is left open; the test asks only that the first silences the
        // second.
        EXPECT_EQ(host::run_once(0), 1);
        EXPECT_EQ(ran[0] + ran[1], 1);
        EXPECT_EQ(fresh_ran, 0);
        host::unwatch_fd(a.r);
        host::unwatch_fd(b.r);
    }
}

TEST_F(loop, callback_may_replace_or_drop_its_own_registration) {
    pipe_pair p;
    p.put();
    int calls = 0, replaced = 0;
    std::string big(256, 'c');  // a capture the function owns, freed if replaced while running
    // 256 characters are more than a std::string keeps inside itself, so the text lives on the
    // heap. Destroying the running function during the replacement would leave the size() call
    // below reading a dead object.
    host::watch_fd(p.r, EPOLLIN, [&, big](std::uint32_t) {
        host::watch_fd(p.r, EPOLLIN, [&](std::uint32_t) {
            ++replaced;
            host::unwatch_fd(p.r);
        });
        calls += static_cast<int>(big.size());  // still usable after the replacement
    });
    EXPECT_EQ(host::run_once(0), 1);
    // Nobody reads the byte, so the pipe is ready again and the replacement gets its turn. It
    // unwatches itself, which leaves the third call nothing to run.
    EXPECT_EQ(host::run_once(0), 1);
    EXPECT_EQ(host::run_once(0), 0);
    EXPECT_EQ(calls, 256);
    EXPECT_EQ(replaced, 1);
}

TEST_F(loop, a_number_closed_and_reused_reaches_only_the_new_registration) {
    pipe_pair old_pipe, new_pipe;
    const int n = old_pipe.r;
    const int old_file = ::dup(old_pipe.r);  // keeps the old file open and in epoll's set
    ASSERT_GE(old_file, 0);
    int old_calls = 0, new_calls = 0;
    host::watch_fd(n, EPOLLIN, [&](std::uint32_t) { ++old_calls; });
    // Closed without unwatching, the number taken by another pipe.
    ASSERT_EQ(::dup2(new_pipe.r, n), n);
    // The number is the same but the file behind it is another. The loop must start watching the
    // new file, and not take this for a mere change of callback.
    host::watch_fd(n, EPOLLIN, [&](std::uint32_t) { ++new_calls; });

    // The duplicate keeps the old file alive in the epoll set under the same number, so its
    // readiness can still surface. Neither callback may run for it.
    old_pipe.put();  // the old file is ready, the new is not
    host::run_once(0);
    EXPECT_EQ(old_calls, 0);
    EXPECT_EQ(new_calls, 0);

    new_pipe.put();
    EXPECT_EQ(host::run_once(0), 1);
    EXPECT_EQ(new_calls, 1);
    EXPECT_EQ(old_calls, 0);
    host::unwatch_fd(n);
    ::close(old_file);
}

TEST_F(loop, due_timers_run_earliest_first_and_ties_in_order_added) {
    const auto t0 = clock_type::now();
    struct timer_case {
        const char* name;
        std::chrono::milliseconds offset;
        bool cancel;
    };
    // Listed out of order on purpose. The cancelled entry is due at the same time as "b", so
    // cancelling must go by id and not by time, and the three "d" entries tie.
    const timer_case table[] = {
        {"c", -10ms, false}, {"a", -30ms, false}, {"gone", -20ms, true},  {"d1", -5ms, false},
        {"d2", -5ms, false}, {"b", -20ms, false}, {"later", 1h, false},   {"d3", -5ms, false},
    };
    std::vector<std::string> order;
    std::vector<host::timer_id> ids;
    for (const auto& c : table) {
        // Every time is counted from the one t0, so the ties are exact; reading the clock afresh
        // for each timer would set them apart.
        ids.push_back(host::add_timer(t0 + c.offset, [&order, name = c.name] { order.push_back(name); }));
        EXPECT_NE(ids.back(), 0u);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (table[i].cancel) host::cancel_timer(ids[i]);
    }
    // Cancelling 0, the id given for an empty callback, or an id that is not in use must do
    // nothing.
    host::cancel_timer(0);
    host::cancel_timer(9999);
    // Eight timers, less the cancelled one and the one an hour away, leave six.
    EXPECT_EQ(host::run_once(0), 6);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d1", "d2", "d3"}));
    EXPECT_EQ(host::run_once(0), 0);  // "later" is not due, and the rest ran once
}

TEST_F(loop, timers_may_cancel_and_add_timers_while_they_run) {
    const auto past = clock_type::now() - 1s;
    std::vector<std::string> order;
    // Captured by reference and filled in only after the first timer is added. That is in time,
    // because no timer runs before run_once.
    host::timer_id victim = 0;
    host::add_timer(past, [&] {
        order.push_back("first");
        host::cancel_timer(victim);
        // Due already, yet left for the next call.
        host::add_timer(past - 1s, [&] { order.push_back("added"); });
    });
    victim = host::add_timer(past + 1ms, [&] { order.push_back("victim"); });
    host::add_timer(past + 2ms, [&] { order.push_back("last"); });
    // The added timer is due before all the others and still waits for the next call, so timers
    // that keep adding overdue ones can't hold a single call forever.
    EXPECT_EQ(host::run_once(0), 2);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(host::run_once(0), 1);
    EXPECT_EQ(order.back(), "added");
    // An empty callback is not registered, and gets the id 0 that no real timer has.
    EXPECT_EQ(host::add_timer(past, {}), 0u);
}

TEST_F(loop, a_descriptor_callback_may_add_a_timer_due_in_the_same_call) {
    pipe_pair p;
    p.put();
    std::vector<std::string> order;
    host::watch_fd(p.r, EPOLLIN, [&](std::uint32_t) {
        order.push_back("fd");
        host::unwatch_fd(p.r);
        host::add_timer(clock_type::now() - 1ms, [&] { order.push_back("timer"); });
    });
    // Descriptor callbacks come before timers within a call, and which timers are due is settled
    // after them, so the one added here still counts.
    EXPECT_EQ(host::run_once(0), 2);
    EXPECT_EQ(order, (std::vector<std::string>{"fd", "timer"}));
}

TEST_F(loop, the_nearest_timer_ends_an_unlimited_wait) {
    watchdog guard(5s);
    bool ran = false;
    // The distant timer is added first, so the length of the wait must come from the earliest
    // timer and not from the first one added.
    host::add_timer(clock_type::now() + 1h, [] {});
    host::add_timer(clock_type::now() + 20ms, [&] { ran = true; });
    while (!ran && !guard.fired()) host::run_once(-1);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(guard.fired());
}

TEST_F(loop, run_once_zero_does_not_wait) {
    watchdog guard(3s);
    pipe_pair quiet;
    host::watch_fd(quiet.r, EPOLLIN, [](std::uint32_t) {});
    host::add_timer(clock_type::now() + 1h, [] {});
    // Had the call waited, the guard's byte would have ended it after three seconds, and the
    // guard's callback would have made the count 1.
    EXPECT_EQ(host::run_once(0), 0);
    EXPECT_FALSE(guard.fired());
}

// Nothing left that needs a wake-up: the wait lasts its whole timeout.
TEST_F(loop, nothing_cuts_short_a_wait_that_nothing_needs_ended) {
    struct quiet_case {
        const char* name;
        void (*setup)(pipe_pair& p);
    };
    // Each setup leaves behind something that could still wake the wait by mistake, such as a
    // timer already used up or a pipe that is ready but not watched.
    const quiet_case table[] = {
        {"nothing registered", [](pipe_pair&) {}},
        {"a cancelled timer",
         [](pipe_pair&) { host::cancel_timer(host::add_timer(clock_type::now() + 5ms, [] {})); }},
        {"a timer that ran",
         [](pipe_pair&) {
             // The timer runs during the setup, so the wait measured below begins with it already
             // spent.
             host::add_timer(clock_type::now() - 1ms, [] {});
             host::run_once(0);
         }},
        {"a disarmed readable pipe",
         [](pipe_pair& p) {
             p.put();
             host::watch_fd(p.r, EPOLLIN, [](std::uint32_t) {});
             host::set_events(p.r, 0);
         }},
        // epoll reports a hang-up even to a descriptor with no events.
        {"a disarmed hung-up pipe",
         [](pipe_pair& p) {
             host::watch_fd(p.r, EPOLLIN, [](std::uint32_t) {});
             host::set_events(p.r, 0);
             p.close_write();
         }},
        {"an unwatched readable pipe",
         [](pipe_pair& p) {
             p.put();
             host::watch_fd(p.r, EPOLLIN, [](std::uint32_t) {});
             host::unwatch_fd(p.r);
         }},
        {"work posted and done",
         [](pipe_pair&) {
             host::post([] {});
             host::run_once(0);
         }},
    };
    // Longer than the 5ms of the cancelled timer, which would cut the wait short if it still
    // counted.
    constexpr auto wait = 60ms;
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        host::reset_loop();
        pipe_pair p;
        c.setup(p);
        const auto start = clock_type::now();
        // Both checks are needed: a wake-up that runs no callback would still give 0 here, and
        // only the elapsed time would show it.
        EXPECT_EQ(host::run_once(static_cast<int>(wait.count())), 0);
        EXPECT_GE(clock_type::now() - start, wait);
    }
}

TEST_F(loop, post_from_another_thread_wakes_an_unlimited_wait) {
    watchdog guard(5s);
    // Atomic, and set after ran_on, so that if the work ran on the helper thread by mistake,
    // ran_on could still be read properly and compared.
    std::atomic<bool> ran{false};
    std::thread::id ran_on;
    std::thread helper([&] {
        // Gives the test's thread time to enter its wait, so that the post has to wake it and is
        // not just found in the queue beforehand.
        std::this_thread::sleep_for(20ms);
        host::post([&] {
            ran_on = std::this_thread::get_id();
            ran = true;
        });
    });
    while (!ran && !guard.fired()) host::run_once(-1);
    helper.join();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(guard.fired());
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(loop, posted_work_runs_in_order_at_the_next_wait) {
    std::vector<int> order;
    std::thread helper([&] {
        // Posting only queues the work. The vector is touched by the thread that calls run_once
        // and by no other, so it needs no lock.
        for (int i = 0; i < 100; ++i) host::post([&order, i] { order.push_back(i); });
    });
    helper.join();
    EXPECT_TRUE(order.empty());
    // One call empties the whole queue, and each piece of work adds one to the count.
    EXPECT_EQ(host::run_once(0), 100);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(host::run_once(0), 0);
}

// The platform ends the program by throwing out of whatever callback runs.
TEST_F(loop, a_callback_that_throws_leaves_the_rest_for_the_next_call) {
    // The throwing callbacks are used up, not tried again. The first call runs p1 and then throws;
    // the second runs p3 and throws from the first timer; the third runs t2.
    std::vector<std::string> order;
    host::post([&] { order.push_back("p1"); });
    host::post([&] { throw std::runtime_error("exit"); });
    host::post([&] { order.push_back("p3"); });
    const auto past = clock_type::now() - 1s;
    host::add_timer(past, [&] { throw std::runtime_error("exit"); });
    host::add_timer(past + 1ms, [&] { order.push_back("t2"); });
    // Posted work comes before timers, so this exception leaves p3 and both timers still waiting.
    EXPECT_THROW(host::run_once(0), std::runtime_error);
    EXPECT_EQ(order, (std::vector<std::string>{"p1"}));
    EXPECT_THROW(host::run_once(0), std::runtime_error);  // the timer's turn
    EXPECT_EQ(order, (std::vector<std::string>{"p1", "p3"}));
    EXPECT_EQ(host::run_once(0), 1);
    EXPECT_EQ(order, (std::vector<std::string>{"p1", "p3", "t2"}));
}

TEST_F(loop, activity_counts_every_note) {
    // Compared with an earlier reading, because other code in the process may have moved the count
    // already.
    const std::uint64_t before = host::activity();
    host::note_activity();
    host::note_activity();
    EXPECT_EQ(host::activity(), before + 2);
}

}  // namespace
