// How many threads native DSP work uses: decided here once, for the object
// renderer's worker pool and the binaural renderer's workers, in the
// conversion task and in streams.
#pragma once

#include <cstdint>

namespace kyr {

// The most participants a pool of native worker threads has (the calling
// thread included): the object renderer has 15 objects to share out.
inline constexpr unsigned kMaxNativeThreads = 15;

// Processors this process may run on (its affinity mask), at least 1.
unsigned available_processors() noexcept;

// The participants (the calling thread included) of a pool of native worker
// threads for the thread setting `requested`: for 0 the default, 2 when the
// process may use more than 4 processors and 1 otherwise; else `requested`,
// at most 15 and at most the processors the process may use (more
// participants than processors only take turns on them).
unsigned native_threads(uint32_t requested) noexcept;
// The same for `processors` processors.
unsigned native_threads(uint32_t requested, unsigned processors) noexcept;

}  // namespace kyr
