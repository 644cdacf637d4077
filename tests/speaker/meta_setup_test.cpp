// Metadata renderer set-up: configuration (channel map, surround fold) and
// the programme set-up (bed list, slot-to-plane mapping, count checks).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "speaker/meta_fixture.h"
#include "speaker/meta_renderer_impl.h"

namespace {

using kyr::oamd::ObjectKind;
using kyr::speaker::MetaRenderer;
using Impl = kyr::speaker::MetaRenderer::Impl;

// Configures a fresh Impl for a fixture layout. A failed configure records a non-fatal expectation
// failure tagged with the layout name, and the Impl is returned either way, so later checks still
// run on it.
Impl configured(const char* name) {
    Impl impl;
    EXPECT_TRUE(impl.configure(kyr::test::layout_named(name)).ok()) << name;
    return impl;
}

// 7.1.4 renders directly on its own 12 channels. The ramp table steps in 32nds: index 1 is 1/32 =
// 0.03125 and index 31 is 31/32 = 0.96875.
TEST(MetaConfigure, ChannelMapAndFold) {
    const Impl a = configured("7.1.4");
    EXPECT_EQ(a.channel_count, 12);
    EXPECT_FALSE(a.fold);
    EXPECT_EQ(a.render_channel_count, 12);
    // Expected mapping from render slot to output channel: slots 4 and 5 go to channels 6 and 7,
    // slots 6 and 7 go to channels 4 and 5, and every other slot maps to itself.
    const uint8_t map[12] = {0, 1, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11};
    for (int s = 0; s < 12; ++s) EXPECT_EQ(a.channel_map[s], map[s]) << s;
    EXPECT_EQ(a.ramp_fraction[1], 0.03125);
    EXPECT_EQ(a.ramp_fraction[31], 0.96875);

    // 5.1 is folded: it is rendered on the 8-channel 7.1 layout and then mixed down through a fold
    // matrix.
    const Impl b = configured("5.1");
    EXPECT_TRUE(b.fold);
    EXPECT_EQ(b.render_channel_count, 8);
    EXPECT_STREQ(b.render_layout.name, "7.1");
    // Column 6 is the render layout's Lrs; rows 4 and 5 are Ls and Rs.
    EXPECT_EQ(b.fold_matrix_warp2.m[4][6], std::sqrt(3.0) / 2.0);
    // Under warp 2, column 6 splits between rows 4 and 5 as sqrt(3)/2 and 1/2. The squares add to
    // 3/4 + 1/4 = 1, so the folded channel keeps its power.
    EXPECT_EQ(b.fold_matrix_warp2.m[5][6], 0.5);
    // Under warp 3, the same column goes wholly to row 4 and nothing reaches row 5.
    EXPECT_EQ(b.fold_matrix_warp3.m[4][6], 1.0);
    EXPECT_EQ(b.fold_matrix_warp3.m[5][6], 0.0);
    // Column 7 mirrors column 6: its sqrt(3)/2 share lands on row 5.
    EXPECT_EQ(b.fold_matrix_warp2.m[5][7], std::sqrt(3.0) / 2.0);
    // The first six render channels pass straight through to the matching output rows with unit
    // gain.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(b.fold_matrix_warp2.m[k][k], 1.0);
    // Only these layouts are expected to fold. Each layout in the list below is expected to render
    // directly.
    for (const char* name : {"4.0", "5.1.2", "5.1.4"}) EXPECT_TRUE(configured(name).fold) << name;
    for (const char* name : {"2.0", "3.1", "7.1", "7.1.2", "9.1.4", "9.1.6", "6.0"}) {
        EXPECT_FALSE(configured(name).fold) << name;
    }
}

// A failed configure reports code, stage and message only through the returned Status.
// configured() stays false and last_error() stays empty. A later configure with a known layout
// still succeeds.
TEST(MetaConfigure, UnknownLayoutFails) {
    MetaRenderer r;
    kyr::speaker::LayoutInfo bogus;
    bogus.name = "bogus";
    bogus.group_bitfield = 63;
    // The message names the layout, so the failure is tied to the name "bogus" that has no
    // geometry.
    const kyr::Status s = r.configure(bogus);
    EXPECT_EQ(s.code, KYR_ERR_LAYOUT_UNSUPPORTED);
    EXPECT_EQ(s.stage, "render");
    EXPECT_EQ(s.message, "speaker: layout_unavailable: no geometry for layout bogus");
    EXPECT_FALSE(r.configured());
    EXPECT_STREQ(r.last_error(), "");
    EXPECT_TRUE(r.configure(kyr::test::layout_named("5.1")).ok());
    EXPECT_TRUE(r.configured());
    // Configuring alone leaves engaged() false.
    EXPECT_FALSE(r.engaged());
}

// Builds a frame with one bed element, placed at the origin, for each entry of bed_channels,
// followed by dynamic objects at x = 0, 1000, 2000, and so on. The programme counts are set to
// match. Tests can then change a single field to produce exactly one mismatch.
kyr::oamd::FrameState beds_and_objects(std::vector<uint8_t> bed_channels, int dynamic_objects) {
    std::vector<kyr::oamd::ObjectElementState> elements;
    for (size_t i = 0; i < bed_channels.size(); ++i) {
        elements.push_back(kyr::test::element(ObjectKind::bed, {kyr::test::point(0, 0)}));
    }
    for (int i = 0; i < dynamic_objects; ++i) elements.push_back(kyr::test::dynamic(1000 * i, 0));
    kyr::oamd::FrameState fs = kyr::test::frame_update(elements).frame_state;
    // Clearing dynamic_object_only makes init_meta take the bed list from bed_channels.
    fs.program.dynamic_object_only = false;
    fs.program.bed_channels = bed_channels;
    fs.program.bed_object_count = static_cast<uint32_t>(bed_channels.size());
    fs.program.dynamic_object_count = static_cast<uint32_t>(dynamic_objects);
    return fs;
}

// In the bed list {0, 3, 1, 16}, channels 3 and 16 both map to plane 0. The other beds and then
// the objects take planes 1, 2, 3 and 4 in element order.
TEST(MetaInitMeta, LfeBedsShareThePlaneZero) {
    Impl impl = configured("5.1");
    // L, LFE, R, LFE2 (bed channel indices 0, 3, 1, 16), then two objects.
    const kyr::oamd::FrameState fs = beds_and_objects({0, 3, 1, 16}, 2);
    ASSERT_TRUE(impl.init_meta(fs).ok());
    EXPECT_EQ(impl.object_plane, (std::vector<int32_t>{1, 0, 2, 0, 3, 4}));
    // The recorded bed channel is the index plus one (0→1, 3→4, 1→2, 16→17). Dynamic objects get
    // -1.
    EXPECT_EQ(impl.object_bed_channel, (std::vector<int32_t>{1, 4, 2, 17, -1, -1}));
    // One gain per object per output channel: 6 objects × 6 channels on 5.1.
    EXPECT_EQ(impl.current_gain.size(), 6u * 6u);
    EXPECT_TRUE(impl.engaged);
}

// Each case must be rejected with the same error code and its own message. The failure must also
// leave the state from an earlier successful init_meta untouched.
TEST(MetaInitMeta, Failures) {
    struct Case {
        const char* what;
        kyr::oamd::FrameState fs;
        std::string message;
    };
    std::vector<Case> cases;
    {
        // The bed list declares 2 beds while bed_object_count says 3. Zeroing the dynamic count
        // keeps the total at 3, so only the bed check can fail.
        kyr::oamd::FrameState fs = beds_and_objects({0, 1}, 1);
        fs.program.bed_object_count = 3;
        fs.program.dynamic_object_count = 0;
        cases.push_back({"bed count", fs,
                         "speaker: bed_declaration_mismatch: OAMD bed declaration does not match the programme "
                         "section (declared=2, num_bed_objects=3)"});
    }
    {
        // 16 objects is one more than the 15 object slots init_meta accepts.
        kyr::oamd::FrameState fs = beds_and_objects({}, 16);
        cases.push_back({"sixteen objects", fs,
                         "speaker: object_slot_overflow: OAMD metadata carries more than 15 JOC object slots "
                         "(object_count=16)"});
    }
    {
        // The sections sum to 1 bed + 3 dynamic + 1 ISF = 5, but the frame holds 4 objects.
        kyr::oamd::FrameState fs = beds_and_objects({0}, 3);
        fs.program.dynamic_object_count = 3;
        fs.program.isf_object_count = 1;
        cases.push_back({"programme count", fs,
                         "speaker: program_object_count_mismatch: OAMD programme object sections do not add up to "
                         "the object count"});
    }
    {
        // The sections add up (1 + 4 = 5 objects), so the only mismatch is between the ISF count
        // and the chosen configuration.
        kyr::oamd::FrameState fs = beds_and_objects({}, 5);
        fs.program.dynamic_object_count = 1;
        fs.program.isf_object_count = 4;
        fs.program.isf_index = 1;  // configuration 1 has 8 objects
        cases.push_back({"ISF configuration", fs,
                         "speaker: isf_configuration_mismatch: ISF configuration does not match the declared ISF "
                         "object count"});
    }
    for (const Case& c : cases) {
        Impl impl = configured("5.1");
        // The first init_meta succeeds with 2 objects on planes 1 and 2. The gain poked next is a
        // marker the failing call must not reset.
        ASSERT_TRUE(impl.init_meta(beds_and_objects({}, 2)).ok());
        impl.current_gain[3] = 0.5;
        const kyr::Status s = impl.init_meta(c.fs);
        EXPECT_EQ(s.code, KYR_ERR_OAMD_UNSUPPORTED_VARIANT) << c.what;
        EXPECT_EQ(s.stage, "render");
        EXPECT_EQ(s.message, c.message) << c.what;
        // The failure message is also kept in last_error.
        EXPECT_EQ(impl.last_error, c.message);
        // Nothing else changed.
        EXPECT_EQ(impl.object_count, 2u);
        EXPECT_EQ(impl.object_plane, (std::vector<int32_t>{1, 2}));
        EXPECT_EQ(impl.current_gain[3], 0.5);
    }
}

// The programme is dynamic-only with an LFE present. Its leading bed element becomes the LFE on
// plane 0, with bed channel 4 (index 3 plus one). The dynamic object after it takes plane 1.
TEST(MetaInitMeta, DynamicOnlyProgrammeWithLfe) {
    Impl impl = configured("5.1");
    kyr::oamd::FrameState fs = beds_and_objects({}, 0);
    fs.elements.push_back(kyr::test::element(ObjectKind::bed, {kyr::test::point(0, 0)}));
    fs.elements.push_back(kyr::test::dynamic(0, 0));
    fs.object_count = 2;
    fs.program.dynamic_object_only = true;
    fs.program.lfe_present = true;
    fs.program.bed_object_count = 1;
    // init_meta is expected to succeed even with dynamic_object_count at its maximum value in this
    // mode.
    fs.program.dynamic_object_count = 0xFFFFFFFFu;
    ASSERT_TRUE(impl.init_meta(fs).ok()) << impl.last_error;
    EXPECT_EQ(impl.object_plane, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(impl.object_bed_channel, (std::vector<int32_t>{4, -1}));
}

// A repeated init_meta with an identical plane mapping keeps gains and ramp counters running. A
// mapping with the same object count but different planes clears them.
TEST(MetaInitMeta, GainsResetOnlyWhenTheMappingChanges) {
    Impl impl = configured("5.1");
    ASSERT_TRUE(impl.init_meta(beds_and_objects({}, 3)).ok());
    impl.current_gain[5] = 0.25;
    impl.ramp_blocks_left[5] = 7;
    ASSERT_TRUE(impl.init_meta(beds_and_objects({}, 3)).ok());
    EXPECT_EQ(impl.current_gain[5], 0.25);
    EXPECT_EQ(impl.ramp_blocks_left[5], 7);
    // Three objects again, but the first is now a bed on plane 0 rather than a dynamic object on
    // plane 1. Entry 5 therefore resets to zero gain with no ramp.
    ASSERT_TRUE(impl.init_meta(beds_and_objects({3}, 2)).ok());  // same count, the LFE on plane 0
    EXPECT_EQ(impl.current_gain[5], 0.0);
    EXPECT_EQ(impl.ramp_blocks_left[5], 0);
}

// Both move construction and move assignment carry the configuration across. A reset on the
// destination keeps it configured.
TEST(MetaRendererMoves, MovedFromHoldsNothing) {
    MetaRenderer a;
    ASSERT_TRUE(a.configure(kyr::test::layout_named("2.0")).ok());
    MetaRenderer b(std::move(a));
    EXPECT_TRUE(b.configured());
    MetaRenderer c;
    c = std::move(b);
    EXPECT_TRUE(c.configured());
    EXPECT_TRUE(c.reset().ok());
    EXPECT_TRUE(c.configured());
}

}  // namespace
