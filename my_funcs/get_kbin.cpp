/*
 * Polls the keyboard; both outputs stay untouched when no key waits.
 */
#include "my_funcs/get_kbin.h"

#include "pc/dos.h"

namespace dos {

int get_kb_in(char* kb_in, int* functionkey) {
    if (!kbhit()) return -1;
    *kb_in = static_cast<char>(getch());
    *functionkey = 0;
    // Zero is a prefix: F1 reads as 0, then 59.
    if (*kb_in == 0) {
        *functionkey = 1;
        *kb_in = static_cast<char>(getch());
    }
    return 0;
}

}  // namespace dos
