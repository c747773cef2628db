// File operations with the PC's rules on the host file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "pc/dos.h"
#include "pc/test_seams.h"

namespace {

// Each test gets a new directory of its own, so names and case variants from one test cannot match
// in another.
class files : public ::testing::Test {
protected:
    void SetUp() override {
        pc::test::reset();
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/vexmon-files-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        pc::test::reset();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    void write_file(const std::string& name, const std::string& content) const {
        // The temporary stream is closed at the end of the statement, so the content is written
        // out before the test opens the file.
        std::ofstream(path(name), std::ios::binary) << content;
    }
    // Failures come back as marker strings, so a comparison shows which step failed. A single read
    // into 64 bytes is made; longer content would be cut off.
    std::string read_all(const std::string& name) const {
        int h = dos::open(path(name).c_str(), O_RDONLY | O_BINARY);
        if (h < 0) return "<open failed>";
        char buf[64];
        int n = dos::read(h, buf, sizeof buf);
        dos::close(h);
        return n < 0 ? "<read failed>" : std::string(buf, static_cast<std::size_t>(n));
    }
    std::string dir;
};

TEST_F(files, missing_name_fails_everywhere) {
    EXPECT_EQ(dos::access(path("COLOR.DEF").c_str(), 0), -1);
    EXPECT_LT(dos::open(path("COLOR.DEF").c_str(), O_RDONLY), 0);
}

TEST_F(files, only_regular_files_open) {
    ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);  // no writer: a blocking open would hang
    ASSERT_EQ(::symlink("/dev/null", path("dev").c_str()), 0);
    // The existence check accepts all three names while open refuses them. The symlink is
    // followed, so it counts as the device it points to.
    for (const char* name : {"sub", "fifo", "dev"}) {
        EXPECT_EQ(dos::access(path(name).c_str(), 0), 0) << name;
        EXPECT_LT(dos::open(path(name).c_str(), O_RDONLY), 0) << name;
    }
}

TEST_F(files, short_read_at_end_of_file_then_zero) {
    write_file("COLOR.DEF", "0123456789");
    int h = dos::open(path("COLOR.DEF").c_str(), O_RDONLY | O_BINARY);
    ASSERT_GE(h, 0);
    char buf[16];
    // Asking for 16 bytes of a 10-byte file returns the 10 there are; the end of the file is then
    // reported as 0, not as an error.
    EXPECT_EQ(dos::read(h, buf, 16), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(dos::read(h, buf, 16), 0);
    EXPECT_EQ(dos::close(h), 0);
}

TEST_F(files, name_matches_case_insensitively_first_in_sorted_order) {
    // The file that sorts second is created first, so creation order cannot pass for sorting.
    // Upper-case letters sort before lower-case ones, which puts "COLOR.def" ahead of "Color.def".
    write_file("Color.def", "second");
    write_file("COLOR.def", "first");
    write_file("other", "x");
    EXPECT_EQ(read_all("color.DEF"), "first");
    EXPECT_EQ(dos::access(path("cOlOr.DeF").c_str(), 0), 0);
    // An exact match wins over the sorted order.
    EXPECT_EQ(read_all("Color.def"), "second");
    EXPECT_EQ(read_all("colour.def"), "<open failed>");
}

TEST_F(files, bare_name_is_looked_up_in_the_current_directory) {
    write_file("color.def", "here");
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    int h = dos::open("COLOR.DEF", O_RDONLY | O_BINARY);
    EXPECT_EQ(dos::access("COLOR.DEF", 0), 0);
    // The working directory belongs to the whole process, so it is put back before the handle is
    // asserted. A failed assertion leaves the test at once, and later tests would then run in a
    // directory that has been removed.
    ASSERT_EQ(::chdir(old), 0);
    ASSERT_GE(h, 0);
    char buf[8];
    EXPECT_EQ(dos::read(h, buf, sizeof buf), 4);
    EXPECT_EQ(dos::close(h), 0);
}

TEST_F(files, read_failure_seam) {
    write_file("f", "abc");
    int h = dos::open(path("f").c_str(), O_RDONLY);
    ASSERT_GE(h, 0);
    char buf[4];
    pc::test::fail_reads(true);
    EXPECT_EQ(dos::read(h, buf, 3), -1);
    pc::test::fail_reads(false);
    // The failed read consumed nothing: the same handle still delivers all three bytes.
    EXPECT_EQ(dos::read(h, buf, 3), 3);
    dos::close(h);
}

TEST_F(files, handles_not_opened_here_are_refused) {
    write_file("f", "abc");
    char buf[4];
    // The standard streams are open on the host, but were not opened through dos::open, so reading
    // or closing them must fail.
    EXPECT_EQ(dos::read(STDIN_FILENO, buf, 1), -1);
    EXPECT_EQ(dos::close(STDERR_FILENO), -1);
    EXPECT_GE(::fcntl(STDERR_FILENO, F_GETFD), 0);  // still open
    int h = dos::open(path("f").c_str(), O_RDONLY);
    ASSERT_GE(h, 0);
    EXPECT_EQ(dos::close(h), 0);
    // A closed handle is no longer known, so a second close and a later read are refused in the
    // same way.
    EXPECT_EQ(dos::close(h), -1);
    EXPECT_EQ(dos::read(h, buf, 1), -1);
}

TEST_F(files, opening_to_write_is_refused_and_creates_nothing) {
    EXPECT_LT(dos::open(path("new").c_str(), O_WRONLY | O_CREAT), 0);
    EXPECT_LT(dos::open(path("new").c_str(), O_RDWR), 0);
    // The host's own access call is used here, so the check that no file appeared does not depend
    // on the code under test.
    EXPECT_EQ(::access(path("new").c_str(), F_OK), -1);
}

}  // namespace
