/*
 * Keeps the vectors of search by meaning in the file: it checks each new vector against the
 * recorded model and writes it quantized, drops them all, and brings a connection's copy in memory
 * up to date. admit runs before write; on the first vector it creates store_settings, then
 * memory_vectors, and it records the model's name and dimension. drop_all and next_generation move
 * the generation setting. refresh compares that setting and the dimension with the copy: it
 * reloads everything when the copy is stale, and otherwise reads only the rows above
 * copy.loaded_upto. Each call prepares its statements anew on the given connection.
 */
#include "vector_store.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "vector_admission.hpp"

namespace quenlith_sqlite::vectors {

using quenlith_core::error::fail;
using quenlith_core::error::RuntimeError;
using Kind = RuntimeError::Kind;

namespace {

// event_rowid is the INTEGER PRIMARY KEY, so it is the table's own rowid; the MAX, the ORDER BY
// and the range in the queries below all run on that key.
constexpr std::string_view kCreateVectors =
    "CREATE TABLE IF NOT EXISTS main.memory_vectors (\n"
    "    event_rowid INTEGER PRIMARY KEY,\n"
    "    scale REAL NOT NULL,\n"
    "    vec BLOB NOT NULL\n"
    ")";
// The same definition lookups.cpp creates the table with.
constexpr std::string_view kCreateSettings =
    "CREATE TABLE IF NOT EXISTS store_settings (\n"
    "    name TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL\n"
    ")";
// The query counts both names. tables_present asks for 2, so a file holding only one of the two
// tables is treated as having no vectors.
constexpr std::string_view kTablesPresent =
    "SELECT COUNT(*) FROM main.sqlite_master WHERE type = 'table' AND name IN ('memory_vectors', 'store_settings')";
constexpr std::string_view kVectorsPresent =
    "SELECT COUNT(*) FROM main.sqlite_master WHERE type = 'table' AND name = 'memory_vectors'";
constexpr std::string_view kReadSetting = "SELECT value FROM store_settings WHERE name = ?1";
// An upsert: a setting that is already there has its value replaced, so each name keeps exactly
// one row.
constexpr std::string_view kWriteSetting =
    "INSERT INTO store_settings (name, value) VALUES (?1, ?2)\n"
    "  ON CONFLICT (name) DO UPDATE SET value = excluded.value";
constexpr std::string_view kDeleteSetting = "DELETE FROM store_settings WHERE name = ?1";
// OR REPLACE lets a second vector for the same event take the place of the first instead of
// failing on the key.
constexpr std::string_view kWriteVector =
    "INSERT OR REPLACE INTO main.memory_vectors (event_rowid, scale, vec) VALUES (?1, ?2, ?3)";
constexpr std::string_view kCountVectors = "SELECT COUNT(*) FROM main.memory_vectors";
// COALESCE turns the NULL of an empty table into 0, the value highest reports when no event has a
// vector.
constexpr std::string_view kHighestVector = "SELECT COALESCE(MAX(event_rowid), 0) FROM main.memory_vectors";
// The rows come in ascending order, so after load_above, loaded_upto is the largest rowid read.
constexpr std::string_view kVectorsAbove =
    "SELECT event_rowid, scale, vec FROM main.memory_vectors WHERE event_rowid > ?1 ORDER BY event_rowid";

using quenlith_core::vector_admission::kDimensionSetting;
using quenlith_core::vector_admission::kGenerationSetting;
using quenlith_core::vector_admission::kModelSetting;

// Where the vectors are, in the messages of a refusal.
constexpr std::string_view kHolder = "file";

RuntimeError storage(std::string detail) { return RuntimeError::storage(std::move(detail)); }

Result<Statement> prepare(sqlite3* db, std::string_view sql) { return Statement::prepare(db, sql, Kind::Storage); }

// Returns the first column of the first row as an integer, or 0 when the query yields no row.
Result<std::int64_t> read_int(sqlite3* db, std::string_view sql) {
    auto statement = prepare(db, sql);
    if (!statement) return fail(std::move(statement).error());
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    if (!row.value()) return std::int64_t{0};
    return sqlite3_column_int64(statement->get(), 0);
}

Result<bool> tables_present(sqlite3* db) {
    auto present = read_int(db, kTablesPresent);
    if (!present) return fail(std::move(present).error());
    return present.value() == 2;
}

// A name with no row gives an empty optional, not an error. A value that column::text cannot read
// becomes a storage error.
Result<std::optional<std::string>> read_setting(sqlite3* db, std::string_view name) {
    auto statement = prepare(db, kReadSetting);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = statement->bind_all(name); !bound) return fail(std::move(bound).error());
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    if (!row.value()) return std::optional<std::string>();
    auto value = column::text(statement->get(), 0);
    if (!value) return fail(storage(std::move(value).error()));
    return std::optional<std::string>(std::move(value).value());
}

// Prepares, binds the values if there are any, and runs the statement to completion; a failed bind
// is returned as it is.
template <class... Values>
Result<void> run(sqlite3* db, std::string_view sql, const Values&... values) {
    auto statement = prepare(db, sql);
    if (!statement) return fail(std::move(statement).error());
    if constexpr (sizeof...(Values) > 0) {
        if (auto bound = statement->bind_all(values...); !bound) return bound;
    }
    return statement->run();
}

// The dimension goes in as decimal text because the value column is TEXT. If the first write
// fails, the second is not tried, and undoing the first is left to the caller's transaction.
Result<void> write_model(sqlite3* db, std::string_view model, std::size_t dimension) {
    if (auto written = run(db, kWriteSetting, kModelSetting, model); !written) return written;
    return run(db, kWriteSetting, kDimensionSetting, std::to_string(dimension));
}

// Reads the scale from scale_column and the int8 components from the blob in the next column. A
// zero-length blob comes back as a null pointer, so null data is refused only when the size is
// nonzero; an empty blob gives an empty vector. The size is read after the pointer, the order
// SQLite needs for the pointer to stay valid. A scale that is not finite is refused.
Result<quenlith_vectors::Quantized> blob_vector(sqlite3_stmt* stmt, int scale_column) {
    const double scale = sqlite3_column_double(stmt, scale_column);
    const void* data = sqlite3_column_blob(stmt, scale_column + 1);
    const int size = sqlite3_column_bytes(stmt, scale_column + 1);
    if (!std::isfinite(scale) || size < 0 || (size > 0 && data == nullptr)) {
        return fail(storage("an unreadable vector in memory_vectors"));
    }
    quenlith_vectors::Quantized vector;
    vector.scale = static_cast<float>(scale);
    const auto* bytes = static_cast<const std::int8_t*>(data);
    vector.values.assign(bytes, bytes + size);
    return vector;
}

// A file that never moved its generation reads as "0".
Result<std::string> generation_of(sqlite3* db) {
    auto value = read_setting(db, kGenerationSetting);
    if (!value) return fail(std::move(value).error());
    return value.value().value_or("0");
}

// Adds every stored vector above copy.loaded_upto to the copy, one row at a time. It stops at the
// first error, leaving the copy part-loaded; refresh discards it in that case.
Result<void> load_above(sqlite3* db, MemoryCopy& copy) {
    auto statement = prepare(db, kVectorsAbove);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = statement->bind_all(copy.loaded_upto); !bound) return bound;
    for (;;) {
        auto row = statement->step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) break;
        const std::int64_t rowid = sqlite3_column_int64(statement->get(), 0);
        auto vector = blob_vector(statement->get(), 1);
        if (!vector) return fail(std::move(vector).error());
        // A vector of another length than the recorded dimension (written by
        // hand) takes no part in searches.
        (void)copy.set.add(rowid, vector->scale, vector->values);
        // loaded_upto moves even past a vector that add refused, so that row is not read again by
        // the next refresh.
        copy.loaded_upto = rowid;
    }
    return {};
}

}  // namespace

