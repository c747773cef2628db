// The rules of a file the program only appends to.
#include "host/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Each test works in a new directory of its own, removed afterwards. The problem string is shared
// by the tests' calls to open, which put there the reason for a refusal.
class append_file_rules : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the six X
        // characters in place.
        char tmpl[] = "/tmp/vexmon-append-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    static std::string slurp(const std::string& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir;
    std::string problem;
};

TEST_F(append_file_rules, a_new_file_is_made_for_its_owner_alone_and_only_ever_grows) {
    const std::string path = dir + "/log";
    {
        auto f = host::append_file::open(path, problem);
        ASSERT_TRUE(f) << problem;
        EXPECT_TRUE(f->was_empty());
        EXPECT_TRUE(f->append("one\n"));
    }
    // The mask drops the file type bits, leaving the permissions: 0600 is read and write for the
    // owner alone.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        auto f = host::append_file::open(path, problem);
        ASSERT_TRUE(f) << problem;
        EXPECT_FALSE(f->was_empty());
        EXPECT_EQ(f->head(100), "one\n");
        // The last line is already whole, so this must succeed without adding anything; a stray
        // newline would show up as a blank line in the final comparison.
        EXPECT_TRUE(f->end_torn_line());
        EXPECT_TRUE(f->append("two\n"));
    }
    EXPECT_EQ(slurp(path), "one\ntwo\n");
}

TEST_F(append_file_rules, a_torn_last_line_is_ended_before_the_next) {
    const std::string path = dir + "/log";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes it,
    // so the bytes are in the file before open looks at it.
    std::ofstream(path) << "whole\ntorn";
    auto f = host::append_file::open(path, problem);
    ASSERT_TRUE(f) << problem;
    EXPECT_TRUE(f->end_torn_line());
    EXPECT_TRUE(f->append("next\n"));
    EXPECT_EQ(slurp(path), "whole\ntorn\nnext\n");
}

TEST_F(append_file_rules, what_is_not_a_plain_file_of_ones_own_is_refused_and_left_alone) {
    const std::string target = dir + "/target";
    std::ofstream(target) << "keep\n";
    std::filesystem::create_symlink(target, dir + "/link");
    std::filesystem::create_directory(dir + "/folder");
    // Nobody holds the other end of this fifo, so a plain blocking open for writing would hang
    // here instead of being refused.
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        const char* problem;
    } cases[] = {
        {dir + "/link", "symbolic link"},
        {dir + "/folder", "directory"},
        {dir + "/fifo", "not a regular file"},
        {dir + "/no/such/file", "No such file"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(host::append_file::open(c.path, problem)) << c.path;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.path << ": " << problem;
    }
    EXPECT_EQ(slurp(target), "keep\n");
}

TEST_F(append_file_rules, another_users_file_is_refused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    const std::string path = dir + "/theirs";
    std::ofstream(path) << "theirs\n";
    // Root may open the file whoever owns it, so the refusal must come from a check of the owner
    // and not from the permissions.
    ASSERT_EQ(::chown(path.c_str(), 12345, 12345), 0);
    EXPECT_FALSE(host::append_file::open(path, problem));
    EXPECT_NE(problem.find("another user"), std::string::npos) << problem;
    EXPECT_EQ(slurp(path), "theirs\n");
}

TEST_F(append_file_rules, the_first_failed_write_stops_every_later_one) {
    // Every write to /dev/full fails with ENOSPC. The descriptor is handed over through adopt
    // because open refuses what is not a regular file.
    auto f = host::append_file::adopt(::open("/dev/full", O_WRONLY | O_CLOEXEC), "/dev/full");
    EXPECT_FALSE(f->append("a\n"));
    EXPECT_TRUE(f->failed());
    EXPECT_NE(f->failure().find("No space"), std::string::npos) << f->failure();
    EXPECT_FALSE(f->append("b\n"));
}

}  // namespace
