#include "ivf.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <queue>
#include <random>
#include <span>
#include <system_error>
#include <thread>

#include "kernels.hpp"

namespace quenlith_vectors::ivf {

namespace {

// Passes of k-means; the centroids hardly move after these on embeddings.
constexpr int kIterations = 10;
// Sample rows per list to train on: enough for each centroid to settle,
// few enough that training a million-row set takes about a second.
constexpr std::size_t kSamplePerList = 40;
// A row is filed under the best list of its two closest groups: a row near
// the border of two groups is filed where the closest list really is.
constexpr std::size_t kFileGroups = 2;
// Fixed seeds: the same rows give the same lists every time.
constexpr std::uint64_t kSampleSeed = 0x5157454e4c495448ULL;
constexpr std::uint64_t kGroupSeed = 0x9E3779B97F4A7C15ULL;
// Below this many items one thread does the work.
constexpr std::size_t kParallelItems = 4096;
constexpr std::size_t kMaxThreads = 2;
// Rows ahead whose memory a search asks for before scoring them.
constexpr std::size_t kPrefetchAhead = 2;

const std::int8_t* row_values(const Rows& rows, std::size_t row) noexcept {
    return rows.values + row * rows.dimension;
}

// Runs work(part, begin, end) over [0, count) in up to two parts, each on a
// thread of its own; `work` must not throw. Each part writes only its own
// items, so the outcome does not depend on how the parts ran.
template <class Work>
void in_parts(std::size_t count, std::size_t parts, Work&& work) {
    std::vector<std::thread> helpers;
    helpers.reserve(parts);
    for (std::size_t part = 1; part < parts; ++part) {
        const std::size_t begin = count * part / parts;
        const std::size_t end = count * (part + 1) / parts;
        try {
            helpers.emplace_back([&work, part, begin, end] { work(part, begin, end); });
        } catch (const std::system_error&) {  // no thread to be had: this one does that part too
            work(part, begin, end);
        }
    }
    work(0, 0, count / parts);
    for (std::thread& helper : helpers) helper.join();
}

std::size_t parts_for(std::size_t count) noexcept {
    if (count < kParallelItems) return 1;
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
}

// The centroid closest to `vector` (ties: the lowest index); `dots` holds
// at least `centroids.count` values.
std::uint32_t nearest(const Centroids& centroids, std::size_t first, std::size_t count, std::size_t dimension,
                      const std::int8_t* vector, std::int32_t* dots) noexcept {
    kernels::scan(centroids.values.data() + first * dimension, count, dimension, vector, dots);
    std::size_t best = 0;
    float best_score = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < count; ++i) {
        const float score = static_cast<float>(dots[i]) * centroids.scales[first + i];
        if (score > best_score) {
            best_score = score;
            best = i;
        }
    }
    return static_cast<std::uint32_t>(first + best);
}

void set_centroid(Centroids& centroids, std::size_t index, std::span<const float> direction) {
    const Quantized unit = quantize(direction);
    std::copy(unit.values.begin(), unit.values.end(), centroids.values.begin() + index * unit.values.size());
    centroids.scales[index] = unit.scale;
}

// Spherical k-means over the rows `members`: `count` unit centroids
// (fewer when there are fewer members), started from members picked by a
// generator of fixed seed.
Centroids kmeans(const Rows& rows, const std::vector<std::uint32_t>& members, std::size_t count,
                 std::uint64_t seed) {
    const std::size_t dimension = rows.dimension;
    Centroids centroids;
    centroids.count = std::min(count, members.size());
    centroids.values.resize(centroids.count * dimension);
    centroids.scales.resize(centroids.count);
    if (centroids.count == 0) return centroids;

    // mt19937_64's output is the same on every platform (its distributions
    // are not): a plain modulo keeps the pick portable.
    std::vector<std::uint32_t> order = members;
    std::mt19937_64 generator(seed);
    for (std::size_t i = 0; i < centroids.count; ++i) {
        const std::size_t pick = i + static_cast<std::size_t>(generator() % (order.size() - i));
        std::swap(order[i], order[pick]);
        const std::int8_t* source = row_values(rows, order[i]);
        std::copy(source, source + dimension, centroids.values.begin() + i * dimension);
        centroids.scales[i] = rows.scales[order[i]];
    }

    const std::size_t parts = parts_for(members.size());
    std::vector<std::vector<std::int32_t>> dots(parts, std::vector<std::int32_t>(centroids.count));
    std::vector<std::uint32_t> assignment(members.size(), std::numeric_limits<std::uint32_t>::max());
    std::vector<std::uint32_t> next(members.size());
    std::vector<float> sums(centroids.count * dimension);
    std::vector<std::size_t> sizes(centroids.count);
    for (int pass = 0; pass < kIterations; ++pass) {
        in_parts(members.size(), parts, [&](std::size_t part, std::size_t begin, std::size_t end) noexcept {
            for (std::size_t i = begin; i < end; ++i) {
                next[i] = nearest(centroids, 0, centroids.count, dimension, row_values(rows, members[i]),
                                  dots[part].data());
            }
        });
        if (next == assignment) break;
        assignment.swap(next);
        // Sums in member order, one thread: float additions in one order.
        std::fill(sums.begin(), sums.end(), 0.0f);
        std::fill(sizes.begin(), sizes.end(), 0);
        for (std::size_t i = 0; i < members.size(); ++i) {
            const std::size_t c = assignment[i];
            const std::int8_t* source = row_values(rows, members[i]);
            const float scale = rows.scales[members[i]];
            float* sum = sums.data() + c * dimension;
            for (std::size_t d = 0; d < dimension; ++d) sum[d] += static_cast<float>(source[d]) * scale;
            ++sizes[c];
        }
        for (std::size_t c = 0; c < centroids.count; ++c) {
            // A centroid that drew no member keeps where it was.
            if (sizes[c] > 0) set_centroid(centroids, c, std::span<const float>(sums.data() + c * dimension, dimension));
        }
    }
    return centroids;
}

}  // namespace

