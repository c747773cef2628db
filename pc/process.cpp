// Exit functions and the end of the program.
#include <vector>

#include "pc/dos.h"
#include "pc/test_seams.h"

namespace pc {

void close_all_files();  // files.cpp: exit closes every file left open

namespace {

constexpr std::size_t max_exit_functions = 32;

std::vector<void (*)()>& exit_functions() {
    static std::vector<void (*)()> table;
    return table;
}

}  // namespace

void reset_process() { exit_functions().clear(); }

}  // namespace pc

int dos::atexit(void (*fn)()) {
    auto& table = pc::exit_functions();
    if (table.size() >= pc::max_exit_functions) return -1;
    table.push_back(fn);
    return 0;
}

void dos::exit(int status) {
    // Each function leaves the table before it runs: an exit called from one
    // of them runs only those still waiting, and none twice.
    auto& table = pc::exit_functions();
    while (!table.empty()) {
        void (*fn)() = table.back();
        table.pop_back();
        if (fn != nullptr) fn();
    }
    pc::close_all_files();
    throw pc::exit_request{status};
}
