#include "vectors.hpp"

#include <mutex>

#include <algorithm>
#include <cmath>
#include <queue>
#include <system_error>
#include <thread>

#include "ivf.hpp"
#include "kernels.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace quenlith_vectors {

namespace {

// The portable scan: plain loops that the compiler vectorises for the
// baseline instruction set.
std::int32_t dot_portable(const std::int8_t* a, const std::int8_t* b, std::size_t n) noexcept {
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]);
    return sum;
}

void scan_portable(const std::int8_t* block, std::size_t rows, std::size_t dimension, const std::int8_t* query,
                   std::int32_t* out) noexcept {
    for (std::size_t row = 0; row < rows; ++row) out[row] = dot_portable(block + row * dimension, query, dimension);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QUENLITH_HAVE_AVX2_SCAN 1

// AVX2: 32 products per step. maddubs multiplies unsigned by signed bytes,
// so each row's bytes go in as magnitudes and the query's take their signs;
// a pair of products is at most 2 x 127 x 127, inside int16.
__attribute__((target("avx2"))) std::int32_t dot_avx2(const std::int8_t* a, const std::int8_t* b,
                                                      std::size_t n) noexcept {
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i sum = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
        const __m256i pairs = _mm256_maddubs_epi16(_mm256_abs_epi8(x), _mm256_sign_epi8(y, x));
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(pairs, ones));
    }
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xB1));
    std::int32_t total = _mm_cvtsi128_si32(half);
    for (; i < n; ++i) total += static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]);
    return total;
}

__attribute__((target("avx2"))) void scan_avx2(const std::int8_t* block, std::size_t rows, std::size_t dimension,
                                               const std::int8_t* query, std::int32_t* out) noexcept {
    for (std::size_t row = 0; row < rows; ++row) out[row] = dot_avx2(block + row * dimension, query, dimension);
}

