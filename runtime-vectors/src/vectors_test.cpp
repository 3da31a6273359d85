#include "vectors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace quenlith_vectors {
namespace {

std::vector<float> unit(std::size_t dimension, std::mt19937& rng) {
    std::normal_distribution<float> normal;
    std::vector<float> v(dimension);
    float norm = 0.0f;
    for (float& x : v) {
        x = normal(rng);
        norm += x * x;
    }
    for (float& x : v) x /= std::sqrt(norm);
    return v;
}

float exact_dot(const std::vector<float>& a, const std::vector<float>& b) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

TEST(Quantize, LargestMagnitudeMapsTo127AndZerosStayZero) {
    const std::vector<float> v = {0.6f, -0.8f, 0.2f, 0.0f};
    const Quantized q = quantize(v);
    EXPECT_FLOAT_EQ(q.scale, 1.0f / (127.0f * std::sqrt(0.75f * 0.75f + 1.0f + 0.25f * 0.25f)));
    EXPECT_EQ(q.values, (std::vector<std::int8_t>{95, -127, 32, 0}));

    const Quantized zeros = quantize(std::vector<float>(8, 0.0f));
    EXPECT_EQ(zeros.scale, 0.0f);
    EXPECT_EQ(zeros.values, std::vector<std::int8_t>(8, 0));
}

// Odd lengths take every path of the kernels: full steps and the tail.
TEST(Dot, MatchesTheScalarSumAtEveryLength) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(-127, 127);
    for (std::size_t n : {0U, 1U, 31U, 32U, 33U, 384U, 1000U}) {
        std::vector<std::int8_t> a(n), b(n);
        std::int32_t expected = 0;
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = static_cast<std::int8_t>(byte(rng));
            b[i] = static_cast<std::int8_t>(byte(rng));
            expected += a[i] * b[i];
        }
        EXPECT_EQ(dot(a, b), expected) << "length " << n;
    }
    // The extremes: every pair of products at the int16 bound.
    const std::vector<std::int8_t> high(64, 127), low(64, -127);
    EXPECT_EQ(dot(high, high), 64 * 127 * 127);
    EXPECT_EQ(dot(high, low), -64 * 127 * 127);
}

TEST(Similarity, ApproximatesTheCosineOfUnitVectors) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 50; ++trial) {
        const auto a = unit(384, rng);
        const auto b = unit(384, rng);
        EXPECT_NEAR(similarity(quantize(a), quantize(b)), exact_dot(a, b), 0.01);
        EXPECT_NEAR(similarity(quantize(a), quantize(a)), 1.0, 0.01);
    }
}

// An embedder's vectors need not be unit length: each is stored as its
// direction, so the similarity is the cosine, from the smallest components
// a float holds to the largest.
TEST(Similarity, IsTheCosineWhateverTheLength) {
    struct Case {
        std::vector<float> a, b;
        double cosine;
    };
    const float huge = 3e38f;
    const float tiny = 1e-38f;
    const std::vector<Case> cases = {
        {{3.0f, 4.0f}, {0.0f, 1.0f}, 0.8},
        {{0.0f, 0.5f}, {0.0f, 1.0f}, 1.0},
        {{-3.0f, -4.0f}, {0.0f, 10.0f}, -0.8},
        {{huge, huge}, {huge, huge}, 1.0},
        {{huge, -huge}, {tiny, tiny}, 0.0},
        {{tiny, 2 * tiny}, {2 * tiny, 4 * tiny}, 1.0},
        {{4e-45f, 0.0f}, {1.0f, 0.0f}, 1.0},  // a denormal
    };
    for (const Case& c : cases) {
        const float found = similarity(quantize(c.a), quantize(c.b));
        EXPECT_TRUE(std::isfinite(found));
        EXPECT_NEAR(found, c.cosine, 0.01) << c.a[0] << ", " << c.a[1];
    }
    std::mt19937 rng(5);
    for (int trial = 0; trial < 20; ++trial) {
        auto a = unit(384, rng);
        const auto b = unit(384, rng);
        const float expected = exact_dot(a, b);
        for (float& x : a) x *= 1000.0f;
        EXPECT_NEAR(similarity(quantize(a), quantize(b)), expected, 0.01);
    }
}

