// The inspection functions run on several threads at once; each thread sees
// only its own last error detail.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kyr_core.h"
#include "tools/emdf_writer.h"
#include "tools/joc_writer.h"
#include "tools/syncframe.h"

namespace {

TEST(InspectThreads, ConcurrentCallsKeepTheirOwnDetail) {
    kyr::test::JocPayloadSpec s;
    s.objects.resize(4);
    s.objects[2].sparse = true;
    s.objects[2].bands_idx = 3;
    // Four objects, with object 2 sparse at band index 3. The bytes are built once before any
    // thread starts, and the threads only read them.
    const std::vector<uint8_t> joc = kyr::test::joc_payload_bytes(s);
    kyr::test::Eac3HeaderSpec h;
    h.frame_bytes = 512;
    std::vector<uint8_t> frame = kyr::test::make_eac3_frame(h);
    kyr::test::EmdfContainerSpec c;
    c.payloads.push_back(kyr::test::payload(11, {1, 2, 3}));
    c.payloads.push_back(kyr::test::payload(14, joc));
    // The container starts at bit 130 (byte 16 plus two bits), the offset the odd threads later
    // expect in container_bit_offset.
    kyr::test::place_emdf_container(frame, 8 * 16 + 2, c);

    // Mismatches are tallied in one atomic counter and checked once, after every thread has
    // joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread owns its output record, so the error detail is the only state the calls
            // could share.
            auto params = std::make_unique<kyr_frame_params>();
            for (int i = 0; i < 50; ++i) {
                // Even threads fail while odd threads succeed at the same time, so a shared detail
                // slot would hand one thread the other's text.
                if (t % 2 == 0) {
                    // Failing calls: the detail names this thread's failure.
                    if (kyr_parse_id14(joc.data(), 1, params.get()) != KYR_ERR_BITSTREAM_TRUNCATED) ++failures;
                    if (std::string(kyr_last_error_detail()) !=
                        "joc: JOC bitstream truncated: bit read past end of buffer") {
                        ++failures;
                    }
                } else {
                    kyr_emdf_info info;
                    if (kyr_parse_eac3_frame(frame.data(), frame.size(), params.get(), &info) != KYR_OK) ++failures;
                    // Mask 0xF means all four objects were found present.
                    if (info.container_bit_offset != 8 * 16 + 2 || params->object_mask != 0xF) ++failures;
                    uint32_t trailing = 0;
                    if (kyr_check_id14_padding(joc.data(), joc.size(), &trailing) != KYR_OK) ++failures;
                    // After a successful call this thread's detail is empty, even while other
                    // threads keep setting the truncation text.
                    if (std::string(kyr_last_error_detail()) != "") ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
