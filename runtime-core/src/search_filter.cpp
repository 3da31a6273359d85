/*
 * Gives the search filters in two forms. `terms` lists conditions for stores that translate them,
 * in a fixed order, adding NotForgotten and NotOverridden unless the query includes those
 * memories. `keeps` and `keeps_metadata` test one memory in code against the same filters.
 */
#include "search_filter.hpp"

#include "metadata.hpp"

namespace quenlith_core::search_filter {

using quenlith_types::MemoryTier;
using quenlith_types::SearchQuery;

std::vector<Term> terms(const SearchQuery& query) {
    std::vector<Term> found;
    // Appends a term and returns it, so each caller sets only the one field its condition reads.
    auto add = [&](Condition condition) -> Term& {
        Term& term = found.emplace_back();
        term.condition = condition;
        return term;
    };
    if (!query.include_forgotten) add(Condition::NotForgotten);
    if (!query.include_overridden) add(Condition::NotOverridden);
    if (query.source) add(Condition::SourceIs).text = *query.source;
    if (query.tier) add(Condition::TierIs).tier = *query.tier;
    if (query.min_salience) add(Condition::SalienceAtLeast).number = *query.min_salience;
    if (query.since) add(Condition::AtOrAfter).text = *query.since;
    if (query.until) add(Condition::Before).text = *query.until;
    // The term points at the query's own match, so the query's metadata must stay unchanged while
    // the terms are in use.
    for (const auto& match : query.metadata) add(Condition::MetadataHas).match = &match;
    return found;
}

bool needs_timestamp(const SearchQuery& query) noexcept { return query.since || query.until; }

bool keeps(const SearchQuery& query, const Facts& facts) noexcept {
    if (facts.tier == MemoryTier::Forgotten && !query.include_forgotten) return false;
    if (facts.overridden && !query.include_overridden) return false;
    if (query.source && facts.source != *query.source) return false;
    if (query.tier && facts.tier != *query.tier) return false;
    // Written as a negated >= so that a NaN bound or a NaN salience keeps nothing.
    if (query.min_salience && !(facts.salience >= *query.min_salience)) return false;
    if (needs_timestamp(query)) {
        // With a window asked for, a timestamp the store could not read is outside it.
        if (!facts.timestamp) return false;
        const std::string_view text = *facts.timestamp;
        if (query.since && text < std::string_view(*query.since)) return false;
        if (query.until && !(text < std::string_view(*query.until))) return false;
    }
    return true;
}

bool keeps_metadata(const SearchQuery& query, const nlohmann::json& metadata) {
    // With no metadata filter, every memory is kept without the metadata being examined.
    return query.metadata.empty() || metadata::matches(metadata, query.metadata);
}

}  // namespace quenlith_core::search_filter
