#pragma once
// The full-text index of the store: an FTS5 table in the same file, kept in
// step by the store's own transactions (no triggers), plus what a search
// needs from SQLite's FTS5 (its tokenizer, the relevance function).
//
// The index holds no copy of the texts (a contentless table): each entry's
// rowid is its event's rowid. `memory_search_state.indexed_upto` is the
// highest event rowid the index holds; every event up to it is indexed. A
// writer that does not maintain the index (an older version, another
// program) only adds events above it, so the index catches up from there
// before a search answers. A file that cannot be written (read-only) gets a
// complete index in the connection's temporary, in-memory schema instead.
//
// The index's definition names its tokenizer: an index an earlier version
// wrote with Porter stemming is built again the first time the file can be
// written, and searched through the in-memory copy until then. A connection
// without the tokenizer registered (the sqlite3 shell, Python's sqlite3)
// reads every other table but cannot open the index's.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "error.hpp"

namespace quenlith_sqlite::search {

using quenlith_core::error::Result;

// A question's distinct words are read up to this many; the rest of a long
// text is ignored rather than turned into an unbounded query.
inline constexpr std::size_t kMaxQueryWords = 64;

// SQL function names of the index, registered on every connection.
inline constexpr std::string_view kRelevanceFunction = "quenlith_relevance";

// Where a connection finds its index.
enum class Placement : std::uint8_t {
    Unknown,  // not looked at yet
    File,     // the table in the file, kept in step by every record
    Memory,   // a private copy in the temporary schema (the file is read-only)
};

struct IndexState {
    Placement placement = Placement::Unknown;
    std::int64_t memory_indexed_upto = 0;  // for Placement::Memory
};

// The table a search reads for the placement: schema-qualified, and bare
// (FTS5's MATCH and auxiliary functions name the table without its schema).
[[nodiscard]] std::string_view table_for(Placement placement);
[[nodiscard]] std::string_view bare_table_for(Placement placement);

// Registers the relevance function and the English stemming tokenizer
// (stem_tokenizer.hpp) on `db`; every table of the index needs the tokenizer.
// Fails with a clear message when the SQLite library was built without FTS5.
[[nodiscard]] Result<void> register_functions(sqlite3* db);

// Creates the index in the file when it is missing (or built again when an
// earlier version wrote it with another tokenizer) and indexes every event
// it does not hold yet, in one write transaction. Returns false, changing
// nothing, when the file cannot be written now (read-only, or busy).
[[nodiscard]] Result<bool> bring_file_index_up_to_date(sqlite3* db);

// Makes the index a search reads complete: the file's when it can be
// brought up to date, else a private copy in memory.
[[nodiscard]] Result<void> make_current(sqlite3* db, IndexState& state);

// Drops every entry and indexes all events again, in one transaction.
// Returns the number of events indexed.
[[nodiscard]] Result<std::uint64_t> rebuild(sqlite3* db, IndexState& state);

// The distinct words of `text` as the index folds them (case and
// diacritics), in order, common English function words left out unless the
// text has no other word. Empty when the text has no word at all.
[[nodiscard]] Result<std::vector<std::string>> query_words(sqlite3* db, std::string_view text);

// An FTS5 query matching any of `words`, each a quoted string, so that no
// text is ever read as an FTS5 operator.
[[nodiscard]] std::string match_expression(const std::vector<std::string>& words);

}  // namespace quenlith_sqlite::search

namespace quenlith_sqlite::search {

// How many events the first open of the file at `path` for writing will
// index: 0 when the file holds the current index already, or is not a store
// that can be read (missing, not SQLite, no events table). Opens the file
// for reading only, and reads its schema and the highest event rowid; the
// index's own table is not opened.
[[nodiscard]] std::uint64_t events_to_index(const std::string& path) noexcept;

}  // namespace quenlith_sqlite::search
