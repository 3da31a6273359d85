#include "postgres_store.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "erasure.hpp"
#include "forgotten.hpp"
#include "history.hpp"
#include "json_text.hpp"
#include "limit_rule.hpp"
#include "meaning_store.hpp"
#include "search_parts.hpp"
#include "pin_rules.hpp"
#include "candidates.hpp"
#include "ranking.hpp"
#include "stop_words.hpp"

namespace quenlith_postgres {

using quenlith_core::clock::SystemClock;
using quenlith_core::error::fail;
using quenlith_core::limits::check_limit;
using quenlith_core::policy::RuntimePolicy;
using quenlith_core::salience::HeuristicScorer;
using quenlith_core::store::PageCursor;
using quenlith_types::Event;
using quenlith_types::MemoryQuery;
using quenlith_types::MemoryTier;
using quenlith_types::ScoredMemory;
using quenlith_types::SearchHit;
using quenlith_types::SearchQuery;
using quenlith_types::UtcDateTime;

namespace {

// ---------------------------------------------------------------------------
// The schema

// The version the `schema_version` setting holds; a later layout raises it
// and migrates from the versions before.
constexpr int kSchemaVersion = 1;

// The classes of the two-key advisory locks; the second key is the store's.
constexpr std::int32_t kSchemaLockClass = 0x716c0001;
constexpr std::int32_t kSweepLockClass = 0x716c0002;

// `{s}` stands for the store's schema, a checked name in double quotes.
//
// Texts are compared and ordered as SQLite does, byte by byte: timestamps
// (ordered as texts by the time filters) carry the "C" collation. Ids are
// uuids, whose order is that of their lower-case hexadecimal text.
// Contents may be long, so the repeats of an event are found through their
// hashes (a b-tree entry holds at most about 2.7 kB). A memory carries its
// event's `seq` so that listings, strongest first and newest first among
// equals, read one index in order and stop at their limit.
//
// The search vector is generated from the texts: English stemming without
// stop words (a question of nothing but "what is it" still finds memories,
// as it does in SQLite), the content weighted A and the source B.
constexpr std::string_view kSchemaScript = R"(
CREATE SCHEMA IF NOT EXISTS {s};
CREATE TABLE {s}.store_settings (
    name text PRIMARY KEY,
    value text NOT NULL
);
CREATE TEXT SEARCH DICTIONARY {s}.quenlith_stem (TEMPLATE = pg_catalog.snowball, language = english);
CREATE TEXT SEARCH CONFIGURATION {s}.quenlith (COPY = pg_catalog.english);
ALTER TEXT SEARCH CONFIGURATION {s}.quenlith
    ALTER MAPPING FOR asciiword, asciihword, hword_asciipart, word, hword, hword_part WITH {s}.quenlith_stem;
CREATE TABLE {s}.events (
    seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    id uuid NOT NULL UNIQUE,
    "timestamp" text COLLATE "C" NOT NULL,
    source text NOT NULL,
    kind text NOT NULL,
    content text NOT NULL,
    metadata text NOT NULL DEFAULT '{}',
    importance text NOT NULL DEFAULT 'normal',
    search tsvector GENERATED ALWAYS AS (
        setweight(to_tsvector('{s}.quenlith'::regconfig, content), 'A') ||
        setweight(to_tsvector('{s}.quenlith'::regconfig, source), 'B')) STORED
);
CREATE INDEX events_timestamp ON {s}.events ("timestamp");
CREATE INDEX events_repeats ON {s}.events (md5(source), md5(content));
CREATE INDEX events_source ON {s}.events USING hash (source);
CREATE INDEX events_kind ON {s}.events (kind);
CREATE INDEX events_search ON {s}.events USING gin (search);
CREATE TABLE {s}.memory_state (
    event_id uuid PRIMARY KEY REFERENCES {s}.events (id),
    salience double precision NOT NULL,
    tier text NOT NULL DEFAULT 'hot',
    occurrence_count integer NOT NULL DEFAULT 1,
    last_accessed text NOT NULL,
    seq bigint NOT NULL
);
CREATE INDEX memory_rank ON {s}.memory_state (salience DESC, seq DESC);
CREATE INDEX memory_page ON {s}.memory_state (salience DESC, event_id);
CREATE INDEX memory_tier ON {s}.memory_state (tier, salience DESC, seq DESC);
CREATE TABLE {s}.overrides (
    source_id uuid NOT NULL REFERENCES {s}.events (id),
    target_id uuid NOT NULL REFERENCES {s}.events (id),
    PRIMARY KEY (source_id, target_id)
);
CREATE INDEX overrides_target ON {s}.overrides (target_id);
CREATE TABLE {s}.repeat_locks (
    key bigint PRIMARY KEY
);
CREATE TABLE {s}.snapshots (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    "timestamp" text NOT NULL,
    hot bigint NOT NULL,
    warm bigint NOT NULL,
    cold bigint NOT NULL,
    forgotten bigint NOT NULL
);
CREATE TABLE {s}.memory_pins (
    event_id uuid PRIMARY KEY REFERENCES {s}.events (id),
    pinned boolean NOT NULL DEFAULT false,
    floor_tier text,
    held_salience double precision,
    decay_from text
);
INSERT INTO {s}.store_settings (name, value) VALUES ('schema_version', '1');
)";

constexpr std::string_view kSchemaLock = "SELECT pg_catalog.pg_advisory_xact_lock($1::integer, $2::integer)";
constexpr std::string_view kSettingsExist = "SELECT pg_catalog.to_regclass($1) IS NOT NULL";
constexpr std::string_view kReadSetting = "SELECT value FROM store_settings WHERE name = $1";

// ---------------------------------------------------------------------------
// The statements. Names are unqualified: the session's search path is the
// store's schema (with pg_catalog searched first, as always).

// The columns of a memory row: 0-11 as SQLite's query rows, 12 the order
// events were recorded in, 13 whether the memory is pinned.
#define QUENLITH_MEMORY_SELECT                                                                    \
    "SELECT e.id, e.\"timestamp\", e.source, e.kind, e.content, e.metadata, e.importance,\n" \
    "       m.salience, m.tier, m.occurrence_count, m.last_accessed,\n"                         \
    "       EXISTS (SELECT 1 FROM overrides o WHERE o.target_id = e.id), e.seq,\n"              \
    "       COALESCE(p.pinned, false)"
#define QUENLITH_MEMORY_FROM                         \
    "\n  FROM events e\n"                           \
    "  JOIN memory_state m ON m.event_id = e.id\n"   \
    "  LEFT JOIN memory_pins p ON p.event_id = e.id"
#define QUENLITH_MEMORY_COLUMNS QUENLITH_MEMORY_SELECT QUENLITH_MEMORY_FROM

constexpr std::string_view kMemoryColumns = QUENLITH_MEMORY_COLUMNS;
constexpr std::string_view kById = QUENLITH_MEMORY_COLUMNS " WHERE e.id = $1";
constexpr int kSeqColumn = 12;
constexpr int kPinnedColumn = 13;

// A record holds the row of its (source, content) hash in `repeat_locks`
// until it commits: row locks live in the rows, so a batch may hold any
// number of them (advisory locks share a small table in the server's memory).
// Claimed and locked in the order of the keys, so that two batches never
// wait for each other in a circle.
constexpr std::string_view kClaimRepeats =
    "INSERT INTO repeat_locks (key) SELECT DISTINCT k FROM unnest($1::bigint[]) AS u (k) ORDER BY k\n"
    "    ON CONFLICT DO NOTHING";
constexpr std::string_view kLockRepeats =
    "SELECT key FROM repeat_locks WHERE key = ANY ($1::bigint[]) ORDER BY key FOR UPDATE";
constexpr std::string_view kCountRepeats =
    "SELECT count(*) FROM events"
    " WHERE md5(source) = md5($1) AND md5(content) = md5($2) AND source = $1 AND content = $2";
constexpr std::string_view kBegin = "BEGIN";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kCountRepeatsOfMany =
    "SELECT u.ordinal, (SELECT count(*) FROM events e\n"
    "                    WHERE md5(e.source) = md5(u.source) AND md5(e.content) = md5(u.content)\n"
    "                      AND e.source = u.source AND e.content = u.content)\n"
    "  FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS u (source, content, ordinal)";
constexpr std::string_view kInsertEvent =
    "WITH e AS (INSERT INTO events (id, \"timestamp\", source, kind, content, metadata, importance)\n"
    "           VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id, seq)\n"
    "INSERT INTO memory_state (event_id, salience, tier, occurrence_count, last_accessed, seq)\n"
    "     SELECT id, $8, $9, $10, $2, seq FROM e";
constexpr std::string_view kLinkAndDemote =
    "WITH l AS (INSERT INTO overrides (source_id, target_id) VALUES ($1, $2) ON CONFLICT DO NOTHING)\n"
    "UPDATE memory_state SET salience = salience * $3, tier = 'cold'\n"
    " WHERE event_id = $2 AND tier <> 'forgotten'";
constexpr std::string_view kLink =
    "INSERT INTO overrides (source_id, target_id) VALUES ($1, $2) ON CONFLICT DO NOTHING";
constexpr std::string_view kEventExists = "SELECT 1 FROM events WHERE id = $1";
constexpr std::string_view kCountEvents = "SELECT count(*) FROM events";
// All counts in one statement: one state of the store.
constexpr std::string_view kCountTiers =
    "SELECT (SELECT count(*) FROM events),\n"
    "       count(*) FILTER (WHERE tier = 'hot'), count(*) FILTER (WHERE tier = 'warm'),\n"
    "       count(*) FILTER (WHERE tier = 'cold'), count(*) FILTER (WHERE tier = 'forgotten')\n"
    "  FROM memory_state";
constexpr std::string_view kReadSnapshots =
    "SELECT \"timestamp\", hot, warm, cold, forgotten FROM snapshots ORDER BY id DESC LIMIT $1";
constexpr std::string_view kReadSalience =
    "SELECT salience FROM memory_state WHERE tier <> 'forgotten' ORDER BY salience DESC";
constexpr std::string_view kOverriddenBy =
    "SELECT o.source_id, e.\"timestamp\", e.seq FROM overrides o JOIN events e ON e.id = o.source_id\n"
    " WHERE o.target_id = $1";
constexpr std::string_view kTargets = "SELECT target_id FROM overrides WHERE source_id = $1";
constexpr std::string_view kSources = "SELECT source_id FROM overrides WHERE target_id = $1";

constexpr std::string_view kSweepLock = "SELECT pg_catalog.pg_advisory_xact_lock($1::integer, $2::integer)";
constexpr const char* kSweepCursor =
    "DECLARE quenlith_sweep NO SCROLL CURSOR FOR\n"
    "SELECT e.id, e.\"timestamp\", e.kind, e.importance, m.salience, m.tier, m.occurrence_count,\n"
    "       p.pinned, p.floor_tier, p.held_salience, p.decay_from, m.xmin\n"
    "  FROM memory_state m\n"
    "  JOIN events e ON e.id = m.event_id\n"
    "  LEFT JOIN memory_pins p ON p.event_id = m.event_id\n"
    " WHERE m.tier <> 'forgotten'";
constexpr const char* kSweepFetch = "FETCH FORWARD 5000 FROM quenlith_sweep";
constexpr const char* kEveryMemoryCursor = "DECLARE quenlith_every_memory NO SCROLL CURSOR FOR " QUENLITH_MEMORY_COLUMNS
                                           " ORDER BY e.id";
constexpr const char* kEveryMemoryFetch = "FETCH FORWARD 5000 FROM quenlith_every_memory";
// A memory is written back only while its row is the version the sweep read:
// whatever commits to it meanwhile (an override's demotion, a pin or an
// unpin, which rewrite the row) gives it a new version, and wins; the next
// sweep rescores it. A row another transaction is changing is waited for and
// then compared again.
constexpr std::string_view kSweepUpdate =
    "UPDATE memory_state m SET salience = u.salience, tier = u.tier\n"
    "  FROM unnest($1::uuid[], $2::double precision[], $3::text[], $4::xid[]) AS u (id, salience, tier, seen)\n"
    " WHERE m.event_id = u.id AND m.xmin = u.seen\n"
    " RETURNING m.event_id::text";
constexpr std::string_view kInsertSnapshot =
    "INSERT INTO snapshots (\"timestamp\", hot, warm, cold, forgotten)\n"
    "SELECT $1, count(*) FILTER (WHERE tier = 'hot'), count(*) FILTER (WHERE tier = 'warm'),\n"
    "       count(*) FILTER (WHERE tier = 'cold'), count(*) FILTER (WHERE tier = 'forgotten')\n"
    "  FROM memory_state";

// Which of a chunk's ids the store has; a restore sends a chunk's
// statements together.
constexpr std::string_view kPresentIds = "SELECT id::text FROM events WHERE id = ANY($1::uuid[])";
constexpr std::size_t kRestoreChunk = 1000;
constexpr std::string_view kAnalyze = "ANALYZE events, memory_state";
constexpr std::size_t kAnalyzeAfterRows = 10'000;
constexpr std::string_view kRestoreSnapshot =
    "INSERT INTO snapshots (\"timestamp\", hot, warm, cold, forgotten) VALUES ($1, $2, $3, $4, $5)";

constexpr std::string_view kReadCurrent =
    "SELECT e.\"timestamp\", e.kind, e.importance, m.salience, m.tier, m.occurrence_count, p.decay_from,\n"
    "       COALESCE(p.pinned, false)\n"
    "  FROM events e JOIN memory_state m ON m.event_id = e.id\n"
    "  LEFT JOIN memory_pins p ON p.event_id = e.id\n"
    " WHERE e.id = $1\n"
    "   FOR UPDATE OF m";
constexpr std::string_view kWriteMemory = "UPDATE memory_state SET salience = $1, tier = $2 WHERE event_id = $3";
// A new version of the memory's row, so that a sweep that read the memory
// before its pin changed does not write it back (kSweepUpdate).
constexpr std::string_view kTouchMemory = "UPDATE memory_state SET tier = tier WHERE event_id = $1";
constexpr std::string_view kPin =
    "INSERT INTO memory_pins (event_id, pinned, floor_tier, held_salience, decay_from) VALUES ($1, true, $2, $3, $4)\n"
    "  ON CONFLICT (event_id) DO UPDATE SET pinned = true, floor_tier = excluded.floor_tier,\n"
    "     held_salience = excluded.held_salience,\n"
    "     decay_from = COALESCE(excluded.decay_from, memory_pins.decay_from)";
constexpr std::string_view kUnpin =
    "UPDATE memory_pins SET pinned = false, floor_tier = NULL, held_salience = NULL, decay_from = $2\n"
    " WHERE event_id = $1";
constexpr std::string_view kWritePolicy =
    "INSERT INTO store_settings (name, value) VALUES ('policy', $1)\n"
    "  ON CONFLICT (name) DO UPDATE SET value = excluded.value";

// The words of a question as the store's text search reads them: each
// token the configuration turns into a lexeme, lower-cased for the stop
// word list. A hyphenated compound is left out; its parts are words.
constexpr std::string_view kQueryWords =
    "SELECT pg_catalog.lower(token), lexemes[1] FROM pg_catalog.ts_debug('quenlith', $1)\n"
    " WHERE alias NOT IN ('asciihword', 'hword', 'numhword') AND pg_catalog.cardinality(lexemes) > 0";

constexpr const char* kReadOnly = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

// The SQLite store's limits and messages, so that the same calls fail alike.
constexpr std::uint64_t kDefaultQueryLimit = 20;
constexpr auto kMaxRows = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::size_t kMaxQueryWords = 64;
// PostgreSQL indexes no word of 2047 bytes or more ("word is too long to be
// indexed") and refuses one in a tsquery ("word is too long in tsquery").
constexpr std::size_t kLongestLexeme = 2046;
constexpr std::size_t kSweepBatch = 5000;

RuntimeError storage(std::string detail) { return RuntimeError::storage(std::move(detail)); }

std::string with_schema(std::string_view script, const std::string& schema) {
    std::string out;
    out.reserve(script.size() + 64 * schema.size());
    for (std::size_t at = 0; at < script.size();) {
        const auto mark = script.find("{s}", at);
        if (mark == std::string_view::npos) {
            out.append(script.substr(at));
            break;
        }
        out.append(script.substr(at, mark - at)).append(schema);
        at = mark + 3;
    }
    return out;
}

std::int32_t store_key(std::string_view store_name) {
    return static_cast<std::int32_t>(static_cast<std::uint64_t>(codec::lock_key({store_name})) & 0x7fffffffU);
}

// ---------------------------------------------------------------------------
// Reading rows

template <class Enum, std::size_t N>
quenlith_types::Expected<Enum, std::string> read_enum(std::string_view stored,
                                                      const std::array<std::string_view, N>& forms) {
    auto index = quenlith_types::read_json_variant(stored, forms);
    if (!index) return fail(std::move(index).error());
    return static_cast<Enum>(index.value());
}

quenlith_types::Expected<std::uint64_t, std::string> read_unsigned(std::string_view text, std::uint64_t max) {
    std::uint64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc{} || result.ptr != text.data() + text.size() || value > max) {
        return fail("Integer " + std::string(text) + " out of range");
    }
    return value;
}

