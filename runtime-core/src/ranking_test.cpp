#include "ranking.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "stop_words.hpp"

namespace {

using namespace quenlith_core::ranking;
using quenlith_core::policy::RuntimePolicy;

TEST(Ranking, RarerWordsWeighMoreAndEveryWordWeighsSomething) {
    EXPECT_GT(inverse_document_frequency(1000, 1), inverse_document_frequency(1000, 100));
    EXPECT_GT(inverse_document_frequency(1000, 1000), 0.0);
    // A count above the rows (a stale statistic) is clamped, not negative.
    EXPECT_EQ(inverse_document_frequency(10, 50), inverse_document_frequency(10, 10));
}

TEST(Ranking, FrequencySaturatesAndLongMemoriesAreDamped) {
    EXPECT_EQ(saturated_frequency(0, 10, 10), 0.0);
    EXPECT_LT(saturated_frequency(1, 10, 10), saturated_frequency(2, 10, 10));
    EXPECT_LT(saturated_frequency(100, 10, 10), kTermSaturation + 1.0);
    EXPECT_GT(saturated_frequency(1, 5, 10), saturated_frequency(1, 50, 10));
    EXPECT_TRUE(std::isfinite(saturated_frequency(1, 5, 0)));
}

TEST(Ranking, CoverageIsTheShareOfDistinctWords) {
    EXPECT_EQ(coverage(0, 0), 0.0);
    EXPECT_EQ(coverage(1, 4), 0.5);
    EXPECT_EQ(coverage(9, 4), 1.0);
}

TEST(Ranking, SalienceFactorIsBoundedForEveryStoredValue) {
    const RuntimePolicy policy = RuntimePolicy::balanced();
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(salience_factor(0.0, policy), 1.0);
    EXPECT_EQ(salience_factor(-3.0, policy), 1.0);
    EXPECT_EQ(salience_factor(nan, policy), 1.0);
    EXPECT_EQ(salience_factor(inf, policy), kMaxSalienceFactor);
    EXPECT_DOUBLE_EQ(salience_factor(policy.hot_threshold, policy), 1.0 + kSalienceWeight / 2);
    EXPECT_LT(salience_factor(1e308, policy), kMaxSalienceFactor + 1e-12);
    EXPECT_LT(salience_factor(1.0, policy), salience_factor(4.0, policy));
}

// The two promises of the blend: salience orders equal matches, and cannot
// lift a memory matching one common word over one matching most of the query.
TEST(Ranking, SalienceOrdersEqualMatchesButNeverBeatsABetterMatch) {
    const RuntimePolicy policy = RuntimePolicy::coding();
    EXPECT_GT(search_score(2.0, 5.0, policy), search_score(2.0, 0.1, policy));
    const double idf_common = inverse_document_frequency(1000, 400);
    const double idf_rare = inverse_document_frequency(1000, 30);
    const double one_common_word = idf_common * saturated_frequency(1, 6, 6) * coverage(1, 3);
    const double most_words = (idf_common + idf_rare) * saturated_frequency(1, 6, 6) * coverage(2, 3);
    EXPECT_GT(search_score(most_words, 0.06, policy), search_score(one_common_word, 1e9, policy));
}

TEST(StopWords, FoldedFunctionWordsOnly) {
    for (const char* word : {"the", "what", "did", "we", "about", "after", "yourselves", "a"}) {
        EXPECT_TRUE(quenlith_core::stop_words::is_stop_word(word)) << word;
    }
    for (const char* word : {"cache", "restart", "The", "", "postgresql", "bug"}) {
        EXPECT_FALSE(quenlith_core::stop_words::is_stop_word(word)) << word;
    }
}

}  // namespace
