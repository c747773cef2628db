#pragma once

namespace dos {

// Non-blocking key read: -1 when no key waits, else 0 with the key stored.
// An extended key stores its scan code and sets *functionkey to 1.
int get_kb_in(char* kb_in, int* functionkey);

}  // namespace dos
