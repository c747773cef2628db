// The PC as the program sees it: the text console, keyboard, files, memory,
// process exit, interrupt vectors, I/O ports and the interrupt flag.
//
// Code written for the PC (the application, the toolkit, the driver) lives in
// namespace dos, so that its unqualified calls to printf, malloc, exit, open or
// read bind to these operations and never replace the host C library's, which
// ncurses, GoogleTest and the sanitizers keep using. No file that includes this
// header may include curses.h: curses defines getch and box as macros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fcntl.h>  // O_RDONLY, same value as the PC's

#ifndef O_BINARY
#define O_BINARY 0  // no line-end translation exists on the host to turn off
#endif

namespace dos {

// ---- text screen ---------------------------------------------------------

struct text_info {
    std::uint8_t winleft;
    std::uint8_t wintop;
    std::uint8_t winright;
    std::uint8_t winbottom;
    std::uint8_t attribute;
    std::uint8_t normattr;
    std::uint8_t currmode;
    std::uint8_t screenheight;
    std::uint8_t screenwidth;
    std::uint8_t curx;
    std::uint8_t cury;
};

void window(int left, int top, int right, int bottom);
void gotoxy(int x, int y);
int wherex();
int wherey();
int putch(int c);
int cputs(const char* s);
int cprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void clrscr();
void textattr(int attribute);
void textcolor(int color);
void textbackground(int color);
int gettext(int left, int top, int right, int bottom, void* buffer);
int puttext(int left, int top, int right, int bottom, const void* buffer);
void gettextinfo(text_info* info);

// ---- keyboard ------------------------------------------------------------

int kbhit();
int getch();

// ---- files ---------------------------------------------------------------

int access(const char* name, int mode);
int open(const char* name, int flags);
int read(int handle, void* buffer, unsigned n);
int close(int handle);

// ---- standard output (unbuffered) ---------------------------------------

int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int puts(const char* s);

// ---- memory --------------------------------------------------------------

void* malloc(std::uint16_t n);  // the near heap: sizes are 16 bits wide
void free(void* block);
void* farmalloc(std::uint32_t n);
void farfree(void* block);

// ---- process -------------------------------------------------------------

int atexit(void (*fn)());
[[noreturn]] void exit(int status);

// ---- interrupts and I/O ports -------------------------------------------

// An interrupt handler. Entered through a vector with the interrupt flag
// clear; when it returns, the flag is as it was when the interrupt was taken.
using isr = void (*)();

// A vector entry: the handler with the code segment it belongs to. Handlers
// the program installs are in the program's segment, the machine's defaults
// in the BIOS segment.
struct interrupt_vector {
    isr offset = nullptr;
    std::uint16_t segment = 0;
    friend bool operator==(const interrupt_vector&, const interrupt_vector&) = default;
};

interrupt_vector getvect(int n);
void setvect(int n, interrupt_vector v);  // puts back a saved entry as it was
void setvect(int n, isr handler);         // a handler of the program's own
std::uint16_t FP_SEG(interrupt_vector v);
std::uint16_t program_code_segment();     // what CS holds while the program runs

int inp(std::uint16_t port);
void outp(std::uint16_t port, std::uint8_t value);
void disable();
void enable();

// The stack the processor is on. An interrupt entry saves it and moves to a
// stack of its own; host code always runs on the host stack, so this is the
// register, not the memory the code really uses.
void* stack_pointer();
void set_stack_pointer(void* sp);

// ---- the host behind a COM port -----------------------------------------

// On the PC a UART answers whether or not a cable is plugged in. Here COM n is
// a line on the host (VEXMON_COMn, else /dev/ttyS(n-1)) that must be opened
// before the port is programmed: 1 when this call connected it, 0 when it was
// connected already, -1 when it cannot be had, with the reason kept for
// standard error at exit.
int com_device_open(int portnum);
void com_device_close(int portnum);

}  // namespace dos
