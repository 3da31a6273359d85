// PostgresStore: recording, alone and in batches, with or without vectors, and restoring.

#include "postgres_store.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "history.hpp"
#include "json_text.hpp"
#include "meaning_store.hpp"
#include "store_rows.hpp"

namespace quenlith_postgres {

using quenlith_core::error::fail;
using quenlith_types::Event;
using quenlith_types::MemoryTier;

namespace {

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

// Which of a chunk's ids the store has; a restore sends a chunk's
// statements together.
constexpr std::string_view kPresentIds = "SELECT id::text FROM events WHERE id = ANY($1::uuid[])";
constexpr std::size_t kRestoreChunk = 1000;
constexpr std::string_view kAnalyze = "ANALYZE events, memory_state";
constexpr std::size_t kAnalyzeAfterRows = 10'000;
constexpr std::string_view kRestoreSnapshot =
    "INSERT INTO snapshots (\"timestamp\", hot, warm, cold, forgotten) VALUES ($1, $2, $3, $4, $5)";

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

}  // namespace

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
// Restoring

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

}  // namespace quenlith_postgres
