/*
 * Turns a thread setting into a pool size, using the processors the calling thread's affinity mask
 * allows.
 */
#include "base/native_threads.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace kyr {

unsigned available_processors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

unsigned native_threads(uint32_t requested, unsigned processors) noexcept {
    processors = std::max(processors, 1u);
    // Example: 0 with 8 processors gives 2, with 4 gives 1.
    if (requested == 0) return processors > 4 ? 2 : 1;
    // Example: 20 with 32 processors gives 15; 8 with 3 gives 3.
    return std::min({static_cast<unsigned>(std::min<uint32_t>(requested, kMaxNativeThreads)), processors});
}

unsigned native_threads(uint32_t requested) noexcept {
    return native_threads(requested, available_processors());
}

}  // namespace kyr
