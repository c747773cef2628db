// vexsim on a pseudo-terminal of its own, its path read from its first line
// of output; killed at the end if it is still running. For test programs
// built with VEXSIM_BIN.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class simulator {
public:
    // wait_ms bounds the wait for the path: a sanitizer build under a
    // parallel test run starts slowly.
    explicit simulator(std::vector<std::string> args, int wait_ms = 30000) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            // Not left behind by a test that dies, holding its pseudo-terminal.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            args.insert(args.begin(), VEXSIM_BIN);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        char c;
        pollfd p{out_, POLLIN, 0};
        while (::poll(&p, 1, wait_ms) == 1 && ::read(out_, &c, 1) == 1 && c != '\n') path_ += c;
    }
    ~simulator() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    simulator(const simulator&) = delete;
    simulator& operator=(const simulator&) = delete;

    const std::string& path() const { return path_; }
    pid_t pid() const { return pid_; }
    // The exit status once it has ended (WEXITSTATUS, or 1000 + the signal
    // that ended it), looked at without waiting.
    std::optional<int> ended() {
        int st = 0;
        if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 1000 + WTERMSIG(st) : -1;
        return status_;
    }
    // ended(), waiting up to timeout_ms for it.
    std::optional<int> wait_end(int timeout_ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!ended() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ended();
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string path_;
    std::optional<int> status_;
};

}  // namespace e2e
