// The near and far heaps on the host heap, with the test seam that makes an
// allocation fail.
#include <cstdlib>
#include <unordered_set>

#include "pc/dos.h"
#include "host/reasons.h"
#include "pc/test_seams.h"

namespace pc {
namespace {

std::unordered_set<void*>& live() {
    static std::unordered_set<void*> blocks;
    return blocks;
}

int fail_after = -1;  // allocations still to succeed; -1: never fail
int counted = 0;

void* allocate(std::size_t n) {
    if (fail_after >= 0 && counted++ >= fail_after) return nullptr;
    // A request for 0 bytes gets a block of its own rather than null, so that
    // null always means the heap is exhausted; it may be freed like any other.
    void* block = std::malloc(n == 0 ? 1 : n);
    if (block != nullptr) live().insert(block);
    return block;
}

void release(void* block) {
    if (block == nullptr) return;
    // A block freed twice, or never allocated, would corrupt the host heap.
    if (live().erase(block) == 0) {
        host::keep_reason("free of a block that is not allocated");
        return;
    }
    std::free(block);
}

}  // namespace

void reset_memory() {
    for (void* block : live()) std::free(block);
    live().clear();
    fail_after = -1;
    counted = 0;
}

void test::fail_allocations_after(int n) {
    fail_after = n;
    counted = 0;
}

int test::live_blocks() { return static_cast<int>(live().size()); }

}  // namespace pc

void* dos::malloc(std::uint16_t n) { return pc::allocate(n); }

void dos::free(void* block) { pc::release(block); }

void* dos::farmalloc(std::uint32_t n) { return pc::allocate(n); }

void dos::farfree(void* block) { pc::release(block); }
