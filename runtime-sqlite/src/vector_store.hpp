#pragma once
// The vectors of search by meaning, in the store's file: one row per event
// that has one, keyed by the event's rowid, its components as int8 with one
// float scale (vectors.hpp), 388 bytes for 384 dimensions plus the row's
// own few. The model's name and the vectors' dimension are recorded in
// store_settings. Both tables are created by the first vector written, so a
// file without vectors is left exactly as it was, and programs that do not
// know them never read them.
//
// A connection keeps a copy of every vector in memory for its searches
// (MemoryCopy), loaded on its first search by meaning and brought up to
// date by each later one: events are only ever added, so the vectors of new
// events are those above the highest rowid the copy holds; a write that
// adds vectors to older events (below the highest that has one) or drops
// them moves a generation counter, and a copy of another generation is
// loaded again. Vectors made after the fact for the newest events, as a
// Runtime that records without waiting makes them, are added like new ones.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "error.hpp"
#include "store.hpp"
#include "statement.hpp"
#include "vector_copy.hpp"
#include "vectors.hpp"

namespace quenlith_sqlite::vectors {

using quenlith_core::error::Result;
using quenlith_core::store::EmbeddingModel;

// The copy in memory and the rule that keeps it current: vector_copy.hpp.
using MemoryCopy = quenlith_core::vector_copy::VectorCopy;

// The recorded model; nothing in a file without vectors.
[[nodiscard]] Result<std::optional<EmbeddingModel>> read_model(sqlite3* db);

// Checks `values` against the recorded model, recording it (and creating
// the tables) on the first vector, inside the caller's transaction.
// Returns the vector quantized.
[[nodiscard]] Result<quenlith_vectors::Quantized> admit(sqlite3* db, std::string_view model,
                                                        std::span<const float> values);

// Writes the vector of the event at `rowid`, replacing any, inside the
// caller's transaction (after `admit`).
[[nodiscard]] Result<void> write(sqlite3* db, std::int64_t rowid, const quenlith_vectors::Quantized& vector);

// Moves the generation: vectors of older events were written, or dropped.
[[nodiscard]] Result<void> next_generation(sqlite3* db);

// Drops every vector and the recorded model, inside the caller's
// transaction. Returns how many vectors there were.
[[nodiscard]] Result<std::uint64_t> drop_all(sqlite3* db);

[[nodiscard]] Result<std::uint64_t> count(sqlite3* db);

[[nodiscard]] Result<bool> table_exists(sqlite3* db);

// The highest event rowid that has a vector; 0 when none has.
[[nodiscard]] Result<std::int64_t> highest(sqlite3* db);

// Brings `copy` up to date with the file.
[[nodiscard]] Result<void> refresh(sqlite3* db, MemoryCopy& copy);

// The message for a vector of another model than the file's.
[[nodiscard]] std::string mismatch_message(const EmbeddingModel& recorded, std::string_view model,
                                           std::size_t dimension);

}  // namespace quenlith_sqlite::vectors
