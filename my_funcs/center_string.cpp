#include "my_funcs/center_string.h"

#include <cstring>

#include "pc/dos.h"

namespace dos {

void center_string(const char* string) {
    text_info info;
    gettextinfo(&info);
    cprintf("\r");
    const int length = static_cast<int>(std::strlen(string));
    const int span = info.winright - info.winleft;  // the width minus one
    // A string that does not fit with a leading space starts in the window's
    // first column and wraps; the formula would give it a space it has no
    // room for.
    const int spaces = length > span ? 0 : (span - length) / 2 + 1;
    for (int i = 0; i < spaces; ++i) putch(' ');
    cputs(string);
}

}  // namespace dos
