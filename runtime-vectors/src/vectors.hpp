#pragma once
// Vectors for search by meaning, as the store keeps them: each one scaled
// to unit length, then held as int8 values with one float scale (value x
// scale is the unit vector's component), so a 384-dimensional vector takes
// 388 bytes instead of 1536. The similarity of two vectors is their dot
// product, computed on the int8 values in int32 and scaled once: their
// cosine, off by about 1% of the scale's step at most, whatever lengths the
// embedder gave them.
//
// Pure computation, no I/O. A VectorSet is not safe to change while another
// thread reads it; any number of threads may read it at once (the inverted
// lists it builds on a search are built under a lock of its own).

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Below this many vectors a search reads every one of them (about 25 ms
// for 256k of 384 dimensions on two cores); from it up, inverted lists.
// Measured on sentence embeddings (BENCHMARKS.md, "Vectors at scale"): the
// lists need about 128 of them read for the closest 10 to agree with the
// exact scan's 95 times in 100, which is a large share of the lists, and no
// faster than the scan, below about 256k vectors.
inline constexpr std::size_t kIndexThreshold = 262144;

// How many of the inverted lists a search reads: the closest 1/kProbeShare
// of them, at least kLeastProbes (all of them when there are fewer).
inline constexpr std::size_t kProbeShare = 16;
inline constexpr std::size_t kLeastProbes = 128;

// Vectors of one dimension, each under a key of the caller's (the store's
// row id), in one contiguous block so that a scan reads memory in order.
//
// From a threshold (kIndexThreshold unless the set is made with another)
// up, top_k reads inverted lists instead of every vector: k-means centroids
// trained, with a fixed seed, on the first threshold x 2^n vectors (the
// largest such count the set holds), and
// every vector filed under its nearest centroid. The first search after the
// set has doubled trains again; vectors added since the last search are
// filed by the next one. The lists are a function of the vectors alone, so
// a set gives the same answers however it was filled. They take 4 bytes a
// vector, beside the vector's own dimension + 4 + 8.
class VectorSet {
public:
    VectorSet();
    explicit VectorSet(std::size_t dimension, std::size_t index_threshold = kIndexThreshold);
    ~VectorSet();
    // A copy holds the same vectors and builds its own lists, the same ones.
    VectorSet(const VectorSet& other);
    VectorSet& operator=(const VectorSet& other);
    VectorSet(VectorSet&& other) noexcept;
    VectorSet& operator=(VectorSet&& other) noexcept;

    [[nodiscard]] std::size_t dimension() const noexcept { return dimension_; }
    [[nodiscard]] std::size_t size() const noexcept { return keys_.size(); }
    // The vectors, their keys and the inverted lists, in memory.
    [[nodiscard]] std::size_t bytes() const;

    // Adds a vector; `values` must hold `dimension()` components (false,
    // and nothing added, otherwise). Each key is added once; added in
    // increasing order (as the store does), they are found by bisection.
    bool add(std::int64_t key, float scale, std::span<const std::int8_t> values);
    void reserve(std::size_t count);
    void clear() noexcept;

    // The `k` vectors most similar to `query`, most similar first; equal
    // similarities go newer key first. Below the threshold, or
    // when k is a large share of them, the exact scan; otherwise the best of
    // the closest lists, which finds most (not all) of the exact scan's.
    [[nodiscard]] std::vector<Match> top_k(const Quantized& query, std::size_t k) const;

    // top_k by reading every vector, whatever the size.
    [[nodiscard]] std::vector<Match> exact_top_k(const Quantized& query, std::size_t k) const;

    // top_k from the closest `lists` inverted lists (top_k reads probes()
    // of them); the exact scan below the threshold. For measuring
    // what the lists find against exact_top_k.
    [[nodiscard]] std::vector<Match> probed_top_k(const Quantized& query, std::size_t k, std::size_t lists) const;

    // The number of inverted lists for the vectors held (built if they are
    // not yet), and how many of them top_k reads; both 0 below the
    // threshold.
    [[nodiscard]] std::size_t list_count() const;
    [[nodiscard]] std::size_t probes() const;

    // The similarity of the vector under `key` to `query`; nothing when the
    // set has no such key.
    [[nodiscard]] std::optional<float> similarity_of(std::int64_t key, const Quantized& query) const;

private:
    struct Index;
    // The lists, brought up to date with the vectors held; under the lock.
    void catch_up(Index& index) const;

    // The rows the lists are trained on for the size held: threshold x 2^n,
    // the largest such count not above the size; none below the threshold.
    [[nodiscard]] std::size_t trained_rows() const noexcept;

    std::size_t dimension_ = 0;
    std::size_t index_threshold_ = kIndexThreshold;
    std::vector<std::int8_t> values_;
    std::vector<float> scales_;
    std::vector<std::int64_t> keys_;
    bool ascending_ = true;  // every key added above the one before
    std::unique_ptr<Index> index_;  // null only in a set moved from
};

}  // namespace quenlith_vectors
