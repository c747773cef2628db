/*
 * Formats in two passes: the first only measures, the second fills a string of that size.
 */
#include "pc/format.h"

#include <cstdio>

namespace pc {

bool vformat(std::string& out, const char* format, std::va_list args) {
    std::va_list again;
    // The first pass uses up args, so the second needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    if (n >= 0) {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, again);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    return n >= 0;
}

}  // namespace pc
