// The keyboard buffer: keys waiting for getch, an extended key as two codes
// (0, then its scan code).
#pragma once

#include "pc/key.h"

namespace pc::keyboard {

void push(const pc_key& key);  // counts as activity
int codes_waiting();
void reset();

}  // namespace pc::keyboard
