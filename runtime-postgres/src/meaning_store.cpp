/*
 * Holds the vectors of search by meaning in PostgreSQL: the model, the dimension and a generation
 * as rows of `store_settings`, and each vector as a row of `memory_vectors` keyed by event seq,
 * its int8 components stored as hex bytea with one scale. A write admits its first vector against
 * the recorded model, which may create the table and record the model, and then writes rows under
 * the vector advisory lock. A reader calls `refresh`, which replaces its in-memory copy when
 * `vector_copy::stale` judges it stale for the current generation and dimension, then appends the
 * rows above its highest key. Most reads first ask whether the table exists, since a store without
 * vectors has none.
 */
#include "meaning_store.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "vector_admission.hpp"

namespace quenlith_postgres::meaning {

using quenlith_core::error::fail;

namespace {

// The class of the vector lock (beside the schema's and the sweep's).
constexpr std::int32_t kVectorLockClass = 0x716c0003;

// Two 32-bit keys, the lock class and the store's key; the lock is held until the transaction
// ends, and nothing here releases it earlier.
constexpr std::string_view kLock = "SELECT pg_catalog.pg_advisory_xact_lock($1::integer, $2::integer)";
// `to_regclass` gives NULL instead of an error for a missing table, and the bare name resolves
// through the session's search path.
constexpr std::string_view kTableExists = "SELECT pg_catalog.to_regclass('memory_vectors') IS NOT NULL";
constexpr std::string_view kReadSetting = "SELECT value FROM store_settings WHERE name = $1";
constexpr std::string_view kWriteSetting =
    "INSERT INTO store_settings (name, value) VALUES ($1, $2)\n"
    "  ON CONFLICT (name) DO UPDATE SET value = excluded.value";
constexpr std::string_view kDeleteSetting = "DELETE FROM store_settings WHERE name = $1";
// Finds the event's seq by its id, so a missing event selects no row, inserts nothing and returns
// nothing. An event that already has a vector has it replaced in place, keeping its key.
constexpr std::string_view kWriteVector =
    "INSERT INTO memory_vectors (event_seq, scale, vec)\n"
    "     SELECT seq, $2::real, $3::bytea FROM events WHERE id = $1::uuid\n"
    "  ON CONFLICT (event_seq) DO UPDATE SET scale = excluded.scale, vec = excluded.vec\n"
    "  RETURNING event_seq";
constexpr std::string_view kCountVectors = "SELECT count(*) FROM memory_vectors";
// 0 for an empty table, below every seq the events' identity column generates, since those start
// at 1.
constexpr std::string_view kHighestVector = "SELECT COALESCE(max(event_seq), 0) FROM memory_vectors";
// Ascending, so the last row read holds the new highest key.
constexpr std::string_view kVectorsAbove =
    "SELECT event_seq, scale, vec FROM memory_vectors WHERE event_seq > $1 ORDER BY event_seq";
constexpr std::string_view kDeleteAll = "DELETE FROM memory_vectors";
// The CTE returns one row per deleted vector, so the statement yields a count.
constexpr std::string_view kForget =
    "WITH d AS (DELETE FROM memory_vectors v USING events e\n"
    "            WHERE v.event_seq = e.seq AND e.id = ANY($1::uuid[]) RETURNING 1)\n"
    "SELECT count(*) FROM d";
constexpr std::string_view kEventSeq = "SELECT seq FROM events WHERE id = $1::uuid";
// $1 is the limit and $2 the seq to start after; 0 starts at the first event.
constexpr std::string_view kMissing =
    "SELECT e.id, e.content FROM events e\n"
    " WHERE e.seq > $2 AND NOT EXISTS (SELECT 1 FROM memory_vectors v WHERE v.event_seq = e.seq)\n"
    " ORDER BY e.seq LIMIT $1";
// Used when the table does not exist, since then no event has a vector.
constexpr std::string_view kEventsAfter = "SELECT e.id, e.content FROM events e WHERE e.seq > $2 ORDER BY e.seq LIMIT $1";

using quenlith_core::vector_admission::kDimensionSetting;
using quenlith_core::vector_admission::kGenerationSetting;
using quenlith_core::vector_admission::kModelSetting;

// Where the vectors are, in the messages of a refusal.
constexpr std::string_view kHolder = "store";

RuntimeError storage(std::string detail) { return RuntimeError::storage(std::move(detail)); }

// Reads one integer from the first column of the first row. No row, or NULL, reads as 0, and text
// with anything after the digits, such as "12x", fails.
Result<std::int64_t> read_int(Connection& conn, std::string_view sql, const Params& params = {}) {
    auto rows = conn.run(sql, params);
    if (!rows) return fail(std::move(rows).error());
    if (rows->size() == 0 || rows->null(0, 0)) return std::int64_t{0};
    std::int64_t value = 0;
    const std::string_view text = rows->text(0, 0);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return fail(storage("an unreadable count: " + std::string(text)));
    return value;
}

// A missing setting and a NULL value both read as nothing.
Result<std::optional<std::string>> read_setting(Connection& conn, std::string_view name) {
    auto rows = conn.run(kReadSetting, Params().text(name));
    if (!rows) return fail(std::move(rows).error());
    if (rows->size() == 0 || rows->null(0, 0)) return std::optional<std::string>();
    return std::optional<std::string>(codec::decode_text(rows->text(0, 0)));
}

Result<void> run(Connection& conn, std::string_view sql, const Params& params = {}) {
    auto rows = conn.run(sql, params);
    if (!rows) return fail(std::move(rows).error());
    return {};
}

// Two upserts: the model name, then the dimension as decimal text (3 components give "3").
Result<void> write_model(Connection& conn, std::string_view model, std::size_t dimension) {
    if (auto written = run(conn, kWriteSetting, Params().text(kModelSetting).text(model)); !written) return written;
    return run(conn, kWriteSetting, Params().text(kDimensionSetting).text(std::to_string(dimension)));
}

// A store that never moved its generation reads as "0".
Result<std::string> generation_of(Connection& conn) {
    auto value = read_setting(conn, kGenerationSetting);
    if (!value) return fail(std::move(value).error());
    return value.value().value_or("0");
}

// Returns -1 for any character outside 0-9, a-f and A-F.
int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A bytea in PostgreSQL's hex output ("\x0aff...") as int8 values.
bool read_hex(std::string_view text, std::vector<std::int8_t>& out) {
    // Needs the backslash-x prefix and two digits per byte, hence an even length, so a text of 5
    // characters fails.
    if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) return false;
    // Resized rather than appended to, so a buffer reused across rows holds only this vector.
    out.resize((text.size() - 2) / 2);
    for (std::size_t at = 0; at < out.size(); ++at) {
        const int high = hex_digit(text[2 + 2 * at]);
        const int low = hex_digit(text[3 + 2 * at]);
        if (high < 0 || low < 0) return false;
        // Goes through uint8 so that "ff" (255) becomes -1 and "7f" stays 127.
        out[at] = static_cast<std::int8_t>(static_cast<std::uint8_t>(high * 16 + low));
    }
    return true;
}

// The inverse of `read_hex`: {1, -2} gives backslash-x followed by "01fe", which the statement's
// `::bytea` cast reads back as those bytes.
std::string hex_of(std::span<const std::int8_t> values) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "\\x";
    text.reserve(2 + 2 * values.size());
    for (const std::int8_t value : values) {
        const auto byte = static_cast<std::uint8_t>(value);
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xf]);
    }
    return text;
}