// At the most dimensions taken, two equal vectors of the largest values
// still sum in int32 without overflowing.
TEST(Similarity, HoldsAtTheMostDimensions) {
    const std::vector<float> ones(kMaxDimension, 1.0f);
    const Quantized q = quantize(ones);
    EXPECT_EQ(dot(q.values, q.values), static_cast<std::int32_t>(kMaxDimension) * 127 * 127);
    EXPECT_NEAR(similarity(q, q), 1.0, 0.01);
    std::vector<float> alternating(kMaxDimension, 1.0f);
    for (std::size_t i = 1; i < alternating.size(); i += 2) alternating[i] = -1.0f;
    EXPECT_NEAR(similarity(q, quantize(alternating)), 0.0, 0.01);
}

TEST(Unusable, SaysWhyAVectorCannotBeUsed) {
    EXPECT_EQ(unusable(std::vector<float>{}), "a vector needs at least one number");
    EXPECT_EQ(unusable(std::vector<float>{1.0f, std::nanf("")}), "a vector holds a number that is not finite");
    EXPECT_EQ(unusable(std::vector<float>{-INFINITY}), "a vector holds a number that is not finite");
    EXPECT_EQ(unusable(std::vector<float>(kMaxDimension + 1, 1.0f)),
              "the vector has 65537 dimensions; at most 65536 are taken (their dot product is summed in 32 bits)");
    EXPECT_EQ(unusable(std::vector<float>(kMaxDimension, 1.0f)), std::nullopt);
    EXPECT_EQ(unusable(std::vector<float>{3e38f, -3e38f, 0.0f}), std::nullopt);
}

TEST(VectorSet, RefusesAVectorOfAnotherDimension) {
    VectorSet set(4);
    const std::vector<std::int8_t> three = {1, 2, 3};
    EXPECT_FALSE(set.add(1, 1.0f, three));
    EXPECT_EQ(set.size(), 0U);
    EXPECT_TRUE(set.top_k(Quantized{1.0f, {1, 2, 3}}, 5).empty());
}

// The set's best k agree with sorting every exact similarity, whether one
// thread scans or two (above the parallel threshold), ties newest key first.
class TopK : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TopK, AgreesWithAFullSort) {
    const std::size_t count = GetParam();
    constexpr std::size_t kDimension = 48;
    std::mt19937 rng(3);
    VectorSet set(kDimension);
    std::vector<Quantized> stored;
    for (std::size_t i = 0; i < count; ++i) {
        stored.push_back(quantize(unit(kDimension, rng)));
        ASSERT_TRUE(set.add(static_cast<std::int64_t>(i), stored.back().scale, stored.back().values));
    }
    const Quantized query = quantize(unit(kDimension, rng));
    std::vector<Match> expected;
    for (std::size_t i = 0; i < count; ++i) {
        expected.push_back(Match{static_cast<std::int64_t>(i), static_cast<float>(dot(stored[i].values, query.values)) *
                                                                   stored[i].scale * query.scale});
    }
    std::sort(expected.begin(), expected.end(), [](const Match& a, const Match& b) {
        return a.similarity != b.similarity ? a.similarity > b.similarity : a.key > b.key;
    });
    for (std::size_t k : {1U, 10U, 200U}) {
        // Above kIndexThreshold top_k reads inverted lists; the scan of
        // every vector stays exact_top_k.
        std::vector<std::vector<Match>> answers = {set.exact_top_k(query, k)};
        if (count < kIndexThreshold) answers.push_back(set.top_k(query, k));
        for (const auto& best : answers) {
            ASSERT_EQ(best.size(), std::min(k, count));
            for (std::size_t i = 0; i < best.size(); ++i) {
                EXPECT_EQ(best[i].key, expected[i].key) << "rank " << i << " of k " << k;
                EXPECT_EQ(best[i].similarity, expected[i].similarity);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TopK, ::testing::Values(std::size_t{5}, std::size_t{3000}, std::size_t{140000}));

TEST(VectorSet, EqualSimilaritiesGoNewestKeyFirst) {
    VectorSet set(2);
    const std::vector<std::int8_t> same = {10, 0};
    for (std::int64_t key : {4, 9, 2}) ASSERT_TRUE(set.add(key, 0.1f, same));
    const auto best = set.top_k(Quantized{0.1f, {10, 0}}, 3);
    ASSERT_EQ(best.size(), 3U);
    EXPECT_EQ(best[0].key, 9);
    EXPECT_EQ(best[1].key, 4);
    EXPECT_EQ(best[2].key, 2);
}

}  // namespace
}  // namespace quenlith_vectors

namespace quenlith_vectors {
namespace {

// Keys added in increasing order are found by bisection, others by a scan;
// both give the similarity top_k gives.
TEST(VectorSet, SimilarityOfAKeyAgreesWithTopK) {
    for (const std::vector<std::int64_t>& keys :
         {std::vector<std::int64_t>{2, 5, 9, 40}, std::vector<std::int64_t>{9, 2, 40, 5}}) {
        std::mt19937 rng(5);
        VectorSet set(16);
        for (std::int64_t key : keys) {
            const Quantized q = quantize(unit(16, rng));
            ASSERT_TRUE(set.add(key, q.scale, q.values));
        }
        const Quantized query = quantize(unit(16, rng));
        for (const Match& match : set.top_k(query, keys.size())) {
            EXPECT_EQ(set.similarity_of(match.key, query), match.similarity);
        }
        EXPECT_FALSE(set.similarity_of(3, query).has_value());
        EXPECT_FALSE(set.similarity_of(2, Quantized{1.0f, {1, 2}}).has_value());
    }
}

}  // namespace
}  // namespace quenlith_vectors

namespace quenlith_vectors {
namespace {

// Vectors in clusters, as embeddings of texts on a few hundred subjects
// are: each a cluster's centre plus noise, at unit length.
class Clustered {
public:
    Clustered(std::size_t dimension, std::size_t clusters, unsigned seed) : dimension_(dimension), rng_(seed) {
        for (std::size_t c = 0; c < clusters; ++c) centres_.push_back(unit(dimension, rng_));
    }

