/*
 * Implements the ranking formulas as pure functions. A store combines idf, saturated frequency and
 * coverage into a relevance, may fuse it with a cosine, and search_score then multiplies it by the
 * salience factor.
 */
#include "ranking.hpp"

#include <algorithm>
#include <cmath>

namespace quenlith_core::ranking {

double inverse_document_frequency(double rows, double rows_with_word) {
    // Clamping keeps N - n + 0.5 at least 0.5: a word in all 100 of 100 rows gives log1p(0.5 /
    // 100.5), about 0.005.
    if (rows_with_word > rows) rows_with_word = rows;
    return std::log1p((rows - rows_with_word + 0.5) / (rows_with_word + 0.5));
}

double saturated_frequency(double frequency, double length, double average_length) {
    if (frequency <= 0.0) return 0.0;
    const double relative_length = average_length > 0.0 ? length / average_length : 1.0;
    const double damping = kTermSaturation * (1.0 - kLengthNormalisation + kLengthNormalisation * relative_length);
    // A word appearing once in a memory of average length gives 1 x 2.2 / (1 + 1.2) = 1, which is
    // the value ideal_relevance relies on.
    return frequency * (kTermSaturation + 1.0) / (frequency + damping);
}

double coverage(std::size_t matched_words, std::size_t query_words) {
    if (query_words == 0) return 0.0;
    if (matched_words > query_words) matched_words = query_words;
    return std::sqrt(static_cast<double>(matched_words) / static_cast<double>(query_words));
}

double salience_factor(double salience, const policy::RuntimePolicy& policy) {
    if (std::isnan(salience) || salience <= 0.0) return 1.0;
    if (std::isinf(salience)) return kMaxSalienceFactor;
    const double half_point = policy.hot_threshold > 0.0 ? policy.hot_threshold : 1.0;
    // When s equals the hot threshold, the factor is 1 + 0.5 x 0.5 = 1.25.
    return 1.0 + kSalienceWeight * salience / (salience + half_point);
}

double search_score(double relevance, double salience, const policy::RuntimePolicy& policy) {
    return relevance * salience_factor(salience, policy);
}

double ideal_relevance(const double* idf, std::size_t words) {
    double sum = 0.0;
    for (std::size_t i = 0; i < words; ++i) sum += idf[i];
    // Each word once at the mean length: saturated frequency 1, coverage 1.
    return sum * saturated_frequency(1.0, 1.0, 1.0) * coverage(words, words);
}

double fused_relevance(double relevance, double ideal, const double* cosine) {
    const double words = ideal > 0.0 && relevance > 0.0 ? relevance / ideal : 0.0;
    if (cosine == nullptr) return words;
    if (!(*cosine > kMinSimilarity)) return words;  // NaN counts as no closeness
    // A cosine of 0.575 gives meaning 0.275 / 0.55 = 0.5; with words at 0.8, the relevance is 0.8
    // x 1.05 = 0.84.
    const double meaning = std::min(1.0, (*cosine - kMinSimilarity) / (kFullSimilarity - kMinSimilarity));
    return words > 0.0 ? words * (1.0 + kCloseness * meaning) : meaning;
}

double rescaled_score(double score, double from, double to, const policy::RuntimePolicy& policy) {
    // The factor is at least 1, so dividing out the old one never divides by zero.
    return score / salience_factor(from, policy) * salience_factor(to, policy);
}

}  // namespace quenlith_core::ranking
