#pragma once

namespace dos {

// Writes the string on the cursor's row, centred in the current window; the
// cursor ends just after it.
void center_string(const char* string);

}  // namespace dos
