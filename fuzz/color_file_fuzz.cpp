// Any COLOR.DEF of 0 to 64 bytes, read by set_colors in a directory of its
// own. Whatever the bytes, the four colour pairs end up set to the file's
// numbers (the built-in ones for fields the file does not cover), nothing is
// drawn and no key is taken.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "pc/dos.h"
#include "pc/test_seams.h"
#include "fuzz/console_check.h"
#include "my_funcs/text_box.h"
#include "vexmon/colors.h"

namespace {

constexpr std::size_t max_file = 64;
constexpr int keys_queued = 4;
constexpr std::int16_t defaults[8] = {15, 0, 15, 0, 3, 0, 0, 15};

std::string workdir;
int home = -1;  // the directory libFuzzer was started in, for its own paths

void remove_workdir() {
    ::unlink((workdir + "/COLOR.DEF").c_str());
    ::rmdir(workdir.c_str());
}

// In the temporary directory only for the duration of one input, so that the
// corpus and artifact paths libFuzzer was given keep meaning what they said.
struct in_workdir {
    in_workdir() { fuzz::require(::chdir(workdir.c_str()) == 0, "into the temporary directory"); }
    ~in_workdir() {
        if (::fchdir(home) != 0) fuzz::fail("back to the starting directory");
    }
};

void write_color_file(const std::uint8_t* data, std::size_t size) {
    const int fd = ::open("COLOR.DEF", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    fuzz::require(fd >= 0, "COLOR.DEF can be written");
    fuzz::require(::write(fd, data, size) == static_cast<ssize_t>(size), "COLOR.DEF written whole");
    ::close(fd);
}

// The toolkit's state as before any setter ran, so that every input has to
// set all four pairs itself.
void unset_colors() {
    dos::normattr = 0x07;
    dos::text_colors_set = 0;
    dos::titlenormattr = 0x0F;
    dos::title_colors_set = 0;
    dos::for_highlight_color = 0;
    dos::back_highlight_color = 15;
    dos::highlight_colors_set = 0;
    dos::for_box_color = 3;
    dos::back_box_color = 0;
    dos::box_colors_set = 0;
}

char composed(int forcolor, int backcolor) { return static_cast<char>(backcolor * 16 + forcolor); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/vexmon-color-fuzz-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir == nullptr || home < 0) {
        std::perror("color_file_fuzz: temporary directory");
        std::exit(1);
    }
    workdir = dir;
    std::atexit(remove_workdir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > max_file) return -1;
    const in_workdir here;
    pc::test::reset();
    unset_colors();
    write_color_file(data, size);
    // For any message box the read might bring up, so that it cannot wait.
    for (int i = 0; i < keys_queued; ++i) pc::test::push_key('k');
    const std::vector<std::uint8_t> before = fuzz::screen_image();

    dos::set_colors();

    std::int16_t want[8];
    for (std::size_t i = 0; i < 8; ++i) {
        want[i] = 2 * i + 2 <= size ? static_cast<std::int16_t>(data[2 * i] | (data[2 * i + 1] << 8))
                                    : defaults[i];
    }
    fuzz::require(dos::text_colors_set == 1 && dos::title_colors_set == 1 && dos::box_colors_set == 1 &&
                      dos::highlight_colors_set == 1,
                  "all four colour pairs set");
    fuzz::require(dos::normattr == composed(want[0], want[1]), "text pair from the file");
    fuzz::require(dos::titlenormattr == composed(want[2], want[3]), "title pair from the file");
    fuzz::require(dos::for_box_color == want[4] && dos::back_box_color == want[5], "box pair from the file");
    fuzz::require(dos::for_highlight_color == want[6] && dos::back_highlight_color == want[7],
                  "highlight pair from the file");

    const dos::text_info ti = fuzz::check_console();
    fuzz::require(ti.attribute == static_cast<std::uint8_t>(dos::titlenormattr), "the title pair is current");
    fuzz::require(ti.winleft == 1 && ti.wintop == 1 && ti.winright == 80 && ti.winbottom == 25,
                  "the whole screen is still the window");
    fuzz::require(pc::test::codes_waiting() == keys_queued, "a readable file brings up no box");
    fuzz::require(pc::test::live_blocks() == 0, "no block left allocated");
    fuzz::require_unchanged_outside(before, 0, 0, -1, -1, "nothing drawn");
    return 0;
}
