#pragma once
// The word index a pruned search reads: per stemmed word, its postings in
// blocks (posting_block.hpp) with each block's bounds, in tables of the
// store's own file beside the FTS5 index.
//
// It reads words exactly as the FTS5 index does (the same stemming tokenizer,
// both columns, the source at half weight) and counts rows and tokens as FTS5
// does, so that the relevance computed from it is bit for bit the FTS5
// relevance function's. Like the FTS5 index it is caught up by a mark: every
// event up to `memory_postings_state.indexed_upto` is indexed, and events
// above it are indexed in the caller's write transaction.
//
// A recorded event's postings do not go into the blocks at once: rewriting
// the last block of each of its words touched a page per word, which made a
// durable record write about twice the pages it wrote without the store.
// They go into a tail, one row per event (a page or two per record), and
// the tail is folded into the blocks every kTailEvents events, and before
// any change to the blocks (a catch-up, erasure). A search reads the tail
// after each word's blocks: every event above the mark is in the tail, so
// the tail's highest key is where the store is indexed up to.
//
// Tables:
//   memory_postings (word, last_key, count, max_frequency, min_length, postings)
//       one row per block, keyed by (word, last_key), so that the block that
//       would hold a key is one seek away;
//   memory_posting_words (word, documents, max_frequency, min_length)
//       per word: how many events hold it, and the bounds of all its blocks;
//   memory_postings_state (indexed_upto, documents, tokens)
//       the mark, and the totals the mean length comes from (of the blocks);
//   memory_postings_tail (key, length, words)
//       per event above the mark: its length and its words with their
//       frequencies. Rows at or below the mark (a catch-up of a program
//       that knows no tail indexed those events) are read as folded.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "error.hpp"
#include "posting_block.hpp"
#include "statement.hpp"
#include "topk.hpp"

namespace quenlith_sqlite::postings {

using quenlith_core::error::Result;

// The tail is folded into the blocks once it holds this many events, or
// at once after an event whose words take more than this many bytes, so
// that a fold writes a bounded amount (and the log grows by as much).
inline constexpr std::int64_t kTailEvents = 128;
inline constexpr std::size_t kTailEventBytes = 4096;

// Creates the tables when missing (in the caller's transaction).
[[nodiscard]] Result<void> create_tables(sqlite3* db);

// Indexes every event above the mark and moves the mark to the highest
// event, in the caller's write transaction. Returns how many events it
// indexed. A highest event below the mark (events renumbered by another
// program) starts the index again from nothing.
[[nodiscard]] Result<std::uint64_t> catch_up(sqlite3* db);

// What erasing and redacting do to the store, in the caller's write
// transaction, for an event at or below the mark (one above it was never
// indexed, and catch_up reads it as it then is). `content` and `source` are
// the texts the event was indexed with. Freed bytes are zeroed only with
// `secure_delete` on, as erasure sets it.
[[nodiscard]] Result<void> remove(sqlite3* db, std::int64_t key, std::string_view content, std::string_view source);
[[nodiscard]] Result<void> insert(sqlite3* db, std::int64_t key, std::string_view content, std::string_view source);

// Indexes the events a connection records, with its tokenizer and its
// statements prepared once (a connection owns one, beside its statement
// cache, and drops it before it closes).
class Recorder {
public:
    [[nodiscard]] static Result<std::unique_ptr<Recorder>> create(sqlite3* db);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Indexes the event `key` just added, in the caller's write transaction,
    // when it is the next above what the store holds (every event below it
    // indexed): into the tail, folded when full. Else leaves it to catch_up.
    [[nodiscard]] Result<void> index_added(std::int64_t key, std::string_view content, std::string_view source);

private:
    struct Parts;
    explicit Recorder(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

// Folds the tail into the blocks, in the caller's write transaction.
[[nodiscard]] Result<void> fold_tail(sqlite3* db);

// Lowers the mark to the highest event left after the highest ones were
// deleted, so that the next event's key, which SQLite may give again, is
// above it. Nothing without the tables.
[[nodiscard]] Result<void> lower_mark(sqlite3* db);

// Empties the store (its tables created when missing), for a rebuild.
[[nodiscard]] Result<void> clear(sqlite3* db);

// What the store holds, the tail included.
struct Totals {
    std::int64_t indexed_upto = 0;
    std::int64_t documents = 0;
    std::int64_t tokens = 0;
};
[[nodiscard]] Result<Totals> totals(sqlite3* db);

// A question's word as the index keeps it (stemmed); empty when the word
// reads as no token.
[[nodiscard]] Result<std::string> indexed_form(sqlite3* db, std::string_view word);

// One word's postings, read block by block from the file. Holds two
// prepared statements on `db`, which must outlive it.
class StoredPostings final : public quenlith_core::topk::PostingCursor {
public:
    // Empty postings (key() is kEndKey at once) for a word nothing holds.
    [[nodiscard]] static Result<std::unique_ptr<StoredPostings>> open(sqlite3* db, std::string word);

    [[nodiscard]] std::int64_t documents() const noexcept { return documents_; }

    [[nodiscard]] std::int64_t key() const noexcept override;
    [[nodiscard]] double frequency() const noexcept override;
    [[nodiscard]] double length() const noexcept override;
    [[nodiscard]] Result<void> next() override;
    [[nodiscard]] Result<void> advance_to(std::int64_t target) override;
    [[nodiscard]] Result<quenlith_core::topk::BlockSummary> block_at(std::int64_t target) override;
    [[nodiscard]] quenlith_core::topk::BlockSummary list() const noexcept override { return list_; }

private:
    StoredPostings(std::string word, Statement blocks, Statement summaries)
        : word_(std::move(word)), blocks_(std::move(blocks)), summaries_(std::move(summaries)) {}
    // Loads the first block whose last key is at least `target`, the tail
    // after the last stored block.
    Result<void> load_block(std::int64_t target);
    // The tail's postings of the word, past every stored block, as a block.
    [[nodiscard]] quenlith_core::topk::BlockSummary tail_at(std::int64_t target) const noexcept;

    std::string word_;
    Statement blocks_;
    Statement summaries_;
    std::int64_t documents_ = 0;
    quenlith_core::topk::BlockSummary list_;
    // Bounds of the blocks from `ahead_from_` on, read ahead of need;
    // `ahead_ended_` once they reach the word's last block.
    std::vector<quenlith_core::topk::BlockSummary> ahead_;
    std::int64_t ahead_from_ = 0;
    bool ahead_ended_ = false;
    std::int64_t block_last_ = 0;  // the loaded block's last key
    quenlith_core::topk::BlockSummary block_;  // and its bounds, as stored
    std::vector<quenlith_core::postings::Posting> postings_;
    std::vector<quenlith_core::postings::Posting> tail_;
    quenlith_core::topk::BlockSummary tail_summary_;
    std::size_t at_ = 0;
    bool ended_ = false;
};

}  // namespace quenlith_sqlite::postings
