#pragma once
// The records every layer exchanges: the three closed enumerations with their
// text forms, the recorded Event, the query filter and a memory as read back.
// Nothing here touches the database or Python.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "expected.hpp"
#include "timestamp.hpp"
#include "uuid.hpp"

namespace quenlith_types {

enum class EventKind : std::uint8_t { UserAction, Observation, Decision, Error, Correction };
enum class Importance : std::uint8_t { Low, Normal, High, Critical };
enum class MemoryTier : std::uint8_t { Hot, Warm, Cold, Forgotten };

// Text forms in declared order; the enumerators index these arrays.
inline constexpr std::array<std::string_view, 5> kEventKindTexts = {
    "user_action", "observation", "decision", "error", "correction"};
inline constexpr std::array<std::string_view, 4> kImportanceTexts = {
    "low", "normal", "high", "critical"};
inline constexpr std::array<std::string_view, 4> kMemoryTierTexts = {
    "hot", "warm", "cold", "forgotten"};
inline constexpr std::array<std::string_view, 4> kMemoryTierDisplayNames = {
    "Hot", "Warm", "Cold", "Forgotten"};

[[nodiscard]] constexpr std::string_view to_text(EventKind v) {
    return kEventKindTexts[static_cast<std::size_t>(v)];
}
[[nodiscard]] constexpr std::string_view to_text(Importance v) {
    return kImportanceTexts[static_cast<std::size_t>(v)];
}
[[nodiscard]] constexpr std::string_view to_text(MemoryTier v) {
    return kMemoryTierTexts[static_cast<std::size_t>(v)];
}
[[nodiscard]] constexpr std::string_view display_name(MemoryTier v) {
    return kMemoryTierDisplayNames[static_cast<std::size_t>(v)];
}

// Exact, case-sensitive parsing of a text form. The error is the message
// shown to callers, e.g. "unknown tier: 'Hot'. Expected: hot, warm, cold, forgotten".
[[nodiscard]] Expected<EventKind, std::string> parse_event_kind(std::string_view text);
[[nodiscard]] Expected<Importance, std::string> parse_importance(std::string_view text);
[[nodiscard]] Expected<MemoryTier, std::string> parse_memory_tier(std::string_view text);

// One recorded happening. Owns its texts and its JSON value.
struct Event {
    Uuid id;
    UtcDateTime timestamp;
    std::string source;
    EventKind kind = EventKind::Observation;
    std::string content;
    nlohmann::json metadata;  // null unless a caller sets it
    Importance importance = Importance::Normal;
    std::optional<Uuid> overrides;

    // A new event with a fresh version 4 id, the system's current UTC time,
    // null metadata, importance normal and no override. ("new" is a keyword.)
    // Throws InternalFault when the system clock reads before 1970.
    static Event create(std::string source, EventKind kind, std::string content);
};

// A broken invariant (a clock before 1970, an abandoned store lock). Unlike
// ordinary failures these are thrown, and the Python binding turns them into
// its internal-fault exception.
class InternalFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The system clock as an instant; throws InternalFault before 1970.
[[nodiscard]] UtcDateTime system_now_or_throw();

// The filter of a memory query; every field optional.
struct MemoryQuery {
    std::optional<std::string> text;
    std::optional<std::string> source;
    std::optional<EventKind> kind;
    std::optional<MemoryTier> tier;
    std::optional<double> min_salience;
    std::optional<std::uint64_t> limit;  // 20 when absent
};

// One memory as a query returns it.
struct ScoredMemory {
    Event event;  // its `overrides` is always absent
    double salience = 0.0;
    MemoryTier tier = MemoryTier::Hot;
    std::uint32_t occurrence_count = 0;
    UtcDateTime last_accessed;
    bool is_overridden = false;
};

// One condition of a metadata filter: the event's metadata is an object
// whose top-level `key` holds a JSON value equal to `value`, a scalar
// (null, true, false, a number or a string; numbers compare by value).
struct MetadataMatch {
    std::string key;
    nlohmann::json value;
};

// The filter of a ranked search. `text` is free text, never a query syntax.
struct SearchQuery {
    std::string text;
    std::optional<std::string> source;
    std::optional<MemoryTier> tier;
    std::optional<double> min_salience;
    std::uint64_t limit = 10;
    bool include_forgotten = false;
    bool include_overridden = false;
    bool distinct = true;  // one answer per (source, content), its strongest copy
    // A window on the events' timestamps, as stored texts (UTC): `since`
    // inclusive, `until` exclusive.
    std::optional<std::string> since;
    std::optional<std::string> until;
    // Multiplies the score of the memories of each source named (finite,
    // positive weights); other sources weigh 1.
    std::vector<std::pair<std::string, double>> source_weights;
    std::vector<MetadataMatch> metadata;  // every one must hold
};

// What ranked a search result: its words only (the search had no query
// vector, or the memory has no vector), its meaning only (no word of the
// question is in it), or both.
enum class SearchRanking : std::uint8_t { Words, Meaning, Hybrid };

[[nodiscard]] constexpr std::string_view to_text(SearchRanking ranking) noexcept {
    switch (ranking) {
        case SearchRanking::Meaning: return "meaning";
        case SearchRanking::Hybrid: return "hybrid";
        case SearchRanking::Words: break;
    }
    return "words";
}

// One memory as a search returns it.
struct SearchHit {
    ScoredMemory memory;
    std::vector<Uuid> overridden_by;  // the events correcting this one, oldest first
    double relevance = 0.0;           // how well the words match
    double score = 0.0;               // what the results are sorted by
    std::optional<double> similarity;  // cosine of the memory's vector and the question's, when both exist
    SearchRanking ranking = SearchRanking::Words;
    // Whether this memory's event overrides another (the store knows it as
    // it reads the result), and if so the memories of its chain it
    // corrects, oldest first.
    bool overrides_another = false;
    std::vector<ScoredMemory> corrects;
    std::optional<double> reranked;  // the caller's reranker's score, for the results it re-ordered
};

}  // namespace quenlith_types
