// Room of the Rosella runtime.  Every source sends a real-weighted copy of
// its hybrid bands into one room input; the room acts per band on the first
// 64 hybrid bands, through an impulse recorded once at open from the
// model's recursive subband room (allpass cascade, four-line feedback delay
// network, taps, per-ear output mix), applied by overlap-add FFT
// convolution along the slots of each band.
#pragma once

#include <array>
#include <atomic>
#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

#include "binaural/rosella_tables.h"

namespace kyr::dsp {
class FftPlan;
}

namespace kyr::hrtf::rosella {

inline constexpr int kRoomBands = 64;  // hybrid bands the room acts on
inline constexpr int kRoomTapWidth = 2 * kRoomBands;

class RoomFir {
public:
    using Complex = std::complex<double>;

    // Records `slots` slots (ears x 64 bands each) of the room's answer to a
    // unit impulse in every band at slot 0.  The alternate room mode leaves
    // ready() false and the taps zero.  The tables must have passed
    // check_room_tables unless the mode is the alternate one.  Allocation
    // failure propagates.
    RoomFir(const RosellaTables& tables, int slots);
    ~RoomFir();
    RoomFir(const RoomFir&) = delete;
    RoomFir& operator=(const RoomFir&) = delete;

    bool ready() const { return ready_; }
    int slots() const { return slots_; }
    // T x 128: slot, ear (0 left, 1 right), band (64).
    const std::vector<Complex>& taps() const { return taps_; }
    bool taps_finite() const;

    // Convolves `slots` slots of room input (77 hybrid bands per slot) with
    // the impulse, continuing the overlap tail of the previous call, and
    // adds the result to `out` (2 ears x 77 bands per slot; the room leaves
    // bands 64 to 76 alone).
    void convolve_add(const Complex* input, size_t slots, Complex* out);

    // convolve_add in pieces that may run at the same time: prepare once
    // for the call (at most `participants` pieces at a time); when it
    // returns true the impulse spectra for this transform size are to be
    // made, impulse_group for every group below kImpulseGroups; then
    // convolve_group for every group below kGroups.  Allocation failure
    // propagates from prepare only.
    static constexpr size_t kGroups = kRoomBands / 4;
    static constexpr size_t kImpulseGroups = kRoomTapWidth / 4;
    bool prepare(size_t slots, unsigned participants);
    void impulse_group(size_t group);
    void convolve_group(size_t group, const Complex* input, size_t slots, Complex* out);

    // Clears the overlap tail and drops the cached transforms.
    void reset();
    size_t cached_transform_size() const { return cached_size_; }

private:
    static constexpr size_t kGroup = 4;  // bands transformed together

    // The transform arrays of one group at a time: one set per participant,
    // claimed for the length of a group.
    struct Scratch {
        std::array<std::vector<Complex>, kGroup> spectra;  // M each: input spectra of a band group
        std::array<std::vector<Complex>, kGroup> work;     // M each
    };

    Scratch& claim();
    void release(const Scratch& scratch);

    int slots_ = 0;
    bool ready_ = false;
    std::vector<Complex> taps_;

    std::vector<Complex> tail_;             // 128 x (T - 1): ear, band, slot
    std::vector<Complex> impulse_spectra_;  // 128 x M: ear, band, bin
    std::vector<Scratch> scratch_;
    std::unique_ptr<std::atomic<bool>[]> scratch_taken_;
    size_t cached_size_ = 0;
    std::unique_ptr<dsp::FftPlan> forward_;
    std::unique_ptr<dsp::FftPlan> inverse_;
};

}  // namespace kyr::hrtf::rosella
