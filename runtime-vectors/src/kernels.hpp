#pragma once
// The dot-product kernels the exact scan and the inverted lists share:
// AVX2 where the processor has it, plain loops otherwise. Internal to
// runtime-vectors.

#include <cstddef>
#include <cstdint>

#include "vectors.hpp"

namespace quenlith_vectors::kernels {

// Sum of a[i] x b[i] for i below n.
[[nodiscard]] std::int32_t dot(const std::int8_t* a, const std::int8_t* b, std::size_t n) noexcept;

// The dot products of `query` with `rows` consecutive vectors of `dimension`
// components starting at `block`, into `out`.
void scan(const std::int8_t* block, std::size_t rows, std::size_t dimension, const std::int8_t* query,
          std::int32_t* out) noexcept;

// The order of results: more similar first, equal similarities newer key first.
[[nodiscard]] inline bool better(const Match& a, const Match& b) noexcept {
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.key > b.key;
}

}  // namespace quenlith_vectors::kernels