    Quantized next() {
        std::uniform_int_distribution<std::size_t> pick(0, centres_.size() - 1);
        std::normal_distribution<float> noise(0.0f, 0.6f / std::sqrt(static_cast<float>(dimension_)));
        std::vector<float> v = centres_[pick(rng_)];
        for (float& x : v) x += noise(rng_);
        return quantize(v);
    }

    void fill(VectorSet& set, std::size_t count, std::int64_t first_key = 0) {
        for (std::size_t i = 0; i < count; ++i) {
            const Quantized q = next();
            ASSERT_TRUE(set.add(first_key + static_cast<std::int64_t>(i), q.scale, q.values));
        }
    }

private:
    std::size_t dimension_;
    std::mt19937 rng_;
    std::vector<std::vector<float>> centres_;
};

constexpr std::size_t kClusteredDimension = 64;
// Sets here build their lists from a quarter of the default threshold up,
// so that a test holds a few hundred thousand small vectors, not millions.
constexpr std::size_t kThreshold = kIndexThreshold / 4;

double overlap(const std::vector<Match>& found, const std::vector<Match>& exact) {
    std::size_t shared = 0;
    for (const Match& e : exact) {
        shared += static_cast<std::size_t>(
            std::any_of(found.begin(), found.end(), [&e](const Match& f) { return f.key == e.key; }));
    }
    return exact.empty() ? 1.0 : static_cast<double>(shared) / static_cast<double>(exact.size());
}

void expect_same(const std::vector<Match>& a, const std::vector<Match>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].key, b[i].key) << "rank " << i;
        EXPECT_EQ(a[i].similarity, b[i].similarity) << "rank " << i;
    }
}

// Just below the threshold a search is still the scan of every vector: no
// lists, and the exact answer for any k.
TEST(InvertedLists, NoneBelowTheThreshold) {
    Clustered data(kClusteredDimension, 200, 21);
    VectorSet set(kClusteredDimension, kThreshold);
    data.fill(set, kThreshold - 1);
    for (int q = 0; q < 20; ++q) {
        const Quantized query = data.next();
        expect_same(set.top_k(query, 10), set.exact_top_k(query, 10));
    }
    EXPECT_EQ(set.list_count(), 0U);
    EXPECT_EQ(set.probes(), 0U);
}

// Above it, the lists find at least 95 of every 100 of the exact closest
// 10 (and of the closest 100), each with the exact scan's similarity, in
// the exact scan's order.
class ListsRecall : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ListsRecall, FindTheExactScansClosest) {
    const std::size_t count = GetParam();
    Clustered data(kClusteredDimension, 200, 31);
    VectorSet set(kClusteredDimension, kThreshold);
    data.fill(set, count);
    ASSERT_GT(set.list_count(), 1U);
    ASSERT_LT(set.probes(), set.list_count());
    for (std::size_t k : {10U, 100U}) {
        double total = 0.0;
        constexpr int kQuestions = 100;
        for (int q = 0; q < kQuestions; ++q) {
            const Quantized query = data.next();
            const auto found = set.top_k(query, k);
            const auto exact = set.exact_top_k(query, k);
            ASSERT_EQ(found.size(), k);
            total += overlap(found, exact);
            for (std::size_t i = 0; i < found.size(); ++i) {
                EXPECT_EQ(set.similarity_of(found[i].key, query), found[i].similarity);
                if (i > 0) {
                    EXPECT_FALSE(found[i].similarity > found[i - 1].similarity) << "rank " << i;
                }
            }
        }
        EXPECT_GE(total / kQuestions, 0.95) << "k " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ListsRecall, ::testing::Values(kThreshold, 5 * kThreshold / 2));

// Vectors added after the lists were trained are filed by the next search:
// each new vector, asked for by itself, comes first. Enough of them to
// double the set train the lists again, and are found as well.
class ListsAppend : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ListsAppend, FindVectorsAddedAfterTraining) {
    const std::size_t added = GetParam();
    Clustered data(kClusteredDimension, 300, 41);
    VectorSet set(kClusteredDimension, kThreshold);
    data.fill(set, kThreshold + 1000);
    const std::size_t lists_before = set.list_count();
    (void)set.top_k(data.next(), 10);  // trains the lists on what is there

