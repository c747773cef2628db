// The program's signal handling: what each signal is set to do, and that a
// suspension stops the process once and comes back.
// Anything that could stop the process runs in a child.
#include "host/signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "host/loop.h"
#include "pc/dos.h"
#include "pc/signals.h"
#include "pc/test_seams.h"

namespace {

enum class wanted { handler, handler_with_info, ignored };

struct disposition_case {
    int signal;
    wanted what;
};

TEST(signals, each_signal_gets_its_disposition) {
    pc::test::reset();
    for (int sig : {SIGTSTP, SIGQUIT}) signal(sig, SIG_DFL);
    host::install_signal_handlers(nullptr);
    const disposition_case table[] = {
        {SIGINT, wanted::handler},  {SIGTERM, wanted::handler},           {SIGHUP, wanted::handler},
        {SIGTSTP, wanted::handler}, {SIGCONT, wanted::handler},           {SIGWINCH, wanted::handler},
        {SIGPIPE, wanted::ignored}, {SIGSEGV, wanted::handler_with_info}, {SIGBUS, wanted::handler_with_info},
        {SIGFPE, wanted::handler_with_info}, {SIGILL, wanted::handler_with_info},
        {SIGABRT, wanted::handler_with_info}, {SIGQUIT, wanted::handler_with_info},
    };
    for (const auto& c : table) {
        struct sigaction now {};
        ASSERT_EQ(sigaction(c.signal, nullptr, &now), 0);
        const bool info = (now.sa_flags & SA_SIGINFO) != 0;
        switch (c.what) {
            case wanted::handler:
                EXPECT_FALSE(info) << strsignal(c.signal);
                EXPECT_NE(now.sa_handler, SIG_DFL) << strsignal(c.signal);
                EXPECT_NE(now.sa_handler, SIG_IGN) << strsignal(c.signal);
                break;
            case wanted::handler_with_info:
                EXPECT_TRUE(info) << strsignal(c.signal);
                EXPECT_NE(now.sa_sigaction, nullptr) << strsignal(c.signal);
                break;
            case wanted::ignored:
                EXPECT_FALSE(info) << strsignal(c.signal);
                EXPECT_EQ(now.sa_handler, SIG_IGN) << strsignal(c.signal);
                break;
        }
    }
}

TEST(signals, what_was_ignored_at_start_stays_ignored) {
    // A shell without job control ignores SIGTSTP for its jobs: a
    // suspension would stop the program for good.
    pc::test::reset();
    for (int sig : {SIGTSTP, SIGQUIT}) signal(sig, SIG_IGN);
    host::install_signal_handlers(nullptr);
    for (int sig : {SIGTSTP, SIGQUIT}) {
        struct sigaction now {};
        ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
        EXPECT_EQ(now.sa_flags & SA_SIGINFO, 0) << strsignal(sig);
        EXPECT_EQ(now.sa_handler, SIG_IGN) << strsignal(sig);
    }
    for (int sig : {SIGTSTP, SIGQUIT}) signal(sig, SIG_DFL);
}

int resizes_seen = 0;

TEST(signals, a_window_change_ends_the_wait_and_runs_its_hook_there_not_in_the_handler) {
    pc::test::reset();
    resizes_seen = 0;
    host::install_signal_handlers([] { ++resizes_seen; });
    raise(SIGWINCH);  // handled before raise returns
    EXPECT_EQ(resizes_seen, 0);
    EXPECT_GE(host::run_once(2000), 1);
    EXPECT_EQ(resizes_seen, 1);
    // Two before the loop looks are one redraw.
    raise(SIGWINCH);
    raise(SIGWINCH);
    host::run_once(2000);
    EXPECT_EQ(resizes_seen, 2);
    EXPECT_EQ(host::run_once(0), 0);
    host::install_signal_handlers(nullptr);
}

// How a child ended or stopped, with a hang detector.
struct child_report {
    bool stopped = false;  // stopped by stop_signal (then continued)
    int stop_signal = 0;
    int stops = 0;
    bool exited = false;
    int status = -1;
};

child_report run_child(const std::function<void()>& body) {
    child_report r;
    const pid_t child = fork();
    if (child < 0) return r;
    if (child == 0) {
        pc::test::reset();
        signal(SIGTSTP, SIG_DFL);
        host::install_signal_handlers(nullptr);
        body();
        _exit(0);
    }
    for (int i = 0; i < 400; ++i) {  // a hang detector, not a time limit
        int st = 0;
        const pid_t done = waitpid(child, &st, WUNTRACED | WNOHANG);
        if (done == child && WIFSTOPPED(st)) {
            r.stopped = true;
            r.stop_signal = WSTOPSIG(st);
            ++r.stops;
            kill(child, SIGCONT);
            continue;
        }
        if (done == child) {
            r.exited = WIFEXITED(st);
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return r;
}

TEST(signals, sigtstp_stops_the_process_once_and_it_carries_on_after_sigcont) {
    const child_report r = run_child([] {
        raise(SIGTSTP);
        pc::act_on_signals();  // stops here until continued
        pc::act_on_signals();  // nothing left to act on
    });
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.stop_signal, SIGSTOP);
    EXPECT_EQ(r.stops, 1);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
}

TEST(signals, a_session_leader_is_stopped_all_the_same) {
    // An orphaned process group, where SIGTSTP's own action would be
    // discarded: the display run straight in a terminal of its own.
    const child_report r = run_child([] {
        if (setsid() < 0) _exit(4);
        raise(SIGTSTP);
        pc::act_on_signals();
    });
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.stops, 1);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
}

TEST(signals, an_ending_signal_wins_over_a_suspension_that_came_with_it) {
    const child_report r = run_child([] {
        raise(SIGTSTP);
        raise(SIGTERM);
        try {
            pc::act_on_signals();
            _exit(5);
        } catch (const pc::exit_request& request) {
            if (request.status != 128 + SIGTERM) _exit(6);
        }
        pc::act_on_signals();  // the suspension went with the ending
    });
    EXPECT_FALSE(r.stopped);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
}

}  // namespace