bool cpu_has_avx2() noexcept {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace

namespace kernels {

std::int32_t dot(const std::int8_t* a, const std::int8_t* b, std::size_t n) noexcept {
#ifdef QUENLITH_HAVE_AVX2_SCAN
    if (cpu_has_avx2()) return dot_avx2(a, b, n);
#endif
    return dot_portable(a, b, n);
}

void scan(const std::int8_t* block, std::size_t rows, std::size_t dimension, const std::int8_t* query,
          std::int32_t* out) noexcept {
#ifdef QUENLITH_HAVE_AVX2_SCAN
    if (cpu_has_avx2()) return scan_avx2(block, rows, dimension, query, out);
#endif
    scan_portable(block, rows, dimension, query, out);
}

}  // namespace kernels

namespace {

using kernels::better;

// Rows scanned at a time: their dot products fit in the first-level cache.
constexpr std::size_t kBlockRows = 1024;

}  // namespace

std::optional<std::string> unusable(std::span<const float> vector) {
    if (vector.empty()) return "a vector needs at least one number";
    if (vector.size() > kMaxDimension) {
        return "the vector has " + std::to_string(vector.size()) + " dimensions; at most " +
               std::to_string(kMaxDimension) + " are taken (their dot product is summed in 32 bits)";
    }
    for (float component : vector) {
        if (!std::isfinite(component)) return "a vector holds a number that is not finite";
    }
    return std::nullopt;
}

Quantized quantize(std::span<const float> vector) {
    Quantized quantized;
    quantized.values.resize(vector.size());
    float largest = 0.0f;
    for (float component : vector) largest = std::max(largest, std::fabs(component));
    if (!(largest > 0.0f)) return quantized;  // zeros (or NaN, which callers rule out) stay zeros
    // Relative to the largest component, so that neither components near
    // the float maximum nor denormal ones overflow or vanish: each ratio is
    // at most 1, the length of the ratios between 1 and the dimension's root.
    double squares = 0.0;
    for (std::size_t i = 0; i < vector.size(); ++i) {
        const double ratio = static_cast<double>(vector[i]) / static_cast<double>(largest);
        squares += ratio * ratio;
        const double step = std::nearbyint(127.0 * ratio);
        quantized.values[i] = static_cast<std::int8_t>(std::clamp(step, -127.0, 127.0));
    }
    // The unit vector's largest component is 1 / length, and maps to 127.
    quantized.scale = static_cast<float>(1.0 / (127.0 * std::sqrt(squares)));
    return quantized;
}

std::int32_t dot(std::span<const std::int8_t> a, std::span<const std::int8_t> b) noexcept {
    return kernels::dot(a.data(), b.data(), std::min(a.size(), b.size()));
}

float similarity(const Quantized& a, const Quantized& b) noexcept {
    return static_cast<float>(dot(a.values, b.values)) * a.scale * b.scale;
}

struct VectorSet::Index {
    std::mutex lock;
    ivf::InvertedLists lists;
};

VectorSet::VectorSet() : index_(std::make_unique<Index>()) {}

VectorSet::VectorSet(std::size_t dimension, std::size_t index_threshold)
    : dimension_(dimension), index_threshold_(std::max<std::size_t>(1, index_threshold)),
      index_(std::make_unique<Index>()) {}

VectorSet::~VectorSet() = default;

VectorSet::VectorSet(const VectorSet& other)
    : dimension_(other.dimension_),
      index_threshold_(other.index_threshold_),
      values_(other.values_),
      scales_(other.scales_),
      keys_(other.keys_),
      ascending_(other.ascending_),
      index_(std::make_unique<Index>()) {}

VectorSet& VectorSet::operator=(const VectorSet& other) {
    if (this != &other) *this = VectorSet(other);
    return *this;
}

VectorSet::VectorSet(VectorSet&& other) noexcept = default;
VectorSet& VectorSet::operator=(VectorSet&& other) noexcept = default;

std::size_t VectorSet::bytes() const {
    std::size_t total =
        values_.capacity() + scales_.capacity() * sizeof(float) + keys_.capacity() * sizeof(std::int64_t);
    if (index_) {
        const std::lock_guard<std::mutex> held(index_->lock);
        total += index_->lists.bytes();
    }
    return total;
}

bool VectorSet::add(std::int64_t key, float scale, std::span<const std::int8_t> values) {
    if (values.size() != dimension_) return false;
    if (!keys_.empty() && key <= keys_.back()) ascending_ = false;
    values_.insert(values_.end(), values.begin(), values.end());
    scales_.push_back(scale);
    keys_.push_back(key);
    return true;
}

void VectorSet::reserve(std::size_t count) {
    values_.reserve(count * dimension_);
    scales_.reserve(count);
    keys_.reserve(count);
}

void VectorSet::clear() noexcept {
    values_.clear();
    scales_.clear();
    keys_.clear();
    ascending_ = true;
    if (index_) index_->lists = ivf::InvertedLists{};
}

std::optional<float> VectorSet::similarity_of(std::int64_t key, const Quantized& query) const {
    if (query.values.size() != dimension_) return std::nullopt;
    std::size_t index = keys_.size();
    if (ascending_) {
        const auto found = std::lower_bound(keys_.begin(), keys_.end(), key);
        if (found != keys_.end() && *found == key) index = static_cast<std::size_t>(found - keys_.begin());
    } else {
        const auto found = std::find(keys_.rbegin(), keys_.rend(), key);  // the newest copy of the key
        if (found != keys_.rend()) index = keys_.size() - 1 - static_cast<std::size_t>(found - keys_.rbegin());
    }
    if (index == keys_.size()) return std::nullopt;
    const std::int32_t product = kernels::dot(values_.data() + index * dimension_, query.values.data(), dimension_);
    return static_cast<float>(product) * scales_[index] * query.scale;
}

namespace {

using Kept = std::priority_queue<Match, std::vector<Match>, decltype(&better)>;

// The best `k` of rows [first, last) kept in `kept` (worst on top), with
// every buffer allocated beforehand: this runs on a thread of its own,
// where nothing may throw.
struct RangeScan {
    const std::int8_t* values;
    const float* scales;
    const std::int64_t* keys;
    std::size_t dimension;
    const Quantized* query;
    std::size_t k;
    std::size_t first;
    std::size_t last;
    std::vector<std::int32_t> dots;
    Kept kept;

    void run() noexcept {
        for (std::size_t start = first; start < last; start += kBlockRows) {
            const std::size_t rows = std::min(kBlockRows, last - start);
            kernels::scan(values + start * dimension, rows, dimension, query->values.data(), dots.data());
            for (std::size_t row = 0; row < rows; ++row) {
                const Match match{keys[start + row], static_cast<float>(dots[row]) * scales[start + row] * query->scale};
                if (kept.size() < k) {
                    kept.push(match);
                } else if (better(match, kept.top())) {
                    kept.pop();
                    kept.push(match);
                }
            }
        }
    }
};

Kept reserved_heap(std::size_t k) {
    std::vector<Match> storage;
    storage.reserve(k + 1);
    return Kept(&better, std::move(storage));
}

// Below this many vectors one thread scans them all; above it the scan is
// bound by memory bandwidth, and a second core's share of it halves the time.
constexpr std::size_t kParallelRows = 1U << 17;
constexpr std::size_t kMaxThreads = 2;

}  // namespace

namespace {

std::size_t probes_of(std::size_t lists) noexcept {
    return std::min(lists, std::max(kLeastProbes, (lists + kProbeShare - 1) / kProbeShare));
}

// However few lists are asked for, a search reads at least this many rows
// per result wanted, so that a large k is not starved.
constexpr std::size_t kRowsPerResult = 8;

}  // namespace

std::size_t VectorSet::trained_rows() const noexcept {
    const std::size_t size = keys_.size();
    if (size < index_threshold_) return 0;
    std::size_t trained = index_threshold_;
    while (trained <= size / 2) trained *= 2;
    return trained;
}

void VectorSet::catch_up(Index& index) const {
    const ivf::Rows rows{values_.data(), scales_.data(), keys_.data(), dimension_, keys_.size()};
    const std::size_t trained = trained_rows();
    if (index.lists.trained() != trained || index.lists.filed() > keys_.size()) {
        index.lists.rebuild(rows, trained);
    } else {
        index.lists.extend(rows);
    }
}

std::size_t VectorSet::list_count() const {
    if (!index_ || trained_rows() == 0) return 0;
    const std::lock_guard<std::mutex> held(index_->lock);
    catch_up(*index_);
    return index_->lists.list_count();
}

std::size_t VectorSet::probes() const { return probes_of(list_count()); }

std::vector<Match> VectorSet::top_k(const Quantized& query, std::size_t k) const {
    if (k == 0 || keys_.empty() || query.values.size() != dimension_) return {};
    if (!index_ || trained_rows() == 0 || k * kRowsPerResult * kProbeShare >= keys_.size()) {
        return exact_top_k(query, k);
    }
    std::size_t lists = 0;
    {
        const std::lock_guard<std::mutex> held(index_->lock);
        catch_up(*index_);
        lists = index_->lists.list_count();
    }
    return probed_top_k(query, k, probes_of(lists));
}

std::vector<Match> VectorSet::probed_top_k(const Quantized& query, std::size_t k, std::size_t lists) const {
    if (k == 0 || keys_.empty() || query.values.size() != dimension_) return {};
    if (!index_ || trained_rows() == 0) return exact_top_k(query, k);
    {
        const std::lock_guard<std::mutex> held(index_->lock);
        catch_up(*index_);
    }
    // Read without the lock: only a change to the set (not allowed while
    // others read it) makes the next catch_up change the lists.
    const ivf::Rows rows{values_.data(), scales_.data(), keys_.data(), dimension_, keys_.size()};
    return index_->lists.search(rows, query, k, lists, k * kRowsPerResult);
}

std::vector<Match> VectorSet::exact_top_k(const Quantized& query, std::size_t k) const {
    std::vector<Match> best;
    if (k == 0 || keys_.empty() || query.values.size() != dimension_) return best;
    std::size_t parts = 1;
    if (keys_.size() >= kParallelRows) {
        parts = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
    }
    std::vector<RangeScan> scans;
    scans.reserve(parts);
    for (std::size_t part = 0; part < parts; ++part) {
        scans.push_back(RangeScan{values_.data(), scales_.data(), keys_.data(), dimension_, &query, k,
                                  keys_.size() * part / parts, keys_.size() * (part + 1) / parts,
                                  std::vector<std::int32_t>(kBlockRows), reserved_heap(k)});
    }
    std::vector<std::thread> helpers;
    helpers.reserve(parts);
    for (std::size_t part = 1; part < parts; ++part) {
        try {
            helpers.emplace_back([&scan = scans[part]] { scan.run(); });
        } catch (const std::system_error&) {  // no thread to be had: this one scans that part too
            scans[part].run();
        }
    }
    scans[0].run();
    for (std::thread& helper : helpers) helper.join();

    for (RangeScan& scan : scans) {
        while (!scan.kept.empty()) {
            best.push_back(scan.kept.top());
            scan.kept.pop();
        }
    }
    std::sort(best.begin(), best.end(), better);
    if (best.size() > k) best.resize(k);
    return best;
}

}  // namespace quenlith_vectors