    const auto first_new = static_cast<std::int64_t>(set.size());
    std::vector<Quantized> fresh;
    for (std::size_t i = 0; i < added; ++i) {
        fresh.push_back(data.next());
        ASSERT_TRUE(set.add(first_new + static_cast<std::int64_t>(i), fresh.back().scale, fresh.back().values));
    }
    const std::size_t step = std::max<std::size_t>(1, added / 200);
    std::size_t found_in_few = 0;
    std::size_t checked = 0;
    for (std::size_t i = 0; i < added; i += step) {
        const auto best = set.top_k(fresh[i], 1);
        ASSERT_EQ(best.size(), 1U);
        // An equal vector may be there already; the newest key wins a tie,
        // so an exact copy among the old ones would not come first.
        EXPECT_EQ(best[0].key, set.exact_top_k(fresh[i], 1)[0].key) << "vector " << i;
        EXPECT_EQ(best[0].similarity, set.similarity_of(first_new + static_cast<std::int64_t>(i), fresh[i]));
        // Filed under (nearly always) its own nearest list: found reading
        // the closest few.
        found_in_few += static_cast<std::size_t>(set.probed_top_k(fresh[i], 1, 4)[0].key == best[0].key);
        ++checked;
    }
    EXPECT_GE(static_cast<double>(found_in_few), 0.95 * static_cast<double>(checked));
    if (set.size() >= 2 * kThreshold) {
        EXPECT_GT(set.list_count(), lists_before);
    } else {
        EXPECT_EQ(set.list_count(), lists_before);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, ListsAppend, ::testing::Values(std::size_t{50}, kThreshold + 5000));

// The lists are a function of the vectors: a set searched as it grew, one
// filled at once and a copy give the same answers.
TEST(InvertedLists, AnswersDependOnTheVectorsAlone) {
    constexpr std::size_t kCount = 3 * kThreshold;
    Clustered grown_data(kClusteredDimension, 300, 51);
    Clustered whole_data(kClusteredDimension, 300, 51);
    VectorSet grown(kClusteredDimension, kThreshold);
    VectorSet whole(kClusteredDimension, kThreshold);
    Clustered questions(kClusteredDimension, 300, 52);
    for (std::size_t filled = 0; filled < kCount; filled += kCount / 7) {
        grown_data.fill(grown, std::min(kCount / 7, kCount - filled), static_cast<std::int64_t>(filled));
        (void)grown.top_k(questions.next(), 10);
    }
    whole_data.fill(whole, kCount);
    ASSERT_EQ(grown.size(), whole.size());
    const VectorSet copy = whole;
    for (int q = 0; q < 30; ++q) {
        const Quantized query = questions.next();
        const auto answer = whole.top_k(query, 50);
        expect_same(grown.top_k(query, 50), answer);
        expect_same(copy.top_k(query, 50), answer);
        expect_same(whole.top_k(query, 50), answer);
    }
}

// Equal vectors above the threshold: ties go newest key first, as in the
// exact scan, and every one of them is in the same list.
TEST(InvertedLists, EqualVectorsGoNewestKeyFirst) {
    Clustered data(kClusteredDimension, 100, 61);
    VectorSet set(kClusteredDimension, kThreshold);
    data.fill(set, kThreshold);
    const Quantized same = data.next();
    for (std::int64_t key = 100000; key < 100300; ++key) ASSERT_TRUE(set.add(key, same.scale, same.values));
    const auto best = set.top_k(same, 20);
    ASSERT_EQ(best.size(), 20U);
    for (std::size_t i = 0; i < best.size(); ++i) EXPECT_EQ(best[i].key, 100299 - static_cast<std::int64_t>(i));
    expect_same(best, set.exact_top_k(same, 20));
}

}  // namespace
}  // namespace quenlith_vectors
