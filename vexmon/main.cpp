// Command line and main loop: open the port, hand every received byte to the
// decoder, end on any key.
#include "vexmon/vexmon.h"

#include "pc/dos.h"
#include "my_funcs/center_string.h"
#include "my_funcs/get_kbin.h"
#include "my_funcs/text_box.h"
#include "serial/comm.h"
#include "vexmon/colors.h"
#include "vexmon/decoder.h"

namespace dos {

int port = 1;

int main(int argc, char** argv) {
    int usage_error = 0;
    if (argc == 1) {
        port = 1;
    } else if (argc == 2) {
        // Compared as a signed char, as the PC compiler did: bytes from 0x80
        // are negative and so below '1'.
        signed char portchar = static_cast<signed char>(argv[1][0]);
        if (portchar >= '1' && portchar <= '4') {
            port = portchar - 48;
        } else {
            usage_error = 1;
        }
    } else {
        usage_error = 1;
    }
    if (usage_error) {
        printf("Format is 'vexmon x' where x is the comm port (1..4)");
        exit(1);
    }

    set_colors();
    text_color_clrscr();
    main_routine();
    window(1, 1, 80, 25);
    clrscr();
    return 0;
}

void main_routine() {
    char serialin;
    char kbin;
    int functionkey;
    int exit2 = 0;

    box(1, 1, 80, 24);
    window(2, 2, 80, 24);
    gotoxy(1, 1);
    center_string("VXT-9 Status Display V4.17");
    if (comm_opn(static_cast<std::int16_t>(port), 9600, 0, 3, 0, 256, 256, 1) == -1) {
        cprintf("\n\rError opening port\n\r");
        exit(1);
    }
    while (kbhit()) getch();

    while (exit2 == 0) {
        // The low 8 bits only: a received 0xFF reads as the empty queue's -1.
        serialin = static_cast<char>(ux_get(static_cast<std::int16_t>(port)));
        while (static_cast<std::uint8_t>(serialin) != 0xFF) {
            process_sci_in(serialin);
            serialin = static_cast<char>(ux_get(static_cast<std::int16_t>(port)));
        }
        if (get_kb_in(&kbin, &functionkey) != -1) exit2 = 1;
    }
    comm_close(static_cast<std::int16_t>(port), 1);
}

}  // namespace dos