std::size_t InvertedLists::bytes() const noexcept {
    std::size_t total = groups_.values.capacity() + groups_.scales.capacity() * sizeof(float) +
                        leaves_.values.capacity() + leaves_.scales.capacity() * sizeof(float) +
                        first_leaf_.capacity() * sizeof(std::uint32_t) +
                        lists_.capacity() * sizeof(std::vector<std::uint32_t>);
    for (const auto& list : lists_) total += list.capacity() * sizeof(std::uint32_t);
    return total;
}

void InvertedLists::rebuild(const Rows& rows, std::size_t trained) {
    trained_ = std::min(trained, rows.count);
    filed_ = 0;
    lists_.clear();
    first_leaf_.clear();
    groups_ = Centroids{};
    leaves_ = Centroids{};
    if (trained_ == 0) return;
    const std::size_t dimension = rows.dimension;
    const std::size_t want_lists = std::max<std::size_t>(1, trained_ / kRowsPerList);
    const auto want_groups =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(std::sqrt(static_cast<double>(want_lists)))));

    // The sample: a seeded partial shuffle of the trained rows, then in row
    // order.
    std::vector<std::uint32_t> sample(trained_);
    std::iota(sample.begin(), sample.end(), 0U);
    const std::size_t sample_size = std::min(trained_, want_lists * kSamplePerList);
    std::mt19937_64 generator(kSampleSeed);
    for (std::size_t i = 0; i < sample_size; ++i) {
        const std::size_t pick = i + static_cast<std::size_t>(generator() % (sample.size() - i));
        std::swap(sample[i], sample[pick]);
    }
    sample.resize(sample_size);
    std::sort(sample.begin(), sample.end());

    groups_ = kmeans(rows, sample, want_groups, kGroupSeed);
    std::vector<std::vector<std::uint32_t>> members(groups_.count);
    {
        std::vector<std::int32_t> dots(groups_.count);
        for (std::uint32_t row : sample) {
            members[nearest(groups_, 0, groups_.count, dimension, row_values(rows, row), dots.data())].push_back(row);
        }
    }

    // Each group's lists, in proportion to its share of the sample; a group
    // that drew none keeps one list at its own centroid, so that every
    // group has somewhere to file.
    std::vector<Centroids> parts(groups_.count);
    std::size_t total = 0;
    for (std::size_t g = 0; g < groups_.count; ++g) {
        const double share = static_cast<double>(want_lists) * static_cast<double>(members[g].size()) /
                             static_cast<double>(sample.size());
        const auto count = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(share)));
        parts[g] = kmeans(rows, members[g], count, kGroupSeed + 1 + g);
        if (parts[g].count == 0) {
            parts[g].count = 1;
            parts[g].values.assign(groups_.values.begin() + static_cast<std::ptrdiff_t>(g * dimension),
                                   groups_.values.begin() + static_cast<std::ptrdiff_t>((g + 1) * dimension));
            parts[g].scales.assign(1, groups_.scales[g]);
        }
        total += parts[g].count;
    }
    leaves_.count = total;
    leaves_.values.reserve(total * dimension);
    leaves_.scales.reserve(total);
    first_leaf_.reserve(groups_.count + 1);
    for (const Centroids& part : parts) {
        first_leaf_.push_back(static_cast<std::uint32_t>(leaves_.scales.size()));
        leaves_.values.insert(leaves_.values.end(), part.values.begin(), part.values.end());
        leaves_.scales.insert(leaves_.scales.end(), part.scales.begin(), part.scales.end());
    }
    first_leaf_.push_back(static_cast<std::uint32_t>(total));
    lists_.assign(total, {});
    for (auto& list : lists_) list.reserve(trained_ / total + trained_ / (4 * total) + 1);
    file(rows, 0);
}

void InvertedLists::extend(const Rows& rows) {
    if (lists_.empty() || filed_ >= rows.count) return;
    file(rows, filed_);
}

