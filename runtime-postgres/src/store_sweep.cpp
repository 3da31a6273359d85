// PostgresStore: the sweep, which rescores every live memory in one transaction, the tier counts
// and the snapshot history.

#include "postgres_store.hpp"

#include <cstring>
#include <functional>
#include <map>
#include <utility>

#include "limit_rule.hpp"
#include "pin_rules.hpp"
#include "store_rows.hpp"
#include "store_schema.hpp"

namespace quenlith_postgres {

using quenlith_core::error::fail;
using quenlith_core::limits::check_limit;
using quenlith_types::Event;
using quenlith_types::MemoryTier;

namespace {

// All counts in one statement: one state of the store.
constexpr std::string_view kCountTiers =
    "SELECT (SELECT count(*) FROM events),\n"
    "       count(*) FILTER (WHERE tier = 'hot'), count(*) FILTER (WHERE tier = 'warm'),\n"
    "       count(*) FILTER (WHERE tier = 'cold'), count(*) FILTER (WHERE tier = 'forgotten')\n"
    "  FROM memory_state";

constexpr std::string_view kReadSalience =
    "SELECT salience FROM memory_state WHERE tier <> 'forgotten' ORDER BY salience DESC";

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

}  // namespace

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

}  // namespace quenlith_postgres
