// The status display application.
#pragma once

namespace dos {

extern int port;  // selected COM port, 1 to 4

int main(int argc, char** argv);
void main_routine();

}  // namespace dos
