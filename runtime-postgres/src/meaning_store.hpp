#pragma once
// The vectors of search by meaning in a PostgreSQL store: one row per event
// that has one in `memory_vectors`, keyed by the event's `seq`, its
// components as int8 in a bytea with one real scale (vectors.hpp). The
// model's name, the dimension and a generation counter are settings in
// `store_settings`, as in a SQLite file. The table is created by the first
// vector written, so a store without vectors (one an earlier version made)
// opens and works exactly as before.
//
// Each client keeps a copy of the vectors in memory for its searches
// (Cache), loaded by its first search by meaning and caught up by each later
// one with the vectors whose key is above the highest it holds. That is
// sound across hosts because every transaction that writes vectors takes
// the store's vector lock before it inserts an event or a vector and holds
// it until it commits: the keys of vectors become visible in increasing
// order, so no vector ever commits below one a reader has already seen.
// (Records without vectors never take it.) A write that adds a vector below
// the highest one, drops vectors or replaces a text moves the generation,
// and a copy of another generation is loaded again.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "store.hpp"
#include "vector_copy.hpp"
#include "vectors.hpp"

namespace quenlith_postgres::meaning {

using quenlith_core::store::EmbeddingModel;

// The copy in memory and the rule that keeps it current: vector_copy.hpp.
using Cache = quenlith_core::vector_copy::VectorCopy;

// Why a vector of `model` with `dimension` components does not fit the store.
[[nodiscard]] std::string mismatch_message(const EmbeddingModel& recorded, std::string_view model,
                                           std::size_t dimension);

// The store's vector lock, held until the transaction ends (see above).
[[nodiscard]] Connection::Queued lock_statement(std::string_view store_name);

// The recorded model; nothing in a store without vectors.
[[nodiscard]] Result<std::optional<EmbeddingModel>> read_model(Connection& conn);

// Checks `values` against the recorded model, recording it (and creating the
// table) on the first vector, inside the caller's transaction, which holds
// the vector lock. Returns the vector quantized.
[[nodiscard]] Result<quenlith_vectors::Quantized> admit(Connection& conn, std::string_view model,
                                                        std::span<const float> values);

// `admit` for the next vector of a batch: the first is admitted, the others
// checked against it (same model, same dimension) without a round trip.
// `admitted` holds the vector quantized, and the one before it on entry.
[[nodiscard]] Result<void> admit_next(Connection& conn, std::string_view model, std::span<const float> values,
                                      std::optional<quenlith_vectors::Quantized>& admitted);

// The statement that writes (or replaces) the vector of the event `id`.
[[nodiscard]] Connection::Queued write_statement(const quenlith_types::Uuid& id,
                                                 const quenlith_vectors::Quantized& vector);

[[nodiscard]] Result<bool> table_exists(Connection& conn);
// The highest event seq that has a vector (0 for none).
[[nodiscard]] Result<std::int64_t> highest(Connection& conn);
[[nodiscard]] Result<std::uint64_t> count(Connection& conn);
[[nodiscard]] Result<void> next_generation(Connection& conn);
// Deletes every vector and the recorded model; returns how many there were.
[[nodiscard]] Result<std::uint64_t> drop_all(Connection& conn);
// Deletes the vectors of the events of `ids` (hyphenated), moving the
// generation when there were any, inside the caller's transaction.
[[nodiscard]] Result<void> forget(Connection& conn, std::span<const std::string> ids);
// Up to `limit` events without a vector after the event `after`, in the
// order they were recorded.
[[nodiscard]] Result<std::vector<quenlith_core::store::UnembeddedEvent>> missing(
    Connection& conn, std::uint64_t limit, const std::optional<quenlith_types::Uuid>& after);

// Brings the copy up to date inside the caller's (repeatable-read)
// transaction: loads it anew for another generation, else reads the vectors
// above its highest key. An empty copy when the store holds no vectors.
[[nodiscard]] Result<void> refresh(Connection& conn, Cache& cache);

}  // namespace quenlith_postgres::meaning
