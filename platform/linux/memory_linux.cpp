#include <sys/mman.h>

#include "platform/memory.h"

namespace {

// MADV_COLLAPSE from Linux 6.1 on; the C library's headers here do not name it yet. An older
// kernel refuses the value, which changes nothing.
constexpr int ADVICE_COLLAPSE = 25;

}  // namespace

void AdviseLargePages(std::span<const std::byte> memory) {
    if (memory.empty()) {
        return;
    }
    void* start = const_cast<std::byte*>(memory.data());
    // Where transparent huge pages are left to the program's choice, the first call makes the
    // range eligible, and the second collapses the pages already touched at once (Linux 6.1 and
    // later) instead of waiting for the kernel's background scan to get round to them.
    madvise(start, memory.size(), MADV_HUGEPAGE);
    madvise(start, memory.size(), ADVICE_COLLAPSE);
}
