// What the user is told when a COM port's device cannot be had: the device,
// the system's words, and what to do about it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace line {

// What to tell the user to do about a path that names no usable device:
// the program knows where its paths come from.
using path_hint_fn = std::function<std::string(const std::string& path)>;
void set_path_hint(path_hint_fn fn);

enum class open_step : std::uint8_t { open, lock, settings, hang_up };

// err is the errno of the step that failed (unused for hang_up).
std::string open_failure_reason(const std::string& path, open_step step, int err);

}  // namespace line
