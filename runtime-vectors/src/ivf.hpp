#pragma once
// Inverted lists over a VectorSet's rows, so that a question reads a few
// lists of vectors near it instead of every vector.
//
// Training: spherical k-means in two levels, with a fixed seed, on a sample
// of the first `trained` rows: a few dozen groups, then each group's sample
// split into lists in proportion to its size. Filing a row scores it
// against the groups, then against the lists of its closest groups only, so
// that filing a million rows costs about a hundred dot products each rather
// than one per list. The lists hold row numbers (4 bytes per vector), in
// increasing order; the vectors themselves stay where the set keeps them.
//
// Everything here is a function of the rows and `trained`: the same rows
// give the same centroids, the same lists and the same answers, whichever
// order of training and filing led to them.
//
// Internal to runtime-vectors; VectorSet decides when to train and file.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vectors.hpp"

namespace quenlith_vectors::ivf {

// A VectorSet's rows as the lists read them.
struct Rows {
    const std::int8_t* values = nullptr;
    const float* scales = nullptr;
    const std::int64_t* keys = nullptr;
    std::size_t dimension = 0;
    std::size_t count = 0;
};

// Unit centroids, quantized like the vectors, in one block.
struct Centroids {
    std::size_t count = 0;
    std::vector<std::int8_t> values;
    std::vector<float> scales;
};

// Rows a list holds on average right after training.
inline constexpr std::size_t kRowsPerList = 256;

class InvertedLists {
public:
    // Trains on the first `trained` rows of `rows` and files all of them.
    void rebuild(const Rows& rows, std::size_t trained);
    // Files the rows added since the last call: [filed(), rows.count).
    void extend(const Rows& rows);

    [[nodiscard]] std::size_t trained() const noexcept { return trained_; }
    [[nodiscard]] std::size_t filed() const noexcept { return filed_; }
    [[nodiscard]] std::size_t list_count() const noexcept { return lists_.size(); }
    [[nodiscard]] std::size_t bytes() const noexcept;

    // The best `k` rows of the `lists` lists whose centroids are closest to
    // `query`, in the exact scan's order; further lists are read while
    // fewer than `least_rows` rows have been.
    [[nodiscard]] std::vector<Match> search(const Rows& rows, const Quantized& query, std::size_t k,
                                            std::size_t lists, std::size_t least_rows) const;

private:
    [[nodiscard]] std::uint32_t list_of(const Rows& rows, std::size_t row, std::vector<std::int32_t>& dots) const;
    void file(const Rows& rows, std::size_t first);

    std::size_t trained_ = 0;
    std::size_t filed_ = 0;
    Centroids groups_;
    Centroids leaves_;                           // every list's centroid, grouped by group
    std::vector<std::uint32_t> first_leaf_;      // group g's lists are [first_leaf_[g], first_leaf_[g + 1])
    std::vector<std::vector<std::uint32_t>> lists_;
};

}  // namespace quenlith_vectors::ivf
