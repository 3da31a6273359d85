// PostgresStore: the filters of listings and searches (store_filters.hpp).

#include "store_filters.hpp"

#include "json_text.hpp"

namespace quenlith_postgres {

using quenlith_types::MemoryTier;

RuntimeError nul_in_query(std::string_view value) {
    return RuntimeError::query("nul byte found in provided data at position: " + std::to_string(value.find('\0')),
                               Cause::InvalidArgument);
}

// SQLite's LIKE, which the SQLite store's text filter uses: '%' and '_' are
// wildcards, no escape character, ASCII letters match either case. ILIKE
// (which folds every letter) keeps a superset of those rows and costs a
// seventh of the exact test, which then only sees the rows ILIKE kept.
std::string content_like(const std::string& placeholder) {
    return " AND e.content ILIKE " + placeholder +
           " ESCAPE '' AND pg_catalog.translate(e.content, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', "
           "'abcdefghijklmnopqrstuvwxyz') LIKE " +
           placeholder + " ESCAPE ''";
}

std::string like_pattern(std::string_view text) {
    std::string pattern = "%";
    pattern += codec::fold_ascii(text);
    pattern += '%';
    return pattern;
}

// The filters listings and searches share, each value a parameter.
void append_filter(std::string& sql, Placeholders& placeholder, Params& params, const std::optional<std::string>& source,
                   std::optional<quenlith_types::EventKind> kind, std::optional<MemoryTier> tier,
                   std::optional<double> min_salience) {
    if (source) {
        sql.append(" AND e.source = ").append(placeholder.next());
        params.text(*source);
    }
    if (kind) {
        sql.append(" AND e.kind = ").append(placeholder.next());
        params.text(quenlith_types::to_text(*kind));
    }
    if (min_salience) {
        sql.append(" AND m.salience >= ").append(placeholder.next()).append("::double precision");
        params.real(*min_salience);
    }
    if (tier) {
        sql.append(" AND m.tier = ").append(placeholder.next());
        params.text(quenlith_types::to_text(*tier));
    }
}

// A window on the events' timestamps (stored UTC texts, which order as
// texts): `since` inclusive, `until` exclusive.
void append_window(std::string& sql, Placeholders& placeholder, Params& params, const std::optional<std::string>& since,
                   const std::optional<std::string>& until) {
    if (since) {
        sql.append(" AND e.\"timestamp\" >= ").append(placeholder.next());
        params.text(*since);
    }
    if (until) {
        sql.append(" AND e.\"timestamp\" < ").append(placeholder.next());
        params.text(*until);
    }
}

// The conditions of a metadata filter: each top-level key holds a JSON value
// equal to the filter's (jsonb equality: numbers by value, other types by
// type and value), as metadata.hpp defines a match.
void append_metadata(std::string& sql, Placeholders& placeholder, Params& params,
                     const std::vector<quenlith_types::MetadataMatch>& metadata) {
    for (const auto& match : metadata) {
        sql.append(" AND (e.metadata::jsonb -> ").append(placeholder.next()).append("::text) = ");
        sql.append(placeholder.next()).append("::jsonb");
        params.text(match.key).text(quenlith_types::write_json_compact(match.value));
    }
}

}  // namespace quenlith_postgres
