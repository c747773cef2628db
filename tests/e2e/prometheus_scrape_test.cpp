// A real Prometheus server scraping vexbridge every second on loopback: what
// the controller lit reaches Prometheus' query API, and the scrape passes
// promtool's lint.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e_program.h"
#include "tests/support/free_port.h"

#ifndef VEXBRIDGE_BIN
#error "VEXBRIDGE_BIN: the built vexbridge"
#endif

namespace {

using namespace std::chrono_literals;

// A program in the background, its output in a file, killed at the end.
class background {
public:
    // argv is taken by value, so the child has its own strings to point into. A program that can't
    // be started shows only as exit status 127, as the constructor returns without waiting for the
    // exec.
    background(std::vector<std::string> argv, const std::string& log) {
        pid_ = ::fork();
        if (pid_ == 0) {
            // The log is emptied on each start, and stdout and stderr share this one descriptor,
            // so their output lands in the order written.
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            // execvp finds the end of the arguments by this null pointer.
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    // Waits without a limit after SIGTERM, so the program is gone and reaped before the next
    // object is destroyed.
    ~background() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// Returns the body, or an empty string when curl gets no answer. The single quotes keep the shell
// off the ? and & in a URL; the URL itself must hold no single quote.
std::string http_get(const std::string& url) {
    std::string out;
    if (FILE* p = ::popen(("curl -s --max-time 5 '" + url + "'").c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(prometheus, a_lamp_the_controller_lit_is_1_in_prometheus_and_the_scrape_lints_clean) {
    const std::string dir = e2e::make_temp_dir();
    e2e::serial_line controller;
    const std::uint16_t metrics = e2e::free_port();
    background bridge({VEXBRIDGE_BIN, "--site", "hilltop", "--metrics", "127.0.0.1:" + std::to_string(metrics),
                       controller.path()},
                      dir + "/bridge.log");

    const std::uint16_t web = e2e::free_port();
    // The temporary stream closes at the end of this statement, so the configuration is complete
    // on disk before Prometheus starts.
    std::ofstream(dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n"
                                              "scrape_configs:\n  - job_name: vexbridge\n"
                                              "    static_configs:\n      - targets: ['127.0.0.1:"
                                           << metrics << "']\n";
    background server({"prometheus", "--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
                       "--web.listen-address=127.0.0.1:" + std::to_string(web)},
                      dir + "/prometheus.log");

    // Percent-encoded form of vexmon_lamp_on{lamp="COR Main"}.
    const std::string query = "http://127.0.0.1:" + std::to_string(web) +
                              "/api/v1/query?query=vexmon_lamp_on%7Blamp%3D%22COR%20Main%22%7D";
    std::string value;
    std::string last;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        // Sent anew each turn, so a frame written before the bridge reads the line does no harm.
        controller.write("[00020000000000]");  // COR Main lit, the rest dark
        last = http_get(query);
        // With exceptions off, an empty or partial answer gives a discarded value instead of
        // throwing, and the loop tries again.
        const auto j = nlohmann::json::parse(last, nullptr, false);
        // The order matters: value() throws on anything but an object, so the discarded case must
        // be ruled out first. The result stays empty until a scrape has stored the series.
        if (!j.is_discarded() && j.value("status", "") == "success" && !j["data"]["result"].empty()) {
            const auto& r = j["data"]["result"][0];
            EXPECT_EQ(r["metric"].value("site", ""), "hilltop");
            EXPECT_EQ(r["metric"].value("job", ""), "vexbridge");
            // A sample is a pair of timestamp and value, the value as a string, hence the
            // comparison with "1" and not a number.
            value = r["value"][1].get<std::string>();
            if (value == "1") break;
        }
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(value, "1") << last << "\nbridge:\n" << slurp(dir + "/bridge.log") << "\nprometheus:\n"
                          << slurp(dir + "/prometheus.log").substr(0, 4000);

    // Asks the bridge directly, so the checks below see its own text and not what Prometheus
    // stored.
    const std::string text = http_get("http://127.0.0.1:" + std::to_string(metrics) + "/metrics");
    std::ofstream(dir + "/scrape.txt") << text;
    ASSERT_NE(text.find("vexmon_line_up{site=\"hilltop\"} 1"), std::string::npos) << text;
    EXPECT_NE(text.find("vexmon_status_frames_total{site=\"hilltop\"} "), std::string::npos) << text;
    // No broker asked for, and a pseudo-terminal counts no line errors: no series.
    EXPECT_EQ(text.find("vexmon_mqtt_connected"), std::string::npos) << text;
    EXPECT_EQ(text.find("vexmon_line_errors_total"), std::string::npos) << text;
    // The status is promtool's, as the last command the shell runs; its output goes to lint.txt to
    // explain a failure.
    const int lint = std::system(("promtool check metrics < " + dir + "/scrape.txt > " + dir + "/lint.txt 2>&1").c_str());
    EXPECT_EQ(lint, 0) << slurp(dir + "/lint.txt");
    std::filesystem::remove_all(dir);
}

}  // namespace
