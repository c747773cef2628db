// The colour scheme from COLOR.DEF in the current directory, or the built-in
// one: what each kind of file leaves in the toolkit's colour state.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pc/test_seams.h"
#include "tests/my_funcs/toolkit_fixture.h"
#include "vexmon/colors.h"

namespace {

using toolkit_test::in_fresh_process;

struct scheme {
    std::uint8_t text;   // normattr
    std::uint8_t title;  // titlenormattr
    int box_for, box_back, highlight_for, highlight_back;
};

scheme current_scheme() {
    return {static_cast<std::uint8_t>(dos::normattr), static_cast<std::uint8_t>(dos::titlenormattr),
            dos::for_box_color, dos::back_box_color, dos::for_highlight_color,
            dos::back_highlight_color};
}

void expect_scheme(const scheme& want) {
    const scheme got = current_scheme();
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.title, want.title);
    EXPECT_EQ(got.box_for, want.box_for);
    EXPECT_EQ(got.box_back, want.box_back);
    EXPECT_EQ(got.highlight_for, want.highlight_for);
    EXPECT_EQ(got.highlight_back, want.highlight_back);
    EXPECT_EQ(dos::text_colors_set, 1);
    EXPECT_EQ(dos::title_colors_set, 1);
    EXPECT_EQ(dos::box_colors_set, 1);
    EXPECT_EQ(dos::highlight_colors_set, 1);
}

constexpr scheme built_in = {0x0F, 0x0F, 3, 0, 0, 15};

const std::vector<std::uint8_t> example = {0x0E, 0, 0x01, 0, 0x0F, 0, 0x04, 0,
                                           0x0B, 0, 0x01, 0, 0x00, 0, 0x07, 0};

// Each test in a directory of its own, where COLOR.DEF is or is not.
class color_file : public ::testing::Test {
protected:
    void SetUp() override {
        pc::test::reset();
        toolkit_test::reset_toolkit();
        char tmpl[] = "/tmp/vexmon-colors-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        pc::test::fail_reads(false);
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    void write_file(const std::vector<std::uint8_t>& bytes) {
        const int fd = ::open("COLOR.DEF", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    std::filesystem::path dir_, old_;
};

struct file_case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    scheme want;
};

class color_file_contents : public color_file, public ::testing::WithParamInterface<file_case> {};

TEST_P(color_file_contents, set_the_scheme_without_a_word) {
    const auto& c = GetParam();
    write_file(c.bytes);
    pc::test::trace_writes(true);
    pc::test::push_key('k');  // any box would take it

    dos::set_colors();

    expect_scheme(c.want);
    EXPECT_EQ(pc::test::codes_waiting(), 1) << "no box waited for a key";
    EXPECT_TRUE(pc::test::take_writes().empty()) << "nothing drawn";
    dos::text_info info;
    dos::gettextinfo(&info);
    EXPECT_EQ(info.attribute, c.want.title) << "the title pair is applied last";
}

std::vector<std::uint8_t> with(std::vector<std::uint8_t> bytes, std::vector<std::uint8_t> more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    files, color_file_contents,
    ::testing::Values(
        file_case{"example", example, {0x1E, 0x4F, 11, 1, 0, 7}},
        file_case{"longer_only_16_count", with(example, {0x0C, 0x00, 0x02, 0x00}),
                  {0x1E, 0x4F, 11, 1, 0, 7}},
        // Five bytes: two whole fields; the third is half covered and keeps
        // its default like the rest.
        file_case{"shorter", {0x0E, 0x00, 0x01, 0x00, 0x0C}, {0x1E, 0x0F, 3, 0, 0, 15}},
        file_case{"empty", {}, built_in},
        // Signed 16-bit little-endian, passed on unchecked: 16 x 16 + (-1)
        // in 8 bits, a foreground carrying into the background, wide values.
        file_case{"out_of_range",
                  {0xFF, 0xFF, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00, 0x34, 0x12, 0xFE, 0xFF,
                   0x00, 0x80, 0xFF, 0x7F},
                  {0xFF, 0x10, 0x1234, -2, -32768, 32767}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(color_file, missing_gives_the_built_in_scheme_silently) {
    pc::test::push_key('k');
    dos::set_colors();
    expect_scheme(built_in);
    EXPECT_EQ(pc::test::codes_waiting(), 1);
}

// The text of every run of cells the console wrote, in order.
std::string written_text() {
    std::string text;
    for (const auto& w : pc::test::take_writes()) text += static_cast<char>(w.ch);
    return text;
}

// The three boxes of an unusable file, each waiting for its key: the two
// unset-colour notices, then the file's own message; then the built-in scheme.
void expect_three_boxes_then_defaults(const char* message) {
    pc::test::trace_writes(true);
    for (int i = 0; i < 3; ++i) pc::test::push_key('k');
    pc::test::push_key('z');  // must be left for whoever reads next

    dos::set_colors();

    EXPECT_EQ(pc::test::codes_waiting(), 1) << "exactly three keys taken";
    const std::string text = written_text();
    const auto text_notice = text.find("Set_text_colors has not been called - using default colors");
    const auto box_notice = text.find("Set_box_colors has not been called - using default colors");
    const auto own = text.find(message);
    ASSERT_NE(text_notice, std::string::npos);
    ASSERT_NE(box_notice, std::string::npos);
    ASSERT_NE(own, std::string::npos);
    EXPECT_LT(text_notice, box_notice);
    EXPECT_LT(box_notice, own);
    expect_scheme(built_in);
}

TEST_F(color_file, a_directory_of_that_name_shows_three_boxes_then_the_built_in_scheme) {
    ASSERT_EQ(::mkdir("COLOR.DEF", 0755), 0);
    in_fresh_process([] { expect_three_boxes_then_defaults("Error opening color definition file COLOR.DEF"); });
}

TEST_F(color_file, a_failed_read_shows_three_boxes_then_the_built_in_scheme) {
    write_file(example);
    in_fresh_process([] {
        pc::test::fail_reads(true);
        expect_three_boxes_then_defaults("Error reading color definition file COLOR.DEF");
        pc::test::fail_reads(false);
        // The file was closed after the failed read: it opens again, and the
        // next read gives its bytes.
        pc::test::push_key('k');
        dos::set_colors();
        EXPECT_EQ(static_cast<std::uint8_t>(dos::normattr), 0x1E);
    });
}

}  // namespace
