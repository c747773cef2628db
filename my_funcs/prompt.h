// What the message and error boxes share: the prompt under the message.
#pragma once

namespace dos {

constexpr char press_prompt[] = "Press any key to continue...";
constexpr int press_size = sizeof press_prompt;  // 28 characters and the NUL

}  // namespace dos
