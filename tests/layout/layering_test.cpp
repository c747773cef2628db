// The rooms of the platform lean only on the rooms below them. Every
// #include of the tree is read and checked against the direction, so that a
// shortcut upward fails here rather than in a reader's head.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct rule {
    // Folders whose headers may be included, whole.
    std::set<std::string> folders;
    // Single headers of further folders: a room that uses only another's
    // interface names just that.
    std::set<std::string> headers;
};

const std::map<std::string, rule>& rules() {
    static const std::map<std::string, rule> r = {
        {"host", {{"host"}, {}}},
        // A site's line through a broker rides on the MQTT client.
        {"line", {{"host", "mqtt", "line"}, {}}},
        {"pc", {{"host", "pc"}, {"line/serial_backend.h", "line/link_status.h"}}},
        {"term", {{"host", "term"}, {"pc/frame.h", "pc/key.h"}}},
        {"platform", {{"host", "line", "pc", "term", "platform", "status"}, {}}},
        // Beside the PC: the controller's state, fed by a line.
        {"status", {{"host", "line", "status"}, {}}},
        // The program as it ran on the PC sees only the PC's operations.
        {"vexmon", {{"vexmon", "my_funcs", "serial"}, {"pc/dos.h"}}},
        {"my_funcs", {{"my_funcs"}, {"pc/dos.h"}}},
        {"serial", {{"serial"}, {"pc/dos.h"}}},
        {"tools/vexsim", {{"host", "line"}, {}}},
        {"vexbridge", {{"host", "mqtt", "line", "status", "vexbridge"}, {}}},
        {"mqtt", {{"host", "mqtt"}, {}}},
        {"tests/host", {{"host", "tests/support"}, {}}},
        {"tests/line", {{"host", "mqtt", "line", "tests/support"}, {}}},
        {"tests/pc", {{"host", "line", "pc", "serial", "tests/support"}, {}}},
        {"tests/term", {{"host", "pc", "term", "tests/support"}, {}}},
    };
    return r;
}

// A program's entry is where the rooms meet.
const std::set<std::string> entry_points = {"vexmon/start.cpp"};

struct include {
    std::string file;  // relative to the source tree
    std::string target;
};

std::string folder_of(const std::string& relative) {
    for (const auto& [folder, r] : rules()) {
        if (relative.rfind(folder + "/", 0) == 0 && relative.find('/', folder.size() + 1) == std::string::npos)
            return folder;
    }
    return "";
}

std::vector<include> includes_of_tree(const fs::path& root) {
    static const std::regex quoted(R"re(^\s*#\s*include\s*"([^"]+)")re");
    static const std::regex angled(R"re(^\s*#\s*include\s*<([^>]+)>)re");
    std::vector<include> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        if (relative.rfind("build", 0) == 0 || relative.rfind(".git", 0) == 0) continue;
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
        std::ifstream in(entry.path());
        std::string text;
        std::smatch m;
        while (std::getline(in, text)) {
            if (std::regex_search(text, m, quoted) || std::regex_search(text, m, angled))
                found.push_back({relative, m[1]});
        }
    }
    return found;
}

std::string top_folder(const std::string& target) {
    const auto slash = target.find('/');
    if (slash == std::string::npos) return "";
    if (target.rfind("tests/support/", 0) == 0) return "tests/support";
    return target.substr(0, slash);
}

// Whether file (in folder) may include target under the rules.
bool allowed(const std::string& folder, const std::string& file, const std::string& target) {
    const std::string top = top_folder(target);
    if (top.empty()) return true;  // the same folder's own header, or a system one
    static const std::set<std::string> ours = {"host", "line", "pc", "term", "platform", "vexmon", "my_funcs",
                                               "serial", "status", "mqtt", "vexbridge", "tests", "tests/support", "tools"};
    if (ours.count(top) == 0) return true;  // a library's header, as <vterm.h> or <gtest/gtest.h>
    if (entry_points.count(file) != 0) return true;
    const rule& r = rules().at(folder);
    return r.folders.count(top) != 0 || r.headers.count(target) != 0;
}

TEST(layering, every_include_goes_down_the_rooms) {
    const auto all = includes_of_tree(VEXMON_SOURCE_DIR);
    ASSERT_GT(all.size(), 200u) << "the tree was not read";
    std::vector<std::string> wrong;
    for (const auto& inc : all) {
        const std::string folder = folder_of(inc.file);
        if (folder.empty()) continue;
        if (!allowed(folder, inc.file, inc.target)) wrong.push_back(inc.file + " includes " + inc.target);
    }
    EXPECT_TRUE(wrong.empty()) << [&] {
        std::string list;
        for (const auto& w : wrong) list += "\n  " + w;
        return list;
    }();
}

TEST(layering, curses_stays_in_the_terminal_and_away_from_the_pcs_operations) {
    std::map<std::string, std::set<std::string>> by_file;
    for (const auto& inc : includes_of_tree(VEXMON_SOURCE_DIR)) by_file[inc.file].insert(inc.target);
    for (const auto& [file, targets] : by_file) {
        const bool curses = targets.count("curses.h") != 0 || targets.count("ncurses.h") != 0 ||
                            targets.count("term.h") != 0;
        if (!curses) continue;
        EXPECT_EQ(file.rfind("term/", 0), 0u) << file << " includes curses outside term/";
        EXPECT_EQ(targets.count("pc/dos.h"), 0u) << file << " sees curses' macros and the PC's operations at once";
    }
}

// The checker itself: a room reaching upward, and one using another room's
// implementation instead of its interface, are both caught.
TEST(layering, the_rules_catch_an_upward_include) {
    struct probe {
        const char* folder;
        const char* file;
        const char* target;
        bool ok;
    };
    const probe probes[] = {
        {"pc", "pc/conio.cpp", "platform/display.h", false},
        {"pc", "pc/machine.cpp", "line/host_serial.h", false},
        {"pc", "pc/machine.h", "line/serial_backend.h", true},
        {"term", "term/presenter.cpp", "line/link_status.h", false},
        {"term", "term/screen.h", "pc/frame.h", true},
        {"host", "host/signals.cpp", "term/presenter.h", false},
        {"line", "line/recorder.cpp", "host/reasons.h", true},
        {"vexmon", "vexmon/main.cpp", "pc/machine.h", false},
        {"vexmon", "vexmon/start.cpp", "platform/boot.h", true},
        {"tests/line", "tests/line/x_test.cpp", "pc/dos.h", false},
    };
    for (const auto& p : probes) EXPECT_EQ(allowed(p.folder, p.file, p.target), p.ok) << p.file << " -> " << p.target;
}

}  // namespace
