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

namespace {

TEST(Fusion, IdealRelevanceIsWhatAMemoryWithEveryWordOnceScores) {
    const double idf[] = {1.5, 0.5, 2.0};
    EXPECT_DOUBLE_EQ(ideal_relevance(idf, 3), 4.0);
    EXPECT_DOUBLE_EQ(ideal_relevance(idf, 3),
                     (idf[0] + idf[1] + idf[2]) * saturated_frequency(1, 7, 7) * coverage(3, 3));
    EXPECT_EQ(ideal_relevance(idf, 0), 0.0);
}

// relevance, ideal, cosine (NaN: the memory has no vector), fused.
struct FusionCase {
    double relevance;
    double ideal;
    double cosine;
    double fused;
};

TEST(Fusion, WordsBreakTiesByClosenessAndMeaningAloneStandsOnItsOwn) {
    const double none = std::numeric_limits<double>::quiet_NaN();
    const double span = kFullSimilarity - kMinSimilarity;
    const FusionCase cases[] = {
        {4.0, 4.0, none, 1.0},   // no vector: the words alone, unchanged in order
        {2.0, 4.0, none, 0.5},
        {4.0, 4.0, kFullSimilarity, 1.0 + kCloseness},  // words, raised by at most kCloseness
        {2.0, 4.0, 0.55, 0.5 * (1.0 + kCloseness * 0.25 / span)},
        {0.0, 4.0, kFullSimilarity, 1.0},  // meaning alone: as much as every word at full closeness
        {0.0, 4.0, 1.0, 1.0},              // ... and no more closer than that
        {4.0, 4.0, 1.0, 1.0 + kCloseness},
        {0.0, 4.0, 0.55, 0.25 / span},
        {1.0, 4.0, -0.2, 0.25},   // a negative cosine counts as no closeness
        {1.0, 4.0, 0.29, 0.25},   // below the floor: no closeness either
        {0.0, 4.0, 0.29, 0.0},    // ... so with no word it is no match at all
        {0.0, 4.0, kMinSimilarity, 0.0},    // nor at the floor itself
        {1.0, 4.0, kMinSimilarity, 0.25},   // no jump at the floor
        {1.0, 0.0, 0.55, 0.25 / span},      // no ideal: the words count for nothing
    };
    for (const FusionCase& c : cases) {
        const double* cosine = std::isnan(c.cosine) ? nullptr : &c.cosine;
        EXPECT_DOUBLE_EQ(fused_relevance(c.relevance, c.ideal, cosine), c.fused)
            << c.relevance << " / " << c.ideal << " with cosine " << c.cosine;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_DOUBLE_EQ(fused_relevance(4.0, 4.0, &nan), 1.0);
}

// The order fusion gives, case by case: each row is two memories of one
// question (relevance and cosine each; ideal 6), the first ranking above.
struct OrderCase {
    const char* why;
    double first_relevance;
    double first_cosine;
    double second_relevance;
    double second_cosine;
};

TEST(Fusion, OrdersMemoriesOfOneQuestion) {
    const OrderCase cases[] = {
        {"a paraphrase beats a stray common word", 0.0, 0.45, 0.4, 0.05},
        {"a paraphrase beats a stray word that is a little close too", 0.0, 0.55, 0.6, 0.35},
        {"topical closeness does not lift a weaker match over the fact", 3.0, 0.29, 2.7, 0.6},
        {"every word asked for beats meaning alone short of full closeness", 6.0, 0.0, 0.0, 0.8},
        {"among equal words the closer wins", 3.0, 0.5, 3.0, 0.4},
        {"a near tie goes to the closer", 3.0, 0.7, 3.1, 0.35},
        {"a word match below the floor beats meaning at the floor", 0.5, 0.1, 0.0, kMinSimilarity},
    };
    for (const OrderCase& c : cases) {
        EXPECT_GT(fused_relevance(c.first_relevance, 6.0, &c.first_cosine),
                  fused_relevance(c.second_relevance, 6.0, &c.second_cosine))
            << c.why;
    }
}

// A correction found by the words of what it corrects keeps that relevance
// and ranks by its own salience.
TEST(Ranking, RescaledScoreSwapsOnlyTheSalienceFactor) {
    const RuntimePolicy policy = RuntimePolicy::balanced();
    const double forgotten = search_score(2.0, 0.01, policy);
    EXPECT_DOUBLE_EQ(rescaled_score(forgotten, 0.01, 0.9, policy), search_score(2.0, 0.9, policy));
    EXPECT_DOUBLE_EQ(rescaled_score(forgotten, 0.01, 0.01, policy), forgotten);
}

}  // namespace
