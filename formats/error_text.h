// How the archive and array readers report a failure: an optional error
// text and `false`.
#pragma once

#include <new>
#include <string>
#include <utility>

namespace kyr::io {

inline bool fail(std::string* error, std::string message) {
    if (error != nullptr) *error = std::move(message);
    return false;
}

// Runs `body`; memory exhaustion anywhere in it (a message text included)
// becomes a failure.  The short text fits a string's inline buffer, so
// storing it allocates nothing.
template <class Body>
bool guarded(std::string* error, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        if (error != nullptr) *error = "out of memory";
        return false;
    }
}

}  // namespace kyr::io
