// The process entry: the machine boots and runs the program's main.
#include "console/boot.h"
#include "vexmon/vexmon.h"

int main(int argc, char** argv) { return pc::boot(argc, argv, dos::main); }
