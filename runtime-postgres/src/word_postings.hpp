#pragma once
// The word index a PostgreSQL store's search walks: per lexeme, its postings
// in blocks (runtime-core's posting_block.hpp) with each block's bounds, in
// tables of the store's schema, so that a question is answered by the
// pruned top-k walk (topk.hpp) instead of ranking every memory that holds
// one of its words.
//
// Each event is read as the store's text search reads it: the lexemes of its
// `search` vector, the content's positions (weight A) counting 2 halves and
// the source's (weight B) one, the memory's length the number of positions
// of both. The relevance computed from it is ranking.hpp's BM25 x coverage,
// the SQLite store's formula.
//
// Tables (made by the first search that needs them, so that a store an
// earlier version created opens unchanged and is indexed then):
//   memory_postings (word, last_key, count, max_frequency, min_length, postings)
//       one row per block, keyed by (word, last_key): the block that would
//       hold a key is one seek away, and a word's bounds are its rows';
//   memory_postings_state (indexed_upto, documents, tokens)
//       the mark, and the totals the mean length comes from;
//   memory_posting_gaps (lo, hi)
//       ranges of keys at or below the mark that held no visible event when
//       the index passed them.
//
// Catching up. Records never touch these tables (writers on many hosts go
// on without taking turns); the search catches the index up first, under
// the store's posting lock, which catch-ups and erasures take. Keys are
// given out when an event is inserted but become visible when it commits,
// so an event may appear below a key the index has already passed: every
// key the index passes without finding an event is kept as a gap, and
// each catch-up indexes the events that have since appeared in the gaps.
// (A gap whose event was rolled back or erased stays one, and costs each
// catch-up an index probe.)
//
// Erasing or redacting an indexed event takes its postings out in the same
// transaction (a redacted one becomes a gap, indexed anew from its new text),
// so no erased word stays in the index.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "posting_block.hpp"
#include "topk.hpp"

namespace quenlith_postgres::postings {

// Indexes every event the index lacks, making the tables first when missing.
// Runs its own transactions (a first build in slices of events); the caller
// holds none. Returns how many events it indexed. On a session that cannot
// write (a hot standby, a read-only server) it indexes nothing, and fails
// only when there is no index to walk.
[[nodiscard]] Result<std::uint64_t> catch_up(Connection& conn);

// Takes the postings of the events of `ids` (hyphenated) out of the index,
// inside the caller's write transaction, before the events are deleted or
// rewritten. With `index_again` each such event becomes a gap, indexed from
// its text as it then is by the next catch-up. Nothing without the tables.
[[nodiscard]] Result<void> forget(Connection& conn, std::span<const std::string> ids, bool index_again);

struct Totals {
    std::int64_t documents = 0;
    std::int64_t tokens = 0;
};
[[nodiscard]] Result<Totals> totals(Connection& conn);

// Offers `sink` every memory holding a word of `lexemes` (one term per word
// of the question, two words of one stem two terms, as a file reads a
// question) whose relevance could reach the sink's threshold, inside the
// caller's (repeatable-read) transaction on a caught-up index. `asked` is the
// number of distinct words asked (the coverage's denominator). The question's
// ideal relevance (ranking.hpp) goes to `ideal` when given.
[[nodiscard]] Result<void> walk(Connection& conn, std::span<const std::string> lexemes, std::size_t asked,
                                quenlith_core::topk::MatchSink& sink, double* ideal);

// The blocks of the question's words, their bounds read at once and their
// postings on demand, inside the caller's (repeatable-read) transaction.
class Index;

// One word's postings as the walk reads them.
class Cursor final : public quenlith_core::topk::PostingCursor {
public:
    [[nodiscard]] std::int64_t documents() const noexcept;

    [[nodiscard]] std::int64_t key() const noexcept override;
    [[nodiscard]] double frequency() const noexcept override;
    [[nodiscard]] double length() const noexcept override;
    [[nodiscard]] Result<void> next() override;
    [[nodiscard]] Result<void> advance_to(std::int64_t target) override;
    [[nodiscard]] Result<quenlith_core::topk::BlockSummary> block_at(std::int64_t target) override;
    [[nodiscard]] quenlith_core::topk::BlockSummary list() const noexcept override;

private:
    friend class Index;
    struct Word;
    Cursor(Index& index, Word& word) : index_(index), word_(word) {}
    Result<void> enter(std::size_t block);

    Index& index_;
    Word& word_;
    std::size_t block_ = 0;
    std::size_t at_ = 0;
    bool ended_ = false;
};

class Index {
public:
    // The blocks' bounds of every word of `words` (lexemes, repeats allowed).
    [[nodiscard]] static Result<std::unique_ptr<Index>> open(Connection& conn, std::span<const std::string> words);
    ~Index();
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    // A cursor over the postings of words[at], at its first posting.
    [[nodiscard]] Result<std::unique_ptr<Cursor>> cursor(std::size_t at);

    // Blocks of postings read from the server, for benchmarks.
    [[nodiscard]] std::uint64_t blocks_read() const noexcept { return blocks_read_; }

private:
    friend class Cursor;
    explicit Index(Connection& conn);
    Result<void> load(Cursor::Word& word, std::size_t block);

    Connection& conn_;
    std::vector<std::unique_ptr<Cursor::Word>> words_;  // one per word asked, repeats sharing nothing
    std::uint64_t blocks_read_ = 0;
};

// Lower-case hexadecimal of `bytes` and back; nothing for text that is not
// an even run of hex digits.
[[nodiscard]] std::string to_hex(std::string_view bytes);
[[nodiscard]] std::optional<std::string> from_hex(std::string_view hex);

}  // namespace quenlith_postgres::postings
