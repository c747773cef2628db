// The rooms of the platform lean only on the rooms below them. The rules are
// cmake/rooms.txt, the same file the build makes each target's include path
// from; here every #include of the tree is read and checked against them, so
// that what the include path cannot stop (a "../" path, a folder nobody gave
// a rule) fails here rather than in a reader's head.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct rule {
    // Folders whose headers may be included, whole.
    std::set<std::string> folders;
    // Single headers of further folders.
    std::set<std::string> headers;
};

// Keyed by folder, or by a file for a program's entry.
using rules = std::map<std::string, rule>;

rules read_rules(const fs::path& file) {
    rules r;
    std::ifstream in(file);
    std::string text;
    while (std::getline(in, text)) {
        if (text.empty() || text[0] == '#' || text[0] == ' ' || text[0] == '\t') continue;
        std::istringstream words(text);
        std::string key, word;
        words >> key;
        rule& each = r[key];
        while (words >> word) (word.ends_with(".h") ? each.headers : each.folders).insert(word);
    }
    return r;
}

bool is_source(const fs::path& p) {
    const auto ext = p.extension();
    return ext == ".h" || ext == ".cpp" || ext == ".c";
}

bool skipped(const std::string& relative) {
    return relative.rfind("build", 0) == 0 || relative.rfind(".git", 0) == 0 || relative.rfind(".cache", 0) == 0;
}

// The rule folder a path of the tree lies in: the longest one that holds it.
std::string owner(const rules& r, const std::string& path) {
    std::string best;
    for (const auto& [key, _] : r) {
        if (key.size() > best.size() && path.rfind(key + "/", 0) == 0) best = key;
    }
    return best;
}

struct checker {
    rules r;
    std::set<std::string> top_folders;  // ours, so that a library's <x/y.h> is told apart

    // Why file may not include target, or "" when it may.
    std::string refusal(const std::string& file, const std::string& target) const {
        if (target.find("../") != std::string::npos || target.rfind("..", 0) == 0)
            return "reaches out of its folder with ..";
        const auto slash = target.find('/');
        if (slash == std::string::npos) return "";  // its own folder's header, or the system's
        const std::string top = target.substr(0, slash);
        if (top_folders.count(top) == 0) return "";  // a library's header, as <gtest/gtest.h>
        const auto entry = r.find(file);
        const std::string key = entry != r.end() ? file : fs::path(file).parent_path().string();
        const auto own = r.find(key);
        if (own == r.end()) return "lies in a folder without a rule";
        const std::string folder = owner(r, target);
        if (own->second.headers.count(target) != 0) return "";
        if (!folder.empty() && own->second.folders.count(folder) != 0) return "";
        return "goes against the rooms";
    }
};

struct finding {
    std::vector<std::string> wrong;
    std::size_t includes = 0;
};

finding check_tree(const fs::path& root, const checker& c) {
    static const std::regex quoted(R"re(^\s*#\s*include\s*"([^"]+)")re");
    static const std::regex angled(R"re(^\s*#\s*include\s*<([^>]+)>)re");
    finding f;
    std::set<std::string> folders_without_rule;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        if (skipped(relative)) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || !is_source(it->path())) continue;
        const std::string folder = fs::path(relative).parent_path().string();
        if (c.r.count(folder) == 0 && c.r.count(relative) == 0) folders_without_rule.insert(folder);
        std::ifstream in(it->path());
        std::string text;
        std::smatch m;
        while (std::getline(in, text)) {
            if (!std::regex_search(text, m, quoted) && !std::regex_search(text, m, angled)) continue;
            ++f.includes;
            const std::string why = c.refusal(relative, m[1]);
            if (!why.empty() && why != "lies in a folder without a rule")
                f.wrong.push_back(relative + " includes " + std::string(m[1]) + ": " + why);
        }
    }
    for (const auto& folder : folders_without_rule)
        f.wrong.push_back((folder.empty() ? std::string(".") : folder) + "/ holds sources but has no rule in cmake/rooms.txt");
    return f;
}

checker checker_for(const fs::path& root) {
    // The tree's folders of sources are the rules' own; a folder of the tree
    // without sources (systemd/ of the units) does not hide a library's
    // <systemd/sd-daemon.h>.
    checker c{read_rules(root / "cmake/rooms.txt"), {}};
    for (const auto& [key, _] : c.r) c.top_folders.insert(key.substr(0, key.find('/')));
    return c;
}

std::string listed(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += "\n  " + l;
    return text;
}

TEST(layering, every_include_goes_down_the_rooms) {
    const checker c = checker_for(VEXMON_SOURCE_DIR);
    ASSERT_GT(c.r.size(), 20u) << "cmake/rooms.txt was not read";
    const finding f = check_tree(VEXMON_SOURCE_DIR, c);
    ASSERT_GT(f.includes, 200u) << "the tree was not read";
    EXPECT_TRUE(f.wrong.empty()) << listed(f.wrong);
}