// Appends every row above `loaded_upto`, in key order, moving `loaded_upto` to each key as it
// goes. One unreadable row (a bad key, a non-finite scale or bad hex) fails the whole load, and
// `refresh` then empties the copy.
Result<void> load_above(Connection& conn, Cache& cache) {
    auto rows = conn.run(kVectorsAbove, Params().integer(cache.loaded_upto));
    if (!rows) return fail(std::move(rows).error());
    // One buffer for every row; `read_hex` sizes it to each vector.
    std::vector<std::int8_t> values;
    for (int row = 0; row < rows->size(); ++row) {
        std::int64_t seq = 0;
        const std::string_view key = rows->text(row, 0);
        const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), seq);
        auto scale = codec::parse_double(rows->text(row, 1));
        if (ec != std::errc{} || end != key.data() + key.size() || !scale || !std::isfinite(scale.value()) ||
            !read_hex(rows->text(row, 2), values)) {
            return fail(storage("an unreadable vector in memory_vectors"));
        }
        // A vector of another length than the recorded dimension (written by
        // hand) takes no part in searches.
        (void)cache.set.add(seq, static_cast<float>(scale.value()), values);
        cache.loaded_upto = seq;
    }
    return {};
}

}  // namespace

// The shared message, naming the store as where the vectors are.
std::string mismatch_message(const EmbeddingModel& recorded, std::string_view model, std::size_t dimension) {
    return quenlith_core::vector_admission::mismatch_message(kHolder, recorded, model, dimension);
}

