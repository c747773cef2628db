// The process entry: the machine boots and runs the program's main.
#include "platform/boot.h"
#include "vexmon/vexmon.h"

int main(int argc, char** argv) { return platform::boot(argc, argv, dos::main); }