TEST(layering, every_rule_names_what_exists) {
    const checker c = checker_for(VEXMON_SOURCE_DIR);
    for (const auto& [key, each] : c.r) {
        EXPECT_TRUE(fs::exists(fs::path(VEXMON_SOURCE_DIR) / key)) << key;
        for (const auto& name : each.folders) EXPECT_TRUE(fs::is_directory(fs::path(VEXMON_SOURCE_DIR) / name)) << key << ": " << name;
        for (const auto& name : each.headers) EXPECT_TRUE(fs::is_regular_file(fs::path(VEXMON_SOURCE_DIR) / name)) << key << ": " << name;
    }
}

TEST(layering, curses_stays_in_the_terminal_and_away_from_the_pcs_operations) {
    static const std::regex any(R"re(^\s*#\s*include\s*[<"]([^>"]+)[>"])re");
    for (auto it = fs::recursive_directory_iterator(VEXMON_SOURCE_DIR); it != fs::recursive_directory_iterator(); ++it) {
        const std::string file = fs::relative(it->path(), VEXMON_SOURCE_DIR).string();
        if (skipped(file)) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || !is_source(it->path())) continue;
        std::set<std::string> targets;
        std::ifstream in(it->path());
        std::string text;
        std::smatch m;
        while (std::getline(in, text))
            if (std::regex_search(text, m, any)) targets.insert(m[1]);
        const bool curses = targets.count("curses.h") != 0 || targets.count("ncurses.h") != 0 || targets.count("term.h") != 0;
        if (!curses) continue;
        EXPECT_EQ(file.rfind("term/", 0), 0u) << file << " includes curses outside term/";
        EXPECT_EQ(targets.count("pc/dos.h"), 0u) << file << " sees curses' macros and the PC's operations at once";
    }
}

// The checker itself, on the real rules: a room reaching upward, one using
// another room's implementation instead of its interface, and a path that
// climbs out with "../" are all caught.
TEST(layering, the_rules_catch_an_upward_include) {
    const checker c = checker_for(VEXMON_SOURCE_DIR);
    struct probe {
        const char* file;
        const char* target;
        bool ok;
    };
    const probe probes[] = {
        {"pc/conio.cpp", "platform/display.h", false},
        {"pc/bus.cpp", "../platform/display.h", false},
        {"pc/bus.cpp", "../pc/bus.h", false},
        {"pc/machine.cpp", "line/host_serial.h", false},
        {"pc/machine.h", "line/host_line.h", true},
        {"term/presenter.cpp", "line/link_status.h", false},
        {"term/screen.h", "pc/frame.h", true},
        {"host/signals.cpp", "term/presenter.h", false},
        {"line/recorder.cpp", "host/reasons.h", true},
        {"line/recorder.cpp", "mqtt/mqtt_client.h", true},
        {"mqtt/mqtt_client.cpp", "line/host_line.h", false},
        {"status/model.cpp", "pc/frame.h", false},
        {"vexmon/main.cpp", "pc/machine.h", false},
        {"vexmon/main.cpp", "pc/dos.h", true},
        {"vexmon/start.cpp", "platform/boot.h", true},
        {"vexbridge/run.cpp", "platform/boot.h", false},
        {"tests/line/x_test.cpp", "pc/dos.h", false},
        {"tests/line/x_test.cpp", "tests/support/fake_serial.h", true},
        {"tests/line/x_test.cpp", "tests/e2e/vexmon_session.h", false},
        {"tests/novel/x_test.cpp", "host/loop.h", false},
        {"pc/bus.cpp", "gtest/gtest.h", true},
    };
    for (const auto& p : probes) EXPECT_EQ(c.refusal(p.file, p.target).empty(), p.ok) << p.file << " -> " << p.target;
}

// The whole check on a small tree with faults planted: each is reported, and
// the clean tree beside them is not.
TEST(layering, planted_faults_in_a_tree_are_each_reported) {
    const fs::path root = fs::temp_directory_path() / ("layering_probe_" + std::to_string(::getpid()));
    fs::remove_all(root);
    const auto write = [&](const std::string& relative, const std::string& text) {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << text;
    };
    write("cmake/rooms.txt", "# rules\nhost host\npc host pc\nplatform host pc platform\n");
    write("host/loop.h", "#pragma once\n#include <vector>\n");
    write("pc/bus.h", "#pragma once\n#include \"host/loop.h\"\n");
    write("platform/display.h", "#pragma once\n#include \"pc/bus.h\"\n");
    const checker clean_checker = checker_for(root);
    EXPECT_TRUE(check_tree(root, clean_checker).wrong.empty()) << listed(check_tree(root, clean_checker).wrong);

    write("pc/bus.cpp", "#include \"pc/bus.h\"\n#include \"../platform/display.h\"\n");
    write("host/signals.cpp", "#include \"pc/bus.h\"\n");
    write("tests/novel/x_test.cpp", "#include \"host/loop.h\"\n");
    const checker c = checker_for(root);
    const auto wrong = check_tree(root, c).wrong;
    const auto reported = [&](const std::string& part) {
        for (const auto& w : wrong)
            if (w.find(part) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(reported("pc/bus.cpp includes ../platform/display.h")) << listed(wrong);
    EXPECT_TRUE(reported("host/signals.cpp includes pc/bus.h")) << listed(wrong);
    EXPECT_TRUE(reported("tests/novel/ holds sources but has no rule")) << listed(wrong);
    EXPECT_EQ(wrong.size(), 3u) << listed(wrong);
    fs::remove_all(root);
}

}  // namespace