std::uint32_t InvertedLists::list_of(const Rows& rows, std::size_t row, std::vector<std::int32_t>& dots) const {
    const std::size_t dimension = rows.dimension;
    const std::int8_t* vector = row_values(rows, row);
    // The closest groups, best first (ties: the lowest index).
    std::size_t chosen[kFileGroups] = {};
    float chosen_score[kFileGroups];
    std::fill(std::begin(chosen_score), std::end(chosen_score), -std::numeric_limits<float>::infinity());
    const std::size_t looked = std::min(kFileGroups, groups_.count);
    kernels::scan(groups_.values.data(), groups_.count, dimension, vector, dots.data());
    for (std::size_t g = 0; g < groups_.count; ++g) {
        const float score = static_cast<float>(dots[g]) * groups_.scales[g];
        for (std::size_t slot = 0; slot < looked; ++slot) {
            if (score > chosen_score[slot]) {
                for (std::size_t later = looked - 1; later > slot; --later) {
                    chosen[later] = chosen[later - 1];
                    chosen_score[later] = chosen_score[later - 1];
                }
                chosen[slot] = g;
                chosen_score[slot] = score;
                break;
            }
        }
    }
    std::uint32_t best = 0;
    float best_score = -std::numeric_limits<float>::infinity();
    // Lists in increasing order whatever the groups' order: equal scores go
    // to the lowest list.
    std::sort(chosen, chosen + looked);
    for (std::size_t slot = 0; slot < looked; ++slot) {
        const std::size_t first = first_leaf_[chosen[slot]];
        const std::size_t count = first_leaf_[chosen[slot] + 1] - first;
        const std::uint32_t leaf = nearest(leaves_, first, count, dimension, vector, dots.data());
        const float score = static_cast<float>(dots[leaf - first]) * leaves_.scales[leaf];
        if (score > best_score) {
            best_score = score;
            best = leaf;
        }
    }
    return best;
}

void InvertedLists::file(const Rows& rows, std::size_t first) {
    const std::size_t count = rows.count - first;
    std::size_t widest = groups_.count;
    for (std::size_t g = 0; g < groups_.count; ++g) widest = std::max<std::size_t>(widest, first_leaf_[g + 1] - first_leaf_[g]);
    const std::size_t parts = parts_for(count);
    std::vector<std::vector<std::int32_t>> dots(parts, std::vector<std::int32_t>(widest));
    std::vector<std::uint32_t> target(count);
    in_parts(count, parts, [&](std::size_t part, std::size_t begin, std::size_t end) noexcept {
        for (std::size_t i = begin; i < end; ++i) target[i] = list_of(rows, first + i, dots[part]);
    });
    for (std::size_t i = 0; i < count; ++i) lists_[target[i]].push_back(static_cast<std::uint32_t>(first + i));
    filed_ = rows.count;
}

std::vector<Match> InvertedLists::search(const Rows& rows, const Quantized& query, std::size_t k, std::size_t lists,
                                         std::size_t least_rows) const {
    std::vector<Match> best;
    if (k == 0 || lists_.empty()) return best;
    const std::size_t dimension = rows.dimension;
    std::vector<std::int32_t> dots(leaves_.count);
    kernels::scan(leaves_.values.data(), leaves_.count, dimension, query.values.data(), dots.data());
    std::vector<std::uint32_t> order(leaves_.count);
    std::iota(order.begin(), order.end(), 0U);
    std::vector<float> scores(leaves_.count);
    for (std::size_t i = 0; i < leaves_.count; ++i) scores[i] = static_cast<float>(dots[i]) * leaves_.scales[i];
    std::sort(order.begin(), order.end(), [&scores](std::uint32_t a, std::uint32_t b) {
        return scores[a] != scores[b] ? scores[a] > scores[b] : a < b;
    });

    std::vector<Match> storage;
    storage.reserve(k + 1);
    std::priority_queue<Match, std::vector<Match>, decltype(&kernels::better)> kept(&kernels::better,
                                                                                     std::move(storage));
    std::size_t read = 0;
    for (std::size_t i = 0; i < order.size() && (i < lists || read < least_rows); ++i) {
        const std::vector<std::uint32_t>& list = lists_[order[i]];
        for (std::size_t j = 0; j < list.size(); ++j) {
            // A list's rows lie apart in the block: the processor cannot
            // guess the next one, so every line of the row after next is
            // asked for while this one is scored.
            if (j + kPrefetchAhead < list.size()) {
                const std::int8_t* ahead = row_values(rows, list[j + kPrefetchAhead]);
                for (std::size_t line = 0; line < dimension; line += 64) __builtin_prefetch(ahead + line);
            }
            const std::uint32_t row = list[j];
            const std::int32_t product = kernels::dot(row_values(rows, row), query.values.data(), dimension);
            const Match match{rows.keys[row], static_cast<float>(product) * rows.scales[row] * query.scale};
            if (kept.size() < k) {
                kept.push(match);
            } else if (kernels::better(match, kept.top())) {
                kept.pop();
                kept.push(match);
            }
        }
        read += list.size();
    }
    best.reserve(kept.size());
    while (!kept.empty()) {
        best.push_back(kept.top());
        kept.pop();
    }
    std::reverse(best.begin(), best.end());
    return best;
}

}  // namespace quenlith_vectors::ivf
