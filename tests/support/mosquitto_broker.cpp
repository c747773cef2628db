/*
 * Runs a real mosquitto process for a test and controls its life with signals. Construction makes
 * the directory, picks the ports, then writes certificates, passwords and configuration before
 * start() launches the broker on them. pid_ is the shared state: above zero there is a child still
 * to be reaped, and start(), stop(), kill(), freeze() and thaw() look at it first. The
 * configuration is written once, so a restart uses the same ports and files.
 */
#include "tests/support/mosquitto_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/free_port.h"

namespace mqtt::test {

namespace {

using namespace std::chrono_literals;

// A plain TCP connect tells whether a listener is up; it is closed at once, with no MQTT or TLS
// exchange.
bool accepts(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    // execv wants a null-terminated array of char pointers. They point into argv's strings, and
    // the array is built before the fork so the child only has to make system calls.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Append mode lets one log gather several runs, as tools.log does for the password and
        // openssl commands.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        // A tool reading standard input gets end of file instead of waiting. If execv then fails,
        // the child exits with 127, which run_program reports as false.
        if (null >= 0) ::dup2(null, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    return pid;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace

bool run_program(const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = spawn(argv, log);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal fails the first test, so it counts as a failure too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

mosquitto_broker::mosquitto_broker(broker_config config, bool start_now) : config_(std::move(config)) {
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "vexmon-broker-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    port_ = e2e::free_port();
    if (config_.tls) {
        // free_port releases each port before returning, so a second call may give the same
        // number; draw again until the two listeners differ.
        do tls_port_ = e2e::free_port();
        while (tls_port_ == port_);
        make_certificates();
    }
    if (!config_.users.empty()) {
        bool first = true;
        for (const auto& [name, password] : config_.users) {
            std::vector<std::string> argv{"/usr/bin/mosquitto_passwd", "-b"};
            // -c creates the file and would overwrite an existing one, so with two users only the
            // first call passes it and the second adds to the file.
            if (first) argv.push_back("-c");
            argv.insert(argv.end(), {dir_ + "/passwords", name, password});
            if (!run_program(argv, dir_ + "/tools.log")) throw std::runtime_error("mosquitto_passwd failed");
            first = false;
        }
    }
    write_config();
    if (start_now) start();
}

mosquitto_broker::~mosquitto_broker() {
    // Killed and reaped first, so that the broker writes nothing more into the directory being
    // removed.
    kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void mosquitto_broker::make_certificates() {
    const std::string d = dir_ + "/";
    const std::string log = d + "tools.log";
    const std::vector<std::string> ec_key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
        // The key options go after the program and its subcommand: openssl req -x509 becomes
        // openssl req -newkey ... -nodes -x509, followed by the tail. head needs at least two
        // entries.
        head.insert(head.begin() + 2, ec_key.begin(), ec_key.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    write_file(d + "server.ext",
               "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
               "basicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n");
    // Order matters: the CA pair and the server's request must exist before the x509 step signs
    // one with the other, and && stops at the first failure.
    const bool ok =
        run_program(with({"/usr/bin/openssl", "req", "-x509"},
                         {"-keyout", d + "ca.key", "-out", d + "ca.crt", "-days", "2", "-subj", "/CN=vexmon test CA"}),
                    log) &&
        run_program(with({"/usr/bin/openssl", "req"},
                         {"-keyout", d + "server.key", "-out", d + "server.csr", "-subj", "/CN=localhost"}),
                    log) &&
        run_program({"/usr/bin/openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.crt", "-CAkey",
                     d + "ca.key", "-CAcreateserial", "-out", d + "server.crt", "-days", "2", "-extfile",
                     d + "server.ext"},
                    log);
    if (!ok) throw std::runtime_error("openssl failed, see " + log);
}

void mosquitto_broker::write_config() {
    std::ostringstream c;
    // Run as root, the broker would change to a user that cannot read this
    // directory; as anyone else the line does nothing.
    if (const passwd* pw = ::getpwuid(::geteuid())) c << "user " << pw->pw_name << "\n";
    c << "persistence false\n"
      << "log_dest file " << dir_ << "/mosquitto.log\n"
      << "log_type all\n"
      << "allow_anonymous " << (config_.anonymous ? "true" : "false") << "\n";
    if (!config_.users.empty()) c << "password_file " << dir_ << "/passwords\n";
    if (!config_.acl_file.empty()) c << "acl_file " << config_.acl_file << "\n";
    c << "listener " << port_ << " 127.0.0.1\n";
    if (config_.tls) {
        c << "listener " << tls_port_ << " 127.0.0.1\n"
          << "cafile " << ca_file() << "\n"
          << "certfile " << dir_ << "/server.crt\n"
          << "keyfile " << dir_ << "/server.key\n";
    }
    write_file(dir_ + "/mosquitto.conf", c.str());
}

void mosquitto_broker::start() {
    if (pid_ > 0) return;
    pid_ = spawn({"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"}, dir_ + "/stderr.log");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        // Looking for an exit first reports a broker that dies at start without waiting out the
        // ten seconds. waitpid has reaped it by then, so pid_ is cleared before the throw lest a
        // later kill() signal a reused pid.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("mosquitto exited at start:\n" + log());
        }
        if (accepts(port_) && (!config_.tls || accepts(tls_port_))) return;
        std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("mosquitto does not accept connections:\n" + log());
}

void mosquitto_broker::stop() {
    // A frozen broker would not act on SIGTERM until continued, hence SIGCONT first. After five
    // seconds without an exit, SIGKILL ends it.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
}

void mosquitto_broker::kill() {
    // SIGKILL ends a frozen broker too. The leading colons reach the system call, which the member
    // of the same name hides.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void mosquitto_broker::freeze() {
    // pid_ is unchanged, so running() stays true while frozen.
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void mosquitto_broker::thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void mosquitto_broker::restart() {
    // stop() clears pid_ once the old process is gone; otherwise start() would return at once,
    // taking the broker as already running.
    stop();
    start();
}

std::string mosquitto_broker::log() const {
    std::ostringstream out;
    for (const char* name : {"/mosquitto.log", "/stderr.log"}) {
        std::ifstream f(dir_ + name);
        out << f.rdbuf();
    }
    return out.str();
}

}  // namespace mqtt::test
