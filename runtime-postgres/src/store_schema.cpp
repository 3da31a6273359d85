// PostgresStore: the schema (its tables, their creation, the version check), opening a store,
// and the recorded policy in its settings.

#include "postgres_store.hpp"

#include <utility>

#include "meaning_store.hpp"
#include "store_rows.hpp"
#include "store_schema.hpp"

namespace quenlith_postgres {

using quenlith_core::clock::SystemClock;
using quenlith_core::error::fail;
using quenlith_core::policy::RuntimePolicy;
using quenlith_core::salience::HeuristicScorer;

namespace {

// ---------------------------------------------------------------------------
// The schema

// The version the `schema_version` setting holds; a later layout raises it
// and migrates from the versions before.
constexpr int kSchemaVersion = 1;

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

constexpr std::string_view kWritePolicy =
    "INSERT INTO store_settings (name, value) VALUES ('policy', $1)\n"
    "  ON CONFLICT (name) DO UPDATE SET value = excluded.value";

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

}  // namespace

std::int32_t store_key(std::string_view store_name) {
    return static_cast<std::int32_t>(static_cast<std::uint64_t>(codec::lock_key({store_name})) & 0x7fffffffU);
}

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
// The recorded policy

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

}  // namespace quenlith_postgres
