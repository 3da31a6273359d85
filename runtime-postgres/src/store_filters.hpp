#pragma once
// The filters listings and searches share, written into a statement's text
// as placeholders, each value a parameter.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "error.hpp"
#include "quenlith_types.hpp"

namespace quenlith_postgres {

[[nodiscard]] RuntimeError nul_in_query(std::string_view value);

// SQLite's LIKE, which the SQLite store's text filter uses (store_filters.cpp).
[[nodiscard]] std::string content_like(const std::string& placeholder);
[[nodiscard]] std::string like_pattern(std::string_view text);

class Placeholders {
public:
    std::string next() {
        std::string name = "$";
        name += std::to_string(++count_);
        return name;
    }

private:
    int count_ = 0;
};

void append_filter(std::string& sql, Placeholders& placeholder, Params& params, const std::optional<std::string>& source,
                   std::optional<quenlith_types::EventKind> kind, std::optional<quenlith_types::MemoryTier> tier,
                   std::optional<double> min_salience);
// A window on the events' timestamps: `since` inclusive, `until` exclusive.
void append_window(std::string& sql, Placeholders& placeholder, Params& params, const std::optional<std::string>& since,
                   const std::optional<std::string>& until);
void append_metadata(std::string& sql, Placeholders& placeholder, Params& params,
                     const std::vector<quenlith_types::MetadataMatch>& metadata);

}  // namespace quenlith_postgres