std::string mismatch_message(const EmbeddingModel& recorded, std::string_view model, std::size_t dimension) {
    return quenlith_core::vector_admission::mismatch_message(kHolder, recorded, model, dimension);
}

Result<bool> table_exists(sqlite3* db) {
    auto present = read_int(db, kVectorsPresent);
    if (!present) return fail(std::move(present).error());
    return present.value() == 1;
}

// The table is checked first because a query naming a missing table fails to prepare; a file
// without vectors answers 0.
Result<std::int64_t> highest(sqlite3* db) {
    auto present = table_exists(db);
    if (!present) return fail(std::move(present).error());
    if (!present.value()) return std::int64_t{0};
    return read_int(db, kHighestVector);
}

// There is no model unless both tables exist and the model's name is set. The dimension setting
// may be absent; it is passed to vector_admission::read_model as an empty optional in that case.
Result<std::optional<EmbeddingModel>> read_model(sqlite3* db) {
    auto present = tables_present(db);
    if (!present) return fail(std::move(present).error());
    if (!present.value()) return std::optional<EmbeddingModel>();
    auto name = read_setting(db, kModelSetting);
    if (!name) return fail(std::move(name).error());
    if (!name.value()) return std::optional<EmbeddingModel>();
    auto dimension = read_setting(db, kDimensionSetting);
    if (!dimension) return fail(std::move(dimension).error());
    return quenlith_core::vector_admission::read_model(std::move(name).value(), dimension.value());
}

