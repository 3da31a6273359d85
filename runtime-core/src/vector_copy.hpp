#pragma once
// A store's copy in memory of its vectors, which searches by meaning read,
// and the rule that keeps it current, written once for every backend. Keys
// are the events' order of recording (a file's rowid, a server's seq); the
// store moves a generation counter whenever vectors change below the
// highest key or are dropped. A copy of another generation or dimension is
// loaded anew; otherwise only the vectors above `loaded_upto` are read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "vectors.hpp"

namespace quenlith_core::vector_copy {

struct VectorCopy {
    bool loaded = false;
    std::int64_t loaded_upto = 0;  // the highest key whose vector the copy holds
    std::string generation;        // as recorded when the copy was made
    quenlith_vectors::VectorSet set;
};

// Whether the copy must be loaded anew from the store's present state.
[[nodiscard]] inline bool stale(const VectorCopy& copy, std::string_view generation, std::size_t dimension) noexcept {
    return !copy.loaded || copy.generation != generation || copy.set.dimension() != dimension;
}

// An empty copy of `generation`, with room for `expected` vectors.
[[nodiscard]] inline VectorCopy fresh(std::string generation, std::size_t dimension, std::size_t expected) {
    VectorCopy copy{false, 0, std::move(generation), quenlith_vectors::VectorSet(dimension)};
    copy.set.reserve(expected);
    return copy;
}

}  // namespace quenlith_core::vector_copy