Result<std::uint64_t> count_at(const Rows& rows, int row, int column) {
    if (rows.size() <= row || rows.null(row, column)) return fail(storage("query returned no rows"));
    auto value = read_unsigned(rows.text(row, column), kMaxRows);
    if (!value) return fail(storage(std::move(value).error()));
    return value.value();
}

// Columns 0-11 of a memory row.
Result<ScoredMemory> read_memory(const Rows& rows, int row) {
    using namespace quenlith_types;
    for (int column = 0; column <= 11; ++column) {
        if (rows.null(row, column)) {
            return fail(storage("Invalid column type Null at index: " + std::to_string(column)));
        }
    }
    auto bad = [](std::string detail) { return fail(storage(std::move(detail))); };
    auto id = parse_uuid(rows.text(row, 0));
    if (!id) return bad(std::move(id).error());
    auto timestamp = parse_rfc3339(rows.text(row, 1), YearForm::FourDigitsOrSigned);
    if (!timestamp) return bad(std::move(timestamp).error());
    auto kind = read_enum<EventKind>(rows.text(row, 3), kEventKindTexts);
    if (!kind) return bad(std::move(kind).error());
    auto metadata = read_json_value(rows.text(row, 5));
    if (!metadata) return bad(std::move(metadata).error());
    auto importance = read_enum<Importance>(rows.text(row, 6), kImportanceTexts);
    if (!importance) return bad(std::move(importance).error());
    auto salience = codec::parse_double(rows.text(row, 7));
    if (!salience) return bad(std::move(salience).error());
    auto tier = read_enum<MemoryTier>(rows.text(row, 8), kMemoryTierTexts);
    if (!tier) return bad(std::move(tier).error());
    auto occurrences = read_unsigned(rows.text(row, 9), std::numeric_limits<std::uint32_t>::max());
    if (!occurrences) return bad(std::move(occurrences).error());
    auto last_accessed = parse_rfc3339(rows.text(row, 10), YearForm::FourDigitsOrSigned);
    if (!last_accessed) return bad(std::move(last_accessed).error());

    ScoredMemory memory;
    memory.event.id = id.value();
    memory.event.timestamp = timestamp.value();
    memory.event.source = codec::decode_text(rows.text(row, 2));
    memory.event.kind = kind.value();
    memory.event.content = codec::decode_text(rows.text(row, 4));
    memory.event.metadata = std::move(metadata).value();
    memory.event.importance = importance.value();
    memory.salience = salience.value();
    memory.tier = tier.value();
    memory.occurrence_count = static_cast<std::uint32_t>(occurrences.value());
    memory.last_accessed = last_accessed.value();
    memory.is_overridden = rows.flag(row, 11);
    return memory;
}