// The order matters: the recorded model is read, vector_admission decides, the tables are created
// only for the first vector, and the model and dimension are written for any outcome other than
// Fits. It all runs in the caller's transaction, so a failure part way leaves nothing once that
// transaction is rolled back.
Result<quenlith_vectors::Quantized> admit(sqlite3* db, std::string_view model, std::span<const float> values) {
    using quenlith_core::vector_admission::Admitted;
    auto recorded = read_model(db);
    if (!recorded) return fail(std::move(recorded).error());
    auto admission = quenlith_core::vector_admission::admit(kHolder, recorded.value(), model, values);
    if (!admission) return fail(std::move(admission).error());
    if (admission->what == Admitted::FirstVector) {
        // store_settings is created before memory_vectors, and write_model below needs it to
        // exist.
        for (std::string_view sql : {kCreateSettings, kCreateVectors}) {
            if (auto created = run(db, sql); !created) return fail(std::move(created).error());
        }
    }
    if (admission->what != Admitted::Fits) {
        if (auto written = write_model(db, model, values.size()); !written) return fail(std::move(written).error());
    }
    return std::move(admission->vector);
}

// The rowid and the scale go through bind_all, while the components are bound as a blob in the
// third parameter. SQLITE_TRANSIENT makes SQLite take its own copy of the bytes before the call
// returns. The byte count is narrowed to int for the binding.
Result<void> write(sqlite3* db, std::int64_t rowid, const quenlith_vectors::Quantized& vector) {
    auto statement = prepare(db, kWriteVector);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = statement->bind_all(rowid, static_cast<double>(vector.scale)); !bound) return bound;
    const int rc = sqlite3_bind_blob(statement->get(), 3, vector.values.data(),
                                     static_cast<int>(vector.values.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return fail(last_error(db, Kind::Storage));
    return statement->run();
}

// Parses the stored generation as an unsigned number and stores the next one as text, so "7"
// becomes "8". Text that does not parse leaves the value at 0, so the next generation is "1".
Result<void> next_generation(sqlite3* db) {
    auto generation = generation_of(db);
    if (!generation) return fail(std::move(generation).error());
    std::uint64_t value = 0;
    const std::string& text = generation.value();
    (void)std::from_chars(text.data(), text.data() + text.size(), value);
    return run(db, kWriteSetting, kGenerationSetting, std::to_string(value + 1));
}

// Counts the rows before deleting them, so the count is what it returns. It clears the rows but
// keeps both tables. It deletes the model and dimension settings and moves the generation, so
// every copy in memory is loaded again. A file without both tables returns 0 and changes nothing.
Result<std::uint64_t> drop_all(sqlite3* db) {
    auto present = tables_present(db);
    if (!present) return fail(std::move(present).error());
    if (!present.value()) return std::uint64_t{0};
    auto dropped = read_int(db, kCountVectors);
    if (!dropped) return fail(std::move(dropped).error());
    if (auto cleared = run(db, "DELETE FROM main.memory_vectors"); !cleared) return fail(std::move(cleared).error());
    for (std::string_view name : {kModelSetting, kDimensionSetting}) {
        if (auto deleted = run(db, kDeleteSetting, name); !deleted) return fail(std::move(deleted).error());
    }
    if (auto moved = next_generation(db); !moved) return fail(std::move(moved).error());
    return static_cast<std::uint64_t>(dropped.value());
}

// Without the table there are no vectors, so 0 is returned without running the count query.
Result<std::uint64_t> count(sqlite3* db) {
    auto present = table_exists(db);
    if (!present) return fail(std::move(present).error());
    if (!present.value()) return std::uint64_t{0};
    auto counted = read_int(db, kCountVectors);
    if (!counted) return fail(std::move(counted).error());
    return static_cast<std::uint64_t>(counted.value());
}

// With no recorded model, the copy becomes empty but marked loaded. When vector_copy::stale judges
// the copy out of date for this generation and dimension, it is replaced by vector_copy::fresh,
// given the stored count, and filled from the start. Otherwise only the rows above loaded_upto are
// read, and nothing is read when none are there.
Result<void> refresh(sqlite3* db, MemoryCopy& copy) {
    auto model = read_model(db);
    if (!model) return fail(std::move(model).error());
    if (!model.value()) {
        copy = MemoryCopy{};
        copy.loaded = true;
        return {};
    }
    auto generation = generation_of(db);
    if (!generation) return fail(std::move(generation).error());
    const std::size_t dimension = model.value()->dimension;
    if (quenlith_core::vector_copy::stale(copy, generation.value(), dimension)) {
        auto stored = read_int(db, kCountVectors);
        if (!stored) return fail(std::move(stored).error());
        copy = quenlith_core::vector_copy::fresh(generation.value(), dimension, static_cast<std::size_t>(stored.value()));
    } else {
        auto highest = read_int(db, kHighestVector);
        if (!highest) return fail(std::move(highest).error());
        // No stored rowid is above what the copy holds, so there is nothing to read and the copy
        // stays as it is.
        if (highest.value() <= copy.loaded_upto) return {};
    }
    if (auto loaded = load_above(db, copy); !loaded) {
        // A partly loaded copy is replaced by an empty one before the error is returned, so it is
        // never searched as if it were complete.
        copy = MemoryCopy{};
        return loaded;
    }
    copy.loaded = true;
    return {};
}

}  // namespace quenlith_sqlite::vectors
