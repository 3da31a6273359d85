#pragma once
// Vectors for search by meaning, as the store keeps them: each one scaled
// to unit length, then held as int8 values with one float scale (value x
// scale is the unit vector's component), so a 384-dimensional vector takes
// 388 bytes instead of 1536. The similarity of two vectors is their dot
// product, computed on the int8 values in int32 and scaled once: their
// cosine, off by about 1% of the scale's step at most, whatever lengths the
// embedder gave them.
//
// Pure computation: no I/O, no locks. A VectorSet is not safe to change
// while another thread reads it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quenlith_vectors {

struct Quantized {
    float scale = 0.0f;  // 0 for a vector of zeros
    std::vector<std::int8_t> values;
};

// The most components a vector may have: a dot product sums 127 x 127 per
// component in int32, which overflows past 133,143 of them.
inline constexpr std::size_t kMaxDimension = 65536;

// Why `vector` can be neither stored nor searched with ("the vector has
// 70000 dimensions; at most 65536 ..."), or nothing: it needs 1 to
// kMaxDimension components, each finite.
[[nodiscard]] std::optional<std::string> unusable(std::span<const float> vector);

// The vector at unit length: its largest magnitude maps to 127, every other
// component rounds to the nearest step, and the scale makes the whole one
// long. Components must be finite (unusable() says so); a vector of zeros
// stays zeros, with scale 0.
[[nodiscard]] Quantized quantize(std::span<const float> vector);

// Sum of a[i] x b[i] over the shorter of the two.
[[nodiscard]] std::int32_t dot(std::span<const std::int8_t> a, std::span<const std::int8_t> b) noexcept;

// The similarity of two quantized vectors: dot x scale x scale.
[[nodiscard]] float similarity(const Quantized& a, const Quantized& b) noexcept;

struct Match {
    std::int64_t key = 0;
    float similarity = 0.0f;
};

// Vectors of one dimension, each under a key of the caller's (the store's
// row id), in one contiguous block so that a scan reads memory in order.
class VectorSet {
public:
    VectorSet() = default;
    explicit VectorSet(std::size_t dimension) : dimension_(dimension) {}

    [[nodiscard]] std::size_t dimension() const noexcept { return dimension_; }
    [[nodiscard]] std::size_t size() const noexcept { return keys_.size(); }
    [[nodiscard]] std::size_t bytes() const noexcept {
        return values_.capacity() + scales_.capacity() * sizeof(float) + keys_.capacity() * sizeof(std::int64_t);
    }

    // Adds a vector; `values` must hold `dimension()` components (false,
    // and nothing added, otherwise). Each key is added once; added in
    // increasing order (as the store does), they are found by bisection.
    bool add(std::int64_t key, float scale, std::span<const std::int8_t> values);
    void reserve(std::size_t count);
    void clear() noexcept;

    // The `k` vectors most similar to `query`, most similar first; equal
    // similarities go newer key first.
    [[nodiscard]] std::vector<Match> top_k(const Quantized& query, std::size_t k) const;

    // The similarity of the vector under `key` to `query`; nothing when the
    // set has no such key.
    [[nodiscard]] std::optional<float> similarity_of(std::int64_t key, const Quantized& query) const;

private:
    std::size_t dimension_ = 0;
    std::vector<std::int8_t> values_;
    std::vector<float> scales_;
    std::vector<std::int64_t> keys_;
    bool ascending_ = true;  // every key added above the one before
};

}  // namespace quenlith_vectors