Connection::Queued lock_statement(std::string_view store_name) {
    // The store name's lock key masked to its low 31 bits, giving a non-negative int32 for the
    // integer form of the advisory lock. `store_key` derives the schema and sweep locks' second
    // key the same way, so only the class tells this lock apart from them.
    const auto key =
        static_cast<std::int32_t>(static_cast<std::uint64_t>(codec::lock_key({store_name})) & 0x7fffffffU);
    return {kLock, Params().integer(kVectorLockClass).integer(key)};
}

Result<bool> table_exists(Connection& conn) {
    auto rows = conn.run(kTableExists);
    if (!rows) return fail(std::move(rows).error());
    // `to_regclass(...) IS NOT NULL` always yields exactly one row, so row 0 is there.
    return rows->flag(0, 0);
}

Result<std::optional<EmbeddingModel>> read_model(Connection& conn) {
    auto name = read_setting(conn, kModelSetting);
    if (!name) return fail(std::move(name).error());
    // Without a model name, nothing is recorded, whatever the dimension setting holds.
    if (!name.value()) return std::optional<EmbeddingModel>();
    auto dimension = read_setting(conn, kDimensionSetting);
    if (!dimension) return fail(std::move(dimension).error());
    // The dimension text, which may be absent, is passed to runtime-core along with the name, and
    // the model is built from the two.
    return quenlith_core::vector_admission::read_model(std::move(name).value(), dimension.value());
}

Result<quenlith_vectors::Quantized> admit(Connection& conn, std::string_view model, std::span<const float> values) {
    using quenlith_core::vector_admission::Admitted;
    auto recorded = read_model(conn);
    if (!recorded) return fail(std::move(recorded).error());
    auto admission = quenlith_core::vector_admission::admit(kHolder, recorded.value(), model, values);
    if (!admission) return fail(std::move(admission).error());
    if (admission->what == Admitted::FirstVector) {
        // Under the vector lock: one client creates the table.
        std::string create = "CREATE TABLE IF NOT EXISTS ";
        create.append(conn.schema()).append(".memory_vectors (\n");
        create.append("    event_seq bigint PRIMARY KEY REFERENCES ").append(conn.schema());
        // ON DELETE CASCADE removes an event's vector along with its event, and IF NOT EXISTS
        // makes a repeated creation do nothing.
        create.append(".events (seq) ON DELETE CASCADE,\n    scale real NOT NULL,\n    vec bytea NOT NULL\n)");
        if (auto created = conn.command(create); !created) return fail(std::move(created).error());
    }
    // Any outcome other than `Fits`, the first vector included, records the given model and its
    // dimension, taken as the length of `values`.
    if (admission->what != Admitted::Fits) {
        if (auto written = write_model(conn, model, values.size()); !written) return fail(std::move(written).error());
    }
    return std::move(admission->vector);
}

Result<void> admit_next(Connection& conn, std::string_view model, std::span<const float> values,
                        std::optional<quenlith_vectors::Quantized>& admitted) {
    // The first vector of a batch goes to the database; the later ones are checked against its
    // model and length without running any statement.
    if (!admitted) {
        auto first = admit(conn, model, values);
        if (!first) return fail(std::move(first).error());
        admitted = std::move(first).value();
        return {};
    }
    auto next = quenlith_core::vector_admission::admit_next(kHolder, model, admitted->values.size(), values);
    if (!next) return fail(std::move(next).error());
    admitted = std::move(next).value();
    return {};
}

Connection::Queued write_statement(const quenlith_types::Uuid& id, const quenlith_vectors::Quantized& vector) {
    // The scale is bound as a real and the components as hex text, which the statement casts to
    // bytea.
    return {kWriteVector,
            Params().text(id.to_hyphenated()).real(static_cast<double>(vector.scale)).text(hex_of(vector.values))};
}

Result<std::int64_t> highest(Connection& conn) {
    auto present = table_exists(conn);
    if (!present) return fail(std::move(present).error());
    // No table means no vector, so 0 is returned without asking.
    if (!present.value()) return std::int64_t{0};
    return read_int(conn, kHighestVector);
}

Result<std::uint64_t> count(Connection& conn) {
    auto present = table_exists(conn);
    if (!present) return fail(std::move(present).error());
    if (!present.value()) return std::uint64_t{0};
    auto counted = read_int(conn, kCountVectors);
    if (!counted) return fail(std::move(counted).error());
    return static_cast<std::uint64_t>(counted.value());
}

// Adds one to the stored generation: "7" becomes "8", and a store without one goes from "0" to
// "1". A copy holding another generation loads whole again on its next refresh.
Result<void> next_generation(Connection& conn) {
    auto generation = generation_of(conn);
    if (!generation) return fail(std::move(generation).error());
    std::uint64_t value = 0;
    const std::string& text = generation.value();
    (void)std::from_chars(text.data(), text.data() + text.size(), value);
    return run(conn, kWriteSetting, Params().text(kGenerationSetting).text(std::to_string(value + 1)));
}

