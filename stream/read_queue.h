// A growable queue consumed from the front by advancing a read position;
// consumed values are moved out of the way lazily.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kyr::stream {

template <class T>
struct ReadQueue {
    std::vector<T> data;
    uint64_t read = 0;

    size_t unread() const { return data.size() - static_cast<size_t>(read); }
    const T* front() const { return data.data() + read; }
    void clear() {
        data.clear();
        read = 0;
    }
    // Takes n values and compacts.
    void consume(size_t n, uint64_t compact_after) {
        read += n;
        compact(compact_after);
    }
    // A queue read completely is emptied at once; otherwise the unread
    // values move to the front only once more than `compact_after` values
    // lie consumed before them.
    void compact(uint64_t compact_after) {
        if (read == data.size()) {
            clear();
        } else if (read > compact_after) {
            data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(read));
            read = 0;
        }
    }
};

// Input queues move their unread values once more than 2^20 - 1 values were
// consumed; the output queue once more than 2^20 values were pulled.
inline constexpr uint64_t kInputCompactAfter = 1048575;
inline constexpr uint64_t kOutputCompactAfter = 1048576;
// The personalized-headphone output waiting for release is emptied only
// when it was released completely.
inline constexpr uint64_t kNeverCompact = UINT64_MAX;

}  // namespace kyr::stream
