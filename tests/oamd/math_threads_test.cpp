// Many threads asking for the same region's size tables: one build, one
// shared entry, identical kernels everywhere.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "layouts/speaker_tables.h"
#include "oamd/oamd_math.h"
#include "oamd/oamd_math_detail.h"

namespace {

namespace d = kyr::oamd::detail;
using ekyr::speaker_tables::kLayouts;

TEST(RegionTablesThreads, SameRegionBuiltOnce) {
    const auto& layout = kLayouts[10];  // 9.1.6
    const auto& region = layout.regions[0];
    // The build counter is cumulative for the whole process, so the test measures the difference
    // from this snapshot rather than an absolute count.
    const int64_t before = d::region_size_tables_built();
    constexpr int kThreads = 16;
    std::vector<const d::RegionSizeTables*> tables(kThreads, nullptr);
    std::vector<std::vector<float>> targets(kThreads);
    // All threads spin on this flag until it is set, so they call region_size_tables at about the
    // same moment. Without the gate, the first thread could finish the build before the others
    // even start.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    const double pos[3] = {0.3, 0.6, 0.4};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            // Keeping the address lets the check below prove that every thread got the same shared
            // entry, not merely equal contents.
            tables[static_cast<size_t>(i)] = &d::region_size_tables(region);
            // size_targets runs on every thread as well, so results computed from the shared
            // tables must compare exactly equal across threads.
            targets[static_cast<size_t>(i)] =
                kyr::oamd::size_targets(*kyr::oamd::metadata_params(), layout, 0, pos, 0.6, true);
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    // Sixteen concurrent requests for one region must lead to a single build.
    EXPECT_EQ(d::region_size_tables_built() - before, 1);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(tables[static_cast<size_t>(i)], tables[0]);
        EXPECT_EQ(targets[static_cast<size_t>(i)], targets[0]);
    }
}

TEST(RegionTablesThreads, DifferentRegionsConcurrently) {
    // Every region of every layout from several threads at once; each is
    // built at most once.
    const int64_t before = d::region_size_tables_built();
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t] {
            for (size_t l = 0; l < ekyr::speaker_tables::kLayoutCount; ++l) {
                // Each thread starts its walk at a different layout (offset t), so threads reach
                // the same regions at different times and in different orders.
                const auto& layout = kLayouts[(l + static_cast<size_t>(t)) % ekyr::speaker_tables::kLayoutCount];
                for (const auto& region : layout.regions) {
                    // Regions without speakers are never requested.
                    if (region.speaker_count > 0) d::region_size_tables(region);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // This is only an upper bound, because regions already built earlier in the process are cached
    // and add nothing.
    EXPECT_LE(d::region_size_tables_built() - before, 84);
    // After the joins, a second, single-threaded pass over every region must hit the cache each
    // time and leave the counter unchanged.
    const int64_t after = d::region_size_tables_built();
    for (const auto& layout : kLayouts) {
        for (const auto& region : layout.regions) {
            if (region.speaker_count > 0) d::region_size_tables(region);
        }
    }
    EXPECT_EQ(d::region_size_tables_built(), after);
}

}  // namespace