Result<std::uint64_t> drop_all(Connection& conn) {
    auto present = table_exists(conn);
    if (!present) return fail(std::move(present).error());
    std::uint64_t dropped = 0;
    if (present.value()) {
        auto rows = conn.run(kDeleteAll);
        if (!rows) return fail(std::move(rows).error());
        // `changed` gives the number of rows the DELETE removed, which is the count returned.
        dropped = rows->changed();
    }
    // The table stays; with the model cleared, `refresh` gives every client an empty copy.
    for (std::string_view name : {kModelSetting, kDimensionSetting}) {
        if (auto deleted = run(conn, kDeleteSetting, Params().text(name)); !deleted) return fail(std::move(deleted).error());
    }
    if (auto moved = next_generation(conn); !moved) return fail(std::move(moved).error());
    return dropped;
}

Result<void> forget(Connection& conn, std::span<const std::string> ids) {
    if (ids.empty()) return {};
    auto present = table_exists(conn);
    if (!present) return fail(std::move(present).error());
    if (!present.value()) return {};
    // The hyphenated ids as an array literal, such as "{a,b}" for two ids, bound as text and cast
    // to uuid[] by the statement.
    std::string array = "{";
    for (const std::string& id : ids) {
        if (array.size() > 1) array.push_back(',');
        array.append(id);
    }
    array.push_back('}');
    auto forgotten = read_int(conn, kForget, Params().text(array));
    if (!forgotten) return fail(std::move(forgotten).error());
    // Only a delete that removed rows moves the generation, so ids without vectors cost no reload.
    if (forgotten.value() == 0) return {};
    return next_generation(conn);
}

Result<std::vector<quenlith_core::store::UnembeddedEvent>> missing(Connection& conn, std::uint64_t limit,
                                                                    const std::optional<quenlith_types::Uuid>& after) {
    std::vector<quenlith_core::store::UnembeddedEvent> found;
    // A limit of 0 returns nothing without a query.
    if (limit == 0) return found;
    std::int64_t start = 0;
    if (after) {
        // An `after` that no event has reads as seq 0 (no row), so the listing starts at the first
        // event.
        auto seq = read_int(conn, kEventSeq, Params().text(after->to_hyphenated()));
        if (!seq) return fail(std::move(seq).error());
        start = seq.value();
    }
    auto present = table_exists(conn);
    if (!present) return fail(std::move(present).error());
    // The limit is bound as a signed 64-bit integer, so larger values are capped at its maximum.
    const std::uint64_t capped = std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max());
    auto rows = conn.run(present.value() ? kMissing : kEventsAfter,
                         Params().integer(static_cast<std::int64_t>(capped)).integer(start));
    if (!rows) return fail(std::move(rows).error());
    for (int row = 0; row < rows->size(); ++row) {
        auto parsed = quenlith_types::parse_uuid(rows->text(row, 0));
        if (!parsed) return fail(storage("an event with an unreadable id: " + std::string(rows->text(row, 0))));
        found.push_back({parsed.value(), codec::decode_text(rows->text(row, 1))});
    }
    return found;
}

Result<void> refresh(Connection& conn, Cache& cache) {
    auto model = read_model(conn);
    if (!model) return fail(std::move(model).error());
    auto present = table_exists(conn);
    if (!present) return fail(std::move(present).error());
    // No model or no table gives an empty copy, marked loaded, with nothing read.
    if (!model.value() || !present.value()) {
        cache = Cache{};
        cache.loaded = true;
        return {};
    }
    auto generation = generation_of(conn);
    if (!generation) return fail(std::move(generation).error());
    const std::size_t dimension = model.value()->dimension;
    // A stale copy is replaced by `fresh`, given the generation, the dimension and the number of
    // vectors stored now; `load_above` then reads the rows above its `loaded_upto`.
    if (quenlith_core::vector_copy::stale(cache, generation.value(), dimension)) {
        auto stored = read_int(conn, kCountVectors);
        if (!stored) return fail(std::move(stored).error());
        cache = quenlith_core::vector_copy::fresh(generation.value(), dimension, static_cast<std::size_t>(stored.value()));
    }
    if (auto loaded = load_above(conn, cache); !loaded) {
        // A failed load leaves an empty copy that is not marked loaded, so a half-read copy is not
        // kept.
        cache = Cache{};
        return loaded;
    }
    // Marked loaded only after every row has been read.
    cache.loaded = true;
    return {};
}

}  // namespace quenlith_postgres::meaning
