// Holder for process-wide objects (FFT plans, tables) that are built once
// and deliberately never destroyed: a worker thread still running while the
// process exits and destroys its statics must not find a destroyed plan.
// Use it as a function-local static, which gives thread-safe one-time
// construction:
//     static const NeverDestroyed<FftPlan> plan(128, false);
//     fft_radix2(data, plan.get());
// The memory stays reachable from static storage, so leak checkers do not
// report it.
#pragma once

#include <new>
#include <utility>

namespace kyr::dsp {

template <class T>
class NeverDestroyed {
public:
    template <class... Args>
    explicit NeverDestroyed(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    // The held object's destructor is never run.
    ~NeverDestroyed() = default;
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace kyr::dsp