std::int64_t seq_at(const Rows& rows, int row) {
    std::int64_t value = 0;
    const std::string_view text = rows.text(row, kSeqColumn);
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

bool earlier(const UtcDateTime& a, std::int64_t a_seq, const UtcDateTime& b, std::int64_t b_seq) {
    if (a.seconds != b.seconds) return a.seconds < b.seconds;
    if (a.nanos != b.nanos) return a.nanos < b.nanos;
    return a_seq < b_seq;
}

// The events that override `id`, oldest first (by timestamp, then by the
// order they were recorded in).
Result<std::vector<quenlith_types::Uuid>> overridden_by(Connection& conn, const std::string& id) {
    auto rows = conn.run(kOverriddenBy, Params().text(id));
    if (!rows) return fail(std::move(rows).error());
    struct Correction {
        quenlith_types::Uuid id;
        UtcDateTime timestamp;
        std::int64_t seq;
    };
    std::vector<Correction> corrections;
    for (int row = 0; row < rows->size(); ++row) {
        auto source_id = quenlith_types::parse_uuid(rows->text(row, 0));
        auto timestamp = quenlith_types::parse_rfc3339(rows->text(row, 1), quenlith_types::YearForm::FourDigitsOrSigned);
        if (!source_id || !timestamp) continue;  // a link another program wrote badly names nothing readable
        std::int64_t seq = 0;
        const std::string_view text = rows->text(row, 2);
        std::from_chars(text.data(), text.data() + text.size(), seq);
        corrections.push_back(Correction{source_id.value(), timestamp.value(), seq});
    }
    std::sort(corrections.begin(), corrections.end(), [](const Correction& a, const Correction& b) {
        return earlier(a.timestamp, a.seq, b.timestamp, b.seq);
    });
    std::vector<quenlith_types::Uuid> ids;
    ids.reserve(corrections.size());
    for (const Correction& correction : corrections) ids.push_back(correction.id);
    return ids;
}

// A memory row with its links and pin.
Result<MemoryDetail> read_detail_row(Connection& conn, const Rows& rows, int row) {
    auto memory = read_memory(rows, row);
    if (!memory) return fail(std::move(memory).error());
    MemoryDetail detail{std::move(memory).value(), {}, rows.flag(row, kPinnedColumn)};
    if (detail.memory.is_overridden) {
        auto by = overridden_by(conn, detail.memory.event.id.to_hyphenated());
        if (!by) return fail(std::move(by).error());
        detail.overridden_by = std::move(by).value();
    }
    return detail;
}

struct Linked {
    MemoryDetail detail;
    std::int64_t seq = 0;
};

Result<std::optional<Linked>> read_linked(Connection& conn, const std::string& id) {
    auto rows = conn.run(kById, Params().text(id));
    if (!rows) return fail(std::move(rows).error());
    if (rows->size() == 0) return std::optional<Linked>();
    auto detail = read_detail_row(conn, *rows, 0);
    if (!detail) return fail(std::move(detail).error());
    return std::optional<Linked>(Linked{std::move(detail).value(), seq_at(*rows, 0)});
}

// Collects the ids reachable from `start` by `sql`, `start` excluded.
Result<void> follow(Connection& conn, std::string_view sql, const std::string& start, std::set<std::string>& seen) {
    std::deque<std::string> pending{start};
    while (!pending.empty()) {
        const std::string id = std::move(pending.front());
        pending.pop_front();
        auto rows = conn.run(sql, Params().text(id));
        if (!rows) return fail(std::move(rows).error());
        for (int row = 0; row < rows->size(); ++row) {
            std::string found(rows->text(row, 0));
            if (seen.insert(found).second) pending.push_back(std::move(found));
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// Recording

constexpr std::string_view kEventStored = "SELECT 1 FROM events WHERE id = $1";

// A write whose connection was lost while its COMMIT was on the way may have
// committed or not, and the event it stored tells which (a batch is stored
// whole or not at all, so its first event tells for all). The connection is
// made anew (waiting up to the busy timeout for a restarting server) and
// asked. Committed: the write succeeded. Not there: `lost` as it was, and
// the write changed nothing, so it is safe to do again. No answer: an error
// that says the outcome is unknown and names the event to look for.
Result<void> settle_lost_commit(Connection& conn, const quenlith_types::Uuid& first, RuntimeError lost) {
    if (!connection_lost(lost)) return fail(std::move(lost));
    const std::string id = first.to_hyphenated();
    auto answer = [&]() -> Result<bool> {
        if (auto ready = conn.reconnect_within_busy_timeout(); !ready) return fail(std::move(ready).error());
        auto rows = conn.run(kEventStored, Params().text(id));
        if (!rows) return fail(std::move(rows).error());
        return rows->size() > 0;
    }();
    if (answer && answer.value()) return {};
    if (answer) return fail(std::move(lost));
    return fail(RuntimeError::storage(
        std::string(kConnectionLost) + " while the write was being committed, and whether it was " +
            "stored is unknown (look for event " + id + " before writing it again): " +
            lost.detail().substr(std::min(lost.detail().size(), kConnectionLost.size() + 2)),
        Cause::CommitUnknown));
}

std::int64_t repeats_key(const std::string& store_name, const Event& event) {
    return codec::lock_key({store_name, event.source, event.content});
}

// Takes the locks of the (source, content) hashes in `keys`, an array
// literal, until the transaction ends: every earlier record of those texts
// has committed then, or is the transaction's own.
Result<void> lock_repeats(Connection& conn, const std::string& keys) {
    if (auto claimed = conn.run(kClaimRepeats, Params().text(keys)); !claimed) return fail(std::move(claimed).error());
    if (auto locked = conn.run(kLockRepeats, Params().text(keys)); !locked) return fail(std::move(locked).error());
    return {};
}

// The parameters of kInsertEvent: the event and its memory.
Params insert_params(const Event& event, double salience, MemoryTier tier, std::uint32_t occurrence_count) {
    Params insert;
    insert.text(event.id.to_hyphenated()).text(quenlith_types::format_rfc3339(event.timestamp)).text(event.source);
    insert.text(quenlith_types::to_text(event.kind)).text(event.content);
    insert.text(quenlith_types::write_json_compact(event.metadata)).text(quenlith_types::to_text(event.importance));
    insert.real(salience).text(quenlith_types::to_text(tier)).integer(occurrence_count);
    return insert;
}

// ---------------------------------------------------------------------------
// Pins (the rules: pin_rules.hpp)

std::optional<MemoryTier> stored_tier(const Rows& rows, int row, int column) {
    if (rows.null(row, column)) return std::nullopt;
    auto tier = quenlith_types::parse_memory_tier(rows.text(row, column));
    if (!tier) return std::nullopt;
    return tier.value();
}

std::optional<UtcDateTime> stored_instant(const Rows& rows, int row, int column) {
    if (rows.null(row, column)) return std::nullopt;
    auto instant = quenlith_types::parse_rfc3339(rows.text(row, column), quenlith_types::YearForm::FourDigitsOrSigned);
    if (!instant) return std::nullopt;
    return instant.value();
}

// What pinning and unpinning need of one memory.
struct Current {
    Event event;  // timestamp, kind and importance only
    double salience = 0.0;
    MemoryTier tier = MemoryTier::Hot;
    std::uint32_t occurrence_count = 1;
    std::optional<UtcDateTime> decay_from;
    bool pinned = false;
};

// The memory of `id`, its row locked until the transaction ends.
Result<std::optional<Current>> read_current(Connection& conn, const std::string& id) {
    auto rows = conn.run(kReadCurrent, Params().text(id));
    if (!rows) return fail(std::move(rows).error());
    if (rows->size() == 0) return std::optional<Current>();
    auto unreadable = [&] { return fail(storage("the memory of " + id + " cannot be read")); };
    for (int column = 0; column <= 5; ++column) {
        if (rows->null(0, column)) return unreadable();
    }
    auto instant = quenlith_types::parse_rfc3339(rows->text(0, 0), quenlith_types::YearForm::FourDigitsOrSigned);
    auto kind = quenlith_types::parse_event_kind(rows->text(0, 1));
    auto importance = quenlith_types::parse_importance(rows->text(0, 2));
    auto salience = codec::parse_double(rows->text(0, 3));
    auto tier = stored_tier(*rows, 0, 4);
    auto count = read_unsigned(rows->text(0, 5), std::numeric_limits<std::uint32_t>::max());
    if (!instant || !kind || !importance || !salience || !tier || !count) return unreadable();
    Current current;
    current.event.timestamp = instant.value();
    current.event.kind = kind.value();
    current.event.importance = importance.value();
    current.salience = salience.value();
    current.tier = *tier;
    current.occurrence_count = static_cast<std::uint32_t>(count.value());
    current.decay_from = stored_instant(*rows, 0, 6);
    current.pinned = rows->flag(0, 7);
    return std::optional<Current>(std::move(current));
}

// ---------------------------------------------------------------------------
// Listings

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

struct QueryWord {
    std::string folded;
    std::string lexeme;
};

// The distinct words of the question, in order, stop words left out unless
// there is nothing else (as the SQLite store reads a question).
Result<std::vector<QueryWord>> query_words(Connection& conn, const std::string& text) {
    auto rows = conn.run(kQueryWords, Params().text(text), Kind::Search);
    if (!rows) return fail(std::move(rows).error());
    std::vector<QueryWord> words;
    std::vector<QueryWord> stop_words;
    for (int row = 0; row < rows->size() && words.size() < kMaxQueryWords; ++row) {
        if (rows->null(row, 0) || rows->null(row, 1)) continue;
        QueryWord word{std::string(rows->text(row, 0)), std::string(rows->text(row, 1))};
        if (word.lexeme.empty()) continue;
        auto& list = quenlith_core::stop_words::is_stop_word(word.folded) ? stop_words : words;
        const bool seen = std::any_of(list.begin(), list.end(),
                                      [&](const QueryWord& other) { return other.folded == word.folded; });
        if (!seen) list.push_back(std::move(word));
    }
    if (words.empty()) {
        words = std::move(stop_words);
        if (words.size() > kMaxQueryWords) words.resize(kMaxQueryWords);
    }
    return words;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening

PostgresStore::PostgresStore(HeuristicScorer scorer, RuntimePolicy policy, std::unique_ptr<Connection> conn,
                             std::string store_name)
    : scorer_(std::move(scorer)), policy_(policy), conn_(std::move(conn)), store_name_(std::move(store_name)) {}

PostgresStore::~PostgresStore() = default;

namespace {

// Creates the schema when it is missing, under the schema's advisory lock,
// in one transaction: clients that open an empty database at the same
// moment create it once, and a failure leaves nothing behind.
Result<void> prepare_schema(Connection& conn, std::string_view store_name, bool create) {
    auto transaction = Transaction::begin(conn);
    if (!transaction) return fail(std::move(transaction).error());
    if (auto locked = conn.run(kSchemaLock, Params().integer(kSchemaLockClass).integer(store_key(store_name)));
        !locked) {
        return fail(std::move(locked).error());
    }
    auto exists = conn.run(kSettingsExist, Params().text(conn.schema() + ".store_settings"));
    if (!exists) return fail(std::move(exists).error());
    if (!exists->flag(0, 0)) {
        if (!create) {
            return fail(RuntimeError::storage("no store named \"" + std::string(store_name) + "\" in this database",
                                              Cause::NotFound));
        }
        if (auto created = conn.command(with_schema(kSchemaScript, conn.schema())); !created) return created;
        return transaction->commit();
    }
    auto version = conn.run(kReadSetting, Params().text("schema_version"));
    if (!version) return fail(std::move(version).error());
    if (version->size() == 0 || version->null(0, 0)) {
        return fail(RuntimeError::storage("schema \"" + std::string(store_name) + "\" holds a store_settings table but "
                                          "no schema version; it was not made by quenlith",
                                          Cause::Corrupt));
    }
    const std::string_view found = version->text(0, 0);
    if (found != std::to_string(kSchemaVersion)) {
        return fail(RuntimeError::storage("the store \"" + std::string(store_name) + "\" has schema version " +
                                              std::string(found) + "; this quenlith reads version " +
                                              std::to_string(kSchemaVersion),
                                          Cause::NotSupported));
    }
    return transaction->commit();
}

}  // namespace

Result<std::unique_ptr<PostgresStore>> PostgresStore::open(std::string_view url, RuntimePolicy policy,
                                                           OpenOptions options) {
    auto location = codec::parse_location(url);
    if (!location) {
        return fail(RuntimeError::storage("invalid PostgreSQL location: " + std::move(location).error(),
                                          Cause::InvalidArgument));
    }
    std::shared_ptr<quenlith_core::clock::ManualClock> replay_clock;
    quenlith_core::clock::ClockHandle clock;
    if (options.replay_start) {
        replay_clock = std::make_shared<quenlith_core::clock::ManualClock>(*options.replay_start);
        clock = replay_clock;
    } else {
        clock = std::make_shared<const SystemClock>();
    }
    std::unique_ptr<Connection> conn;
    {
        const CallerStepsAside aside(options.caller_lock);
        auto opened = Connection::open(*location, options.busy_timeout, options.caller_lock);
        if (!opened) return fail(std::move(opened).error());
        conn = std::move(opened).value();
        if (auto prepared = prepare_schema(*conn, location->store_name, options.create); !prepared) {
            return fail(std::move(prepared).error());
        }
    }
    std::unique_ptr<PostgresStore> store(
        new PostgresStore(HeuristicScorer(std::move(clock), policy), policy, std::move(conn), location->store_name));
    store->replay_clock_ = std::move(replay_clock);
    return store;
}

// ---------------------------------------------------------------------------
// Recording

// One transaction in two round trips: the first begins it, takes the lock
// of the event's text and counts its repeats (each statement runs once the
// one before it has, so the count sees every repeat committed before the
// lock was granted); the second stores the event and its memory, links and
// demotes a target, and commits.
Result<double> PostgresStore::record(const Event& event) const { return record_event(event, nullptr); }

// With a vector, the store's vector lock is taken first (meaning_store.hpp).
Result<double> PostgresStore::record_event(const Event& event, const quenlith_core::store::Embedding* vector) const {
    return conn_->with([&](Connection& conn) -> Result<double> {
        std::string keys = "{";  // a one-element array literal
        keys += std::to_string(repeats_key(store_name_, event));
        keys += '}';
        std::vector<Connection::Queued> counting{{kBegin, Params()}};
        if (vector != nullptr) counting.push_back(meaning::lock_statement(store_name_));
        counting.push_back({kClaimRepeats, Params().text(keys)});
        counting.push_back({kLockRepeats, Params().text(keys)});
        counting.push_back({kCountRepeats, Params().text(event.source).text(event.content)});
        std::vector<Rows> results;
        std::size_t failed_at = 0;
        Transaction transaction = Transaction::adopt(conn);
        if (auto counted = conn.run_pipelined(counting, failed_at, &results); !counted) {
            return fail(std::move(counted).error());
        }
        auto earlier_count = count_at(results.back(), 0, 0);
        if (!earlier_count) return fail(std::move(earlier_count).error());
        if (earlier_count.value() >= std::numeric_limits<std::uint32_t>::max()) {
            return fail(storage("Integer " + std::to_string(earlier_count.value() + 1) + " out of range"));
        }
        const auto occurrence_count = static_cast<std::uint32_t>(earlier_count.value() + 1);
        const double salience = scorer_.score(event, occurrence_count);
        std::optional<quenlith_vectors::Quantized> admitted;
        if (vector != nullptr) {
            auto checked = meaning::admit(conn, vector->model, vector->values);
            if (!checked) return fail(std::move(checked).error());
            admitted = std::move(checked).value();
        }

        std::vector<Connection::Queued> storing;
        storing.push_back({kInsertEvent, insert_params(event, salience, policy_.tier_for(salience), occurrence_count)});
        if (event.overrides) {
            storing.push_back(
                {kLinkAndDemote, Params()
                                    .text(event.id.to_hyphenated())
                                    .text(event.overrides->to_hyphenated())
                                    .real(quenlith_core::policy::kOverrideFactor)});
        }
        if (admitted) storing.push_back(meaning::write_statement(event.id, *admitted));
        storing.push_back({kCommit, Params()});
        if (auto stored = conn.run_pipelined(storing, failed_at); !stored) {
            if (auto settled = settle_lost_commit(conn, event.id, std::move(stored).error()); !settled) {
                return fail(std::move(settled).error());
            }
        }
        transaction.committed();
        return salience;
    });
}

// A batch is stored as a loop of `record` would store it, in a few round
// trips: with the locks of all its texts held, the repeats already stored
// are counted for every distinct text at once, the batch's own repeats are
// counted here, and each event's statements then run in order (pipelined),
// so an override of an earlier event of the batch finds it.
Result<std::vector<double>> PostgresStore::record_many(std::span<const Event> events, BatchFailure& failure) const {
    return record_events(events, {}, {}, failure);
}

// With vectors (one per event), the store's vector lock is taken first.
Result<std::vector<double>> PostgresStore::record_events(std::span<const Event> events, std::string_view model,
                                                         std::span<const std::vector<float>> vectors,
                                                         BatchFailure& failure) const {
    return conn_->with([&](Connection& conn) -> Result<std::vector<double>> {
        failure.index = 0;
        auto transaction = Transaction::begin(conn);
        if (!transaction) return fail(std::move(transaction).error());
        if (!vectors.empty()) {
            const Connection::Queued lock = meaning::lock_statement(store_name_);
            if (auto locked = conn.run(lock.sql, lock.params); !locked) return fail(std::move(locked).error());
        }
        std::optional<quenlith_vectors::Quantized> admitted;
        std::vector<double> saliences;
        saliences.reserve(events.size());
        if (!events.empty()) {
            std::string keys = "{";
            for (const Event& event : events) {
                if (keys.size() > 1) keys.push_back(',');
                keys.append(std::to_string(repeats_key(store_name_, event)));
            }
            keys.push_back('}');
            if (auto locked = lock_repeats(conn, keys); !locked) return fail(std::move(locked).error());

            // The distinct texts, each counted once.
            std::map<std::pair<std::string_view, std::string_view>, std::uint64_t> repeats;
            std::vector<std::string> sources;
            std::vector<std::string> contents;
            for (const Event& event : events) {
                if (repeats.try_emplace({event.source, event.content}, 0).second) {
                    sources.push_back(event.source);
                    contents.push_back(event.content);
                }
            }
            auto counted = conn.run(kCountRepeatsOfMany, Params().text(codec::text_array(sources)).text(
                                                             codec::text_array(contents)));
            if (!counted) return fail(std::move(counted).error());
            if (static_cast<std::size_t>(counted->size()) != sources.size()) {
                return fail(storage("the repeats of the batch could not be counted"));
            }
            for (int row = 0; row < counted->size(); ++row) {
                auto ordinal = read_unsigned(counted->text(row, 0), sources.size());
                auto stored = count_at(*counted, row, 1);
                if (!ordinal || ordinal.value() == 0 || !stored) {
                    return fail(storage("the repeats of the batch could not be counted"));
                }
                const std::size_t at = static_cast<std::size_t>(ordinal.value() - 1);
                repeats[{sources[at], contents[at]}] = stored.value();
            }

            std::vector<Connection::Queued> statements;
            std::vector<std::size_t> event_of;  // the event each statement stores
            statements.reserve(events.size());
            for (std::size_t index = 0; index < events.size(); ++index) {
                const Event& event = events[index];
                failure.index = index;
                std::uint64_t& count = repeats[{event.source, event.content}];
                if (count >= std::numeric_limits<std::uint32_t>::max()) {
                    return fail(storage("Integer " + std::to_string(count + 1) + " out of range"));
                }
                const auto occurrence_count = static_cast<std::uint32_t>(++count);
                const double salience = scorer_.score(event, occurrence_count);
                saliences.push_back(salience);
                const std::string id = event.id.to_hyphenated();
                statements.push_back({kInsertEvent, insert_params(event, salience, policy_.tier_for(salience),
                                                                  occurrence_count)});
                event_of.push_back(index);
                if (event.overrides) {
                    statements.push_back(
                        {kLinkAndDemote, Params().text(id).text(event.overrides->to_hyphenated()).real(quenlith_core::policy::kOverrideFactor)});
                    event_of.push_back(index);
                }
                if (!vectors.empty()) {
                    auto checked = meaning::admit_next(conn, model, vectors[index], admitted);
                    if (!checked) return fail(std::move(checked).error());
                    statements.push_back(meaning::write_statement(event.id, *admitted));
                    event_of.push_back(index);
                }
            }
            std::size_t failed_at = 0;
            if (auto stored = conn.run_pipelined(statements, failed_at); !stored) {
                failure.index = failed_at < event_of.size() ? event_of[failed_at] : events.size();
                return fail(std::move(stored).error());
            }
        }
        failure.index = events.size();
        if (auto committed = transaction->commit(); !committed) {
            if (events.empty()) return fail(std::move(committed).error());
            if (auto settled = settle_lost_commit(conn, events.front().id, std::move(committed).error()); !settled) {
                return fail(std::move(settled).error());
            }
            transaction->committed();
        }
        return saliences;
    });
}

// ---------------------------------------------------------------------------
// Listings

Result<std::vector<ScoredMemory>> PostgresStore::query(const MemoryQuery& query) const {
    // The SQLite store writes these values into its statement's text and
    // fails where they cannot stand there; so does this one, alike.
    if (query.source && query.source->find('\0') != std::string::npos) return fail(nul_in_query(*query.source));
    if (query.text && query.text->find('\0') != std::string::npos) return fail(nul_in_query(*query.text));
    if (query.min_salience && !std::isfinite(*query.min_salience)) {
        return fail(RuntimeError::query(std::isnan(*query.min_salience) ? "no such column: NaN" : "no such column: inf",
                                        Cause::InvalidArgument));
    }
    const std::uint64_t limit = query.limit.value_or(kDefaultQueryLimit);
    if (auto fits = check_limit(limit, RuntimeError::Kind::Query); !fits) return fail(std::move(fits).error());

    std::string sql(kMemoryColumns);
    sql.append(" WHERE m.tier <> 'forgotten'");
    Placeholders placeholder;
    Params params;
    append_filter(sql, placeholder, params, query.source, query.kind, query.tier, query.min_salience);
    if (query.text) {
        sql.append(content_like(placeholder.next()));
        params.text(like_pattern(*query.text));
    }
    // Equal saliences come newest first, as SQLite's salience index gives them.
    sql.append(" ORDER BY m.salience DESC, m.seq DESC LIMIT ").append(placeholder.next());
    params.integer(static_cast<std::int64_t>(limit));

    return conn_->with([&](Connection& conn) -> Result<std::vector<ScoredMemory>> {
        auto rows = conn.run_once(sql, params, Kind::Query);
        if (!rows) return fail(std::move(rows).error());
        std::vector<ScoredMemory> memories;
        memories.reserve(static_cast<std::size_t>(rows->size()));
        for (int row = 0; row < rows->size(); ++row) {
            auto memory = read_memory(*rows, row);
            if (!memory) return fail(std::move(memory).error());
            memories.push_back(std::move(memory).value());
        }
        return memories;
    });
}

namespace {

// The newest `limit` snapshots, oldest first.
Result<std::vector<Snapshot>> read_snapshots(Connection& conn, std::uint64_t limit) {
    auto rows = conn.run(kReadSnapshots, Params().integer(static_cast<std::int64_t>(limit)));
    if (!rows) return fail(std::move(rows).error());
    std::vector<Snapshot> snapshots;
    for (int row = rows->size() - 1; row >= 0; --row) {
        Snapshot snapshot;
        snapshot.timestamp = std::string(rows->text(row, 0));
        std::uint64_t* counts[] = {&snapshot.hot, &snapshot.warm, &snapshot.cold, &snapshot.forgotten};
        for (int i = 0; i < 4; ++i) {
            auto value = count_at(*rows, row, i + 1);
            if (!value) return fail(std::move(value).error());
            *counts[i] = value.value();
        }
        snapshots.push_back(std::move(snapshot));
    }
    return snapshots;
}

// Which stretch of a listing one statement reads. Each is a range of the
// page index (salience DESC, event_id), read in its order and stopped at
// the limit, so a page costs the same at any depth: a cursor inside a long
// run of equal saliences seeks to its id instead of stepping over the run.
enum class Stretch {
    FromTheTop,     // no cursor
    RestOfTheTie,   // the cursor's salience, ids after the cursor's
    BelowTheTie,    // saliences below the cursor's
};

// Adds the rows of `stretch` to the page until it holds `wanted` memories;
// one row beyond them sets the page's cursor instead.
Result<void> read_stretch(Connection& conn, const PageQuery& query, Stretch stretch, std::uint64_t wanted,
                          Page& page) {
    std::string sql(kMemoryColumns);
    sql.append(" WHERE true");
    if (!query.include_forgotten) sql.append(" AND m.tier <> 'forgotten'");
    Placeholders placeholder;
    Params params;
    append_filter(sql, placeholder, params, query.filter.source, query.filter.kind, query.filter.tier,
                  query.filter.min_salience);
    if (query.filter.text) {
        sql.append(content_like(placeholder.next()));
        params.text(like_pattern(*query.filter.text));
    }
    append_window(sql, placeholder, params, query.since, query.until);
    append_metadata(sql, placeholder, params, query.metadata);
    switch (stretch) {
        case Stretch::FromTheTop:
            sql.append(" ORDER BY m.salience DESC, m.event_id");
            break;
        case Stretch::RestOfTheTie:
            sql.append(" AND m.salience = ").append(placeholder.next()).append("::double precision");
            sql.append(" AND m.event_id > ").append(placeholder.next()).append("::uuid ORDER BY m.event_id");
            params.real(query.after->salience).text(query.after->id);
            break;
        case Stretch::BelowTheTie:
            sql.append(" AND m.salience < ").append(placeholder.next()).append("::double precision");
            sql.append(" ORDER BY m.salience DESC, m.event_id");
            params.real(query.after->salience);
            break;
    }
    // One row more than asked tells whether another page follows.
    const std::uint64_t missing = wanted - page.memories.size();
    sql.append(" LIMIT ").append(placeholder.next());
    params.integer(static_cast<std::int64_t>(missing >= kMaxRows ? kMaxRows : missing + 1));

    auto rows = conn.run_once(sql, params, Kind::Query);
    if (!rows) return fail(std::move(rows).error());
    for (int row = 0; row < rows->size(); ++row) {
        if (page.memories.size() == wanted) {
            const MemoryDetail& last = page.memories.back();
            page.next = PageCursor{last.memory.salience, last.memory.event.id.to_hyphenated()};
            return {};
        }
        auto detail = read_detail_row(conn, *rows, row);
        if (!detail) return fail(std::move(detail).error());
        page.memories.push_back(std::move(detail).value());
    }
    return {};
}

}  // namespace

Result<Page> PostgresStore::query_page(const PageQuery& query) const {
    if (auto fits = check_limit(query.filter.limit.value_or(0), RuntimeError::Kind::Query); !fits) {
        return fail(std::move(fits).error());
    }
    Page page;
    const std::uint64_t limit = query.filter.limit.value_or(20);
    const bool forgotten_only = query.filter.tier == MemoryTier::Forgotten;
    if (limit == 0 || (forgotten_only && !query.include_forgotten)) return page;
    // SQLite binds a NaN as NULL, which no salience reaches.
    if (query.filter.min_salience && std::isnan(*query.filter.min_salience)) return page;

    return conn_->with([&](Connection& conn) -> Result<Page> {
        // Both stretches of a page come from one state of the store.
        auto transaction = Transaction::begin(conn, kReadOnly);
        if (!transaction) return fail(std::move(transaction).error());
        if (!query.after) {
            if (auto read = read_stretch(conn, query, Stretch::FromTheTop, limit, page); !read) {
                return fail(std::move(read).error());
            }
        } else {
            for (const Stretch stretch : {Stretch::RestOfTheTie, Stretch::BelowTheTie}) {
                if (page.next) break;
                if (auto read = read_stretch(conn, query, stretch, limit, page); !read) {
                    return fail(std::move(read).error());
                }
            }
        }
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        return std::move(page);
    });
}

// One REPEATABLE READ transaction: every statement in it reads the state of
// its first. The memories come through a cursor, a batch at a time, so that
// a large store is never one result in memory twice.
Result<Contents> PostgresStore::read_all() const {
    return conn_->with([&](Connection& conn) -> Result<Contents> {
        auto transaction = Transaction::begin(conn, kReadOnly);
        if (!transaction) return fail(std::move(transaction).error());
        if (auto declared = conn.command(kEveryMemoryCursor); !declared) return fail(std::move(declared).error());
        Contents contents;
        for (;;) {
            auto rows = conn.run_once(kEveryMemoryFetch);
            if (!rows) return fail(std::move(rows).error());
            if (rows->size() == 0) break;
            for (int row = 0; row < rows->size(); ++row) {
                auto detail = read_detail_row(conn, *rows, row);
                if (!detail) return fail(std::move(detail).error());
                contents.memories.push_back(std::move(detail).value());
            }
        }
        auto snapshots = read_snapshots(conn, kMaxRows);
        if (!snapshots) return fail(std::move(snapshots).error());
        contents.snapshots = std::move(snapshots).value();
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        return contents;
    });
}

Result<std::uint64_t> PostgresStore::count() const {
    return conn_->with([](Connection& conn) -> Result<std::uint64_t> {
        auto rows = conn.run(kCountEvents);
        if (!rows) return fail(std::move(rows).error());
        return count_at(*rows, 0, 0);
    });
}

// ---------------------------------------------------------------------------
// Sweeps and statistics

// The sweep is one transaction: it waits for the store's sweep lock (a
// second sweep fails after the busy timeout), reads every live memory
// through a cursor, rescores it and writes the new values back in batches,
// appends the snapshot, lets `before_commit` see the result, and commits.
// Records by other clients go on meanwhile; a record that demotes a memory
// the sweep has written waits for the sweep's commit, and a memory that
// another client changed after the sweep read it keeps that change
// (kSweepUpdate). A sweep that fails
// leaves nothing changed.
Result<SweepResult> PostgresStore::sweep(const std::function<bool(const SweepResult&)>& before_commit,
                                         const std::function<bool()>& pause) const {
    return conn_->with([&](Connection& conn) -> Result<SweepResult> {
        auto transaction = Transaction::begin(conn);
        if (!transaction) return fail(std::move(transaction).error());
        auto locked = conn.run(kSweepLock, Params().integer(kSweepLockClass).integer(store_key(store_name_)));
        if (!locked) {
            if (locked.error().cause() == Cause::Busy) {
                return fail(RuntimeError::storage("another sweep of this store is still running", Cause::Busy));
            }
            return fail(std::move(locked).error());
        }
        if (auto declared = conn.command(kSweepCursor); !declared) return fail(std::move(declared).error());

        SweepResult result;
        for (;;) {
            auto rows = conn.run_once(kSweepFetch);
            if (!rows) return fail(std::move(rows).error());
            if (rows->size() == 0) break;
            std::string ids = "{";
            std::string saliences = "{";
            std::string tiers = "{";
            std::string versions = "{";
            // The moves of the memories sent to be written, by id.
            std::map<std::string, std::pair<MemoryTier, MemoryTier>, std::less<>> moves;
            std::size_t changed = 0;
            for (int row = 0; row < rows->size(); ++row) {
                for (int column = 0; column <= 6; ++column) {
                    if (rows->null(row, column)) {
                        return fail(storage("Invalid column type Null at index: " + std::to_string(column)));
                    }
                }
                Event event;
                auto timestamp =
                    quenlith_types::parse_rfc3339(rows->text(row, 1), quenlith_types::YearForm::FourDigitsOrSigned);
                if (!timestamp) return fail(storage(std::move(timestamp).error()));
                auto kind = read_enum<quenlith_types::EventKind>(rows->text(row, 2), quenlith_types::kEventKindTexts);
                if (!kind) return fail(storage(std::move(kind).error()));
                auto importance =
                    read_enum<quenlith_types::Importance>(rows->text(row, 3), quenlith_types::kImportanceTexts);
                if (!importance) return fail(storage(std::move(importance).error()));
                auto old_salience = codec::parse_double(rows->text(row, 4));
                if (!old_salience) return fail(storage(std::move(old_salience).error()));
                auto old_tier = read_enum<MemoryTier>(rows->text(row, 5), quenlith_types::kMemoryTierTexts);
                if (!old_tier) return fail(storage(std::move(old_tier).error()));
                auto occurrences = read_unsigned(rows->text(row, 6), std::numeric_limits<std::uint32_t>::max());
                if (!occurrences) return fail(storage(std::move(occurrences).error()));
                event.timestamp = timestamp.value();
                event.kind = kind.value();
                event.importance = importance.value();

                std::optional<quenlith_core::pins::PinState> entry;
                if (!rows->null(row, 7)) {
                    quenlith_core::pins::PinState pin;
                    pin.pinned = rows->flag(row, 7);
                    pin.floor = stored_tier(*rows, row, 8);
                    if (!rows->null(row, 9)) {
                        if (auto held = codec::parse_double(rows->text(row, 9))) pin.held_salience = held.value();
                    }
                    pin.decay_from = stored_instant(*rows, row, 10);
                    if (pin.pinned || pin.decay_from) entry = pin;
                }
                const auto [salience, tier] = quenlith_core::pins::rescore(
                    event, static_cast<std::uint32_t>(occurrences.value()), entry ? &*entry : nullptr, scorer_, policy_);
                count_move(result, old_tier.value(), tier);
                ++result.total_processed;
                // A memory whose values stay the same is not written again.
                if (std::memcmp(&salience, &old_salience.value(), sizeof salience) == 0 && tier == old_tier.value()) {
                    continue;
                }
                if (changed++ > 0) {
                    ids.push_back(',');
                    saliences.push_back(',');
                    tiers.push_back(',');
                    versions.push_back(',');
                }
                ids.append(rows->text(row, 0));
                saliences.append(codec::format_double(salience));
                tiers.append(quenlith_types::to_text(tier));
                versions.append(rows->text(row, 11));
                moves.emplace(std::string(rows->text(row, 0)), std::pair{old_tier.value(), tier});
            }
            if (changed == 0) continue;
            if (pause && !pause()) return fail(storage("the sweep was stopped"));
            ids.push_back('}');
            saliences.push_back('}');
            tiers.push_back('}');
            versions.push_back('}');
            auto written = conn.run(kSweepUpdate, Params().text(ids).text(saliences).text(tiers).text(versions));
            if (!written) return fail(std::move(written).error());
            for (int row = 0; row < written->size(); ++row) {
                if (auto found = moves.find(written->text(row, 0)); found != moves.end()) moves.erase(found);
            }
            for (const auto& [id, move] : moves) count_move(result, move.first, move.second, /*undo=*/true);
        }
        if (auto closed = conn.command("CLOSE quenlith_sweep"); !closed) return fail(std::move(closed).error());
        const std::string now = quenlith_types::format_rfc3339(scorer_.clock->now());
        if (auto appended = conn.run(kInsertSnapshot, Params().text(now)); !appended) {
            return fail(std::move(appended).error());
        }
        if (before_commit && !before_commit(result)) return fail(storage("the sweep's result could not be delivered"));
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        return result;
    });
}

Result<TierCounts> PostgresStore::inspect() const {
    return conn_->with([](Connection& conn) -> Result<TierCounts> {
        auto rows = conn.run(kCountTiers);
        if (!rows) return fail(std::move(rows).error());
        std::uint64_t values[5] = {};
        for (int column = 0; column < 5; ++column) {
            auto value = count_at(*rows, 0, column);
            if (!value) return fail(std::move(value).error());
            values[column] = value.value();
        }
        return TierCounts{values[0], values[1], values[2], values[3], values[4]};
    });
}

Result<std::vector<Snapshot>> PostgresStore::get_snapshots(std::uint64_t limit) const {
    if (auto fits = check_limit(limit, RuntimeError::Kind::Storage); !fits) return fail(std::move(fits).error());
    return conn_->with([&](Connection& conn) { return read_snapshots(conn, limit); });
}

Result<std::vector<double>> PostgresStore::get_salience_distribution() const {
    return conn_->with([](Connection& conn) -> Result<std::vector<double>> {
        auto rows = conn.run(kReadSalience);
        if (!rows) return fail(std::move(rows).error());
        std::vector<double> values;
        values.reserve(static_cast<std::size_t>(rows->size()));
        for (int row = 0; row < rows->size(); ++row) {
            auto value = codec::parse_double(rows->text(row, 0));
            if (!value) return fail(storage(std::move(value).error()));
            values.push_back(value.value());
        }
        return values;
    });
}

// ---------------------------------------------------------------------------
// Search

// PostgresStore::search: word_search.cpp

Result<std::uint64_t> PostgresStore::reindex() const { return count(); }

Result<std::vector<quenlith_core::store::ForgottenMemory>> PostgresStore::forgotten_memories(
    std::optional<std::int64_t> after, std::uint64_t limit) const {
    return conn_->with([&](Connection& conn) { return forgotten::read(conn, after, limit); });
}

Result<std::uint64_t> PostgresStore::revive(std::span<const quenlith_core::store::Revival> revivals) const {
    return conn_->with([&](Connection& conn) { return forgotten::revive(conn, revivals); });
}

// ---------------------------------------------------------------------------
// Lookups by id, pins, restoring, the recorded policy

Result<std::optional<MemoryDetail>> PostgresStore::get(const quenlith_types::Uuid& id) const {
    return conn_->with([&](Connection& conn) -> Result<std::optional<MemoryDetail>> {
        auto linked = read_linked(conn, id.to_hyphenated());
        if (!linked) return fail(std::move(linked).error());
        if (!linked.value()) return std::optional<MemoryDetail>();
        return std::optional<MemoryDetail>(std::move(linked.value()->detail));
    });
}

Result<std::optional<std::vector<MemoryDetail>>> PostgresStore::lineage(const quenlith_types::Uuid& id) const {
    using Chain = std::optional<std::vector<MemoryDetail>>;
    return conn_->with([&](Connection& conn) -> Result<Chain> {
        auto transaction = Transaction::begin(conn, kReadOnly);
        if (!transaction) return fail(std::move(transaction).error());
        const std::string start = id.to_hyphenated();
        auto self = read_linked(conn, start);
        if (!self) return fail(std::move(self).error());
        if (!self.value()) return Chain();

        std::set<std::string> seen{start};
        if (auto up = follow(conn, kTargets, start, seen); !up) return fail(std::move(up).error());
        if (auto down = follow(conn, kSources, start, seen); !down) return fail(std::move(down).error());
        std::vector<Linked> chain;
        chain.push_back(std::move(self.value()).value());
        for (const std::string& other : seen) {
            if (other == start) continue;
            auto linked = read_linked(conn, other);
            if (!linked) return fail(std::move(linked).error());
            if (linked.value()) chain.push_back(std::move(linked.value()).value());
        }
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        std::sort(chain.begin(), chain.end(), [](const Linked& a, const Linked& b) {
            return earlier(a.detail.memory.event.timestamp, a.seq, b.detail.memory.event.timestamp, b.seq);
        });
        std::vector<MemoryDetail> details;
        details.reserve(chain.size());
        for (Linked& linked : chain) details.push_back(std::move(linked.detail));
        return Chain(std::move(details));
    });
}

namespace {

// Pinning and unpinning: `change` runs on the memory of `id` in one
// transaction, its row locked; the memory as it then stands is returned, or
// nothing when no memory has the id.
Result<std::optional<MemoryDetail>> change_pin(
    Connection& conn, const quenlith_types::Uuid& id,
    const std::function<Result<void>(const std::string& text, Current& memory)>& change) {
    const std::string text = id.to_hyphenated();
    {
        auto transaction = Transaction::begin(conn);
        if (!transaction) return fail(std::move(transaction).error());
        auto current = read_current(conn, text);
        if (!current) return fail(std::move(current).error());
        if (!current.value()) return std::optional<MemoryDetail>();
        if (auto changed = change(text, **current); !changed) return fail(std::move(changed).error());
        if (auto touched = conn.run(kTouchMemory, Params().text(text)); !touched) {
            return fail(std::move(touched).error());
        }
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
    }
    auto linked = read_linked(conn, text);
    if (!linked) return fail(std::move(linked).error());
    if (!linked.value()) return std::optional<MemoryDetail>();
    return std::optional<MemoryDetail>(std::move(linked.value()->detail));
}

// Runs a statement whose rows are not wanted.
Result<void> run_only(Connection& conn, std::string_view sql, const Params& params) {
    auto rows = conn.run(sql, params);
    if (!rows) return fail(std::move(rows).error());
    return {};
}

}  // namespace

Result<std::optional<MemoryDetail>> PostgresStore::pin(const quenlith_types::Uuid& id) const {
    return conn_->with([&](Connection& conn) {
        return change_pin(conn, id, [&](const std::string& text, Current& memory) -> Result<void> {
            if (memory.pinned) return {};
            std::optional<UtcDateTime> decay_from;
            if (memory.tier == MemoryTier::Forgotten) {
                const auto revived =
                    quenlith_core::pins::revive(memory.event, memory.occurrence_count, scorer_, policy_);
                memory.salience = revived.salience;
                memory.tier = revived.tier;
                decay_from = revived.decay_from;
                auto written = run_only(
                    conn, kWriteMemory,
                    Params().real(memory.salience).text(quenlith_types::to_text(memory.tier)).text(text));
                if (!written) return written;
            }
            Params pin;
            pin.text(text).text(quenlith_types::to_text(memory.tier)).real(memory.salience);
            if (decay_from) {
                pin.text(quenlith_types::format_rfc3339(*decay_from));
            } else {
                pin.null();
            }
            return run_only(conn, kPin, pin);
        });
    });
}

Result<std::optional<MemoryDetail>> PostgresStore::unpin(const quenlith_types::Uuid& id) const {
    return conn_->with([&](Connection& conn) {
        return change_pin(conn, id, [&](const std::string& text, Current& memory) -> Result<void> {
            if (!memory.pinned) return {};
            const UtcDateTime origin = quenlith_core::pins::decay_origin_when_unpinned(
                memory.event, memory.occurrence_count, memory.salience, memory.decay_from, scorer_);
            return run_only(conn, kUnpin, Params().text(text).text(quenlith_types::format_rfc3339(origin)));
        });
    });
}

Result<RestoreOutcome> PostgresStore::restore(std::span<const RestoredMemory> memories,
                                              std::span<const Snapshot> snapshots, BatchFailure& failure) const {
    return conn_->with([&](Connection& conn) -> Result<RestoreOutcome> {
        failure.index = 0;
        auto transaction = Transaction::begin(conn);
        if (!transaction) return fail(std::move(transaction).error());
        RestoreOutcome outcome;
        std::set<std::string> taken;  // ids present, or restored earlier in this call
        for (std::size_t start = 0; start < memories.size(); start += kRestoreChunk) {
            const std::size_t end = std::min(memories.size(), start + kRestoreChunk);
            std::vector<std::string> ids;
            ids.reserve(end - start);
            for (std::size_t index = start; index < end; ++index) ids.push_back(memories[index].event.id.to_hyphenated());
            failure.index = start;
            auto present = conn.run(kPresentIds, Params().text(codec::text_array(ids)));
            if (!present) return fail(std::move(present).error());
            for (int row = 0; row < present->size(); ++row) taken.emplace(present->text(row, 0));

            // Each memory's event, its state as it was, its link (the target
            // was exported already demoted, so it is not demoted again) and
            // its pin, sent without waiting for each answer.
            std::vector<Connection::Queued> statements;
            std::vector<std::size_t> memory_of;  // the memory each statement restores
            for (std::size_t index = start; index < end; ++index) {
                const RestoredMemory& restored = memories[index];
                const Event& event = restored.event;
                const std::string& id = ids[index - start];
                if (!taken.insert(id).second) {
                    outcome.skipped.push_back(index);
                    continue;
                }
                statements.push_back(
                    {kInsertEvent, insert_params(event, restored.salience, restored.tier, restored.occurrence_count)});
                memory_of.push_back(index);
                if (event.overrides) {
                    statements.push_back({kLink, Params().text(id).text(event.overrides->to_hyphenated())});
                    memory_of.push_back(index);
                }
                if (restored.pinned) {
                    Params pin;
                    pin.text(id).text(quenlith_types::to_text(restored.tier)).real(restored.salience).null();
                    statements.push_back({kPin, std::move(pin)});
                    memory_of.push_back(index);
                }
                outcome.restored.push_back(index);
            }
            std::size_t failed_at = 0;
            if (auto stored = conn.run_pipelined(statements, failed_at); !stored) {
                failure.index = failed_at < memory_of.size() ? memory_of[failed_at] : end;
                return fail(std::move(stored).error());
            }
        }
        failure.index = memories.size();
        std::vector<Snapshot> present;
        if (!snapshots.empty()) {
            auto history = read_snapshots(conn, kMaxRows);
            if (!history) return fail(std::move(history).error());
            present = std::move(history).value();
        }
        const auto to_append = quenlith_core::history::snapshots_to_append(present, snapshots);
        for (const std::size_t index : to_append) {
            const Snapshot& snapshot = snapshots[index];
            Params row;
            row.text(snapshot.timestamp)
                .integer(static_cast<std::int64_t>(snapshot.hot))
                .integer(static_cast<std::int64_t>(snapshot.warm))
                .integer(static_cast<std::int64_t>(snapshot.cold))
                .integer(static_cast<std::int64_t>(snapshot.forgotten));
            if (auto appended = conn.run(kRestoreSnapshot, row); !appended) return fail(std::move(appended).error());
        }
        outcome.snapshots_restored = to_append.size();
        outcome.snapshots_skipped = snapshots.size() - to_append.size();
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        // A large copy leaves the planner's statistics describing an empty
        // store until autovacuum comes round; listings would pick poor plans
        // meanwhile. The figures are only a hint, so a failure is ignored.
        if (outcome.restored.size() >= kAnalyzeAfterRows) (void)conn.run(kAnalyze);
        return outcome;
    });
}

Result<std::optional<std::string>> PostgresStore::recorded_policy() const {
    return conn_->with([](Connection& conn) -> Result<std::optional<std::string>> {
        auto rows = conn.run(kReadSetting, Params().text("policy"));
        if (!rows) return fail(std::move(rows).error());
        if (rows->size() == 0 || rows->null(0, 0)) return std::optional<std::string>();
        return std::optional<std::string>(std::string(rows->text(0, 0)));
    });
}

Result<void> PostgresStore::note_policy(std::string_view name, bool chosen) const {
    return conn_->with([&](Connection& conn) -> Result<void> {
        auto rows = conn.run(kReadSetting, Params().text("policy"));
        if (!rows) return fail(std::move(rows).error());
        const bool recorded = rows->size() > 0 && !rows->null(0, 0);
        if (recorded && (!chosen || rows->text(0, 0) == name)) return {};
        auto written = conn.run(kWritePolicy, Params().text(name));
        if (!written) return fail(std::move(written).error());
        return {};
    });
}

// ---------------------------------------------------------------------------
// Forgetting on request (erasure.hpp)

Result<std::vector<quenlith_types::Uuid>> PostgresStore::erase(std::span<const quenlith_types::Uuid> ids) const {
    return conn_->with([&](Connection& conn) { return erasure::erase(conn, ids); });
}

Result<bool> PostgresStore::redact(const quenlith_types::Uuid& id, std::string_view replacement) const {
    return conn_->with([&](Connection& conn) { return erasure::redact(conn, id, replacement); });
}

Result<quenlith_core::store::PurgeSlice> PostgresStore::purge_candidates(
    const quenlith_core::store::PurgeFilter& filter, std::optional<std::int64_t> after, std::uint64_t limit) const {
    return conn_->with([&](Connection& conn) { return erasure::purge_candidates(conn, filter, after, limit); });
}

// ---------------------------------------------------------------------------
// Shared with the search by meaning (search_parts.hpp)

namespace search_parts {

Result<QuestionWords> question_words(Connection& conn, const std::string& text) {
    auto words = quenlith_postgres::query_words(conn, text);
    if (!words) return fail(std::move(words).error());
    if (words->empty()) {
        return fail(RuntimeError::search("the text has no words to search for, only spaces or punctuation",
                                         Cause::InvalidArgument));
    }
    QuestionWords read;
    read.asked = words->size();
    for (QueryWord& word : *words) {
        if (word.lexeme.size() <= kLongestLexeme) read.lexemes.push_back(std::move(word.lexeme));
        read.folded.push_back(std::move(word.folded));
    }
    return read;
}

std::string memory_select() {
    return QUENLITH_MEMORY_SELECT ", EXISTS (SELECT 1 FROM overrides o3 WHERE o3.source_id = e.id)" QUENLITH_MEMORY_FROM;
}

Result<ScoredMemory> read_memory(const Rows& rows, int row) { return quenlith_postgres::read_memory(rows, row); }

Result<std::vector<quenlith_types::Uuid>> corrections_of(Connection& conn, const std::string& id) {
    return overridden_by(conn, id);
}

void append_filters(std::string& sql, Params& params, const SearchQuery& query) {
    Placeholders placeholder;
    for (std::size_t taken = 0; taken < params.size(); ++taken) (void)placeholder.next();
    if (!query.include_forgotten) sql.append(" AND m.tier <> 'forgotten'");
    if (!query.include_overridden) sql.append(" AND NOT EXISTS (SELECT 1 FROM overrides o2 WHERE o2.target_id = e.id)");
    append_filter(sql, placeholder, params, query.source, std::nullopt, query.tier, query.min_salience);
    append_window(sql, placeholder, params, query.since, query.until);
    append_metadata(sql, placeholder, params, query.metadata);
}

}  // namespace search_parts

}  // namespace quenlith_postgres
