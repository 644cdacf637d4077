// The processors a process may use (its affinity mask) and the thread count
// of native DSP work that follows from them and from the thread setting.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>

#include "base/native_threads.h"

namespace {

TEST(Processors, FollowTheAffinityMask) {
    cpu_set_t before;
    CPU_ZERO(&before);
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(kyr::available_processors(), static_cast<unsigned>(CPU_COUNT(&before)));
    int first = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
        if (CPU_ISSET(cpu, &before)) first = cpu;
    }
    ASSERT_GE(first, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(kyr::available_processors(), 1u);
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

TEST(NativeThreads, DefaultAndCaps) {
    struct Case {
        uint32_t requested;
        unsigned processors;
        unsigned expected;
    };
    const Case cases[] = {// The default: 2 above 4 processors, else 1.
                          {0, 1, 1},
                          {0, 4, 1},
                          {0, 5, 2},
                          {0, 64, 2},
                          // A request, capped by the processors and by 15.
                          {1, 8, 1},
                          {4, 8, 4},
                          {4, 4, 4},
                          {4, 2, 2},
                          {8, 3, 3},
                          {15, 64, 15},
                          {16, 64, 15},
                          {4000000000u, 64, 15},
                          // A processor count of 0 counts as 1.
                          {0, 0, 1},
                          {3, 0, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(kyr::native_threads(c.requested, c.processors), c.expected)
            << c.requested << " requested on " << c.processors << " processors";
    }
    EXPECT_EQ(kyr::native_threads(64), std::min(15u, kyr::available_processors()));
}

}  // namespace
