// printf-style formatting for the console's and standard output's printf.
#pragma once

#include <cstdarg>
#include <string>

namespace pc {

// The formatted text; false when the format cannot be formatted.
bool vformat(std::string& out, const char* format, std::va_list args);

}  // namespace pc
