/*
 * Keeps an inverted index of the events' search lexemes in three tables and walks it for ranked
 * search. Catching up runs in slices, each in its own transaction under a two-key advisory lock. A
 * slice indexes events whose keys fall in recorded gaps, then new events above the indexed_upto
 * mark, records as gaps the keys it passed with no visible event, and updates the document and
 * token totals. Each word's postings are stored as key-ordered blocks named by their last key,
 * with a count, maximum frequency and minimum length per block; new postings extend a word's last
 * block, and earlier blocks are read, changed and rewritten whole. For reading, Index::open loads
 * only the block summaries, and each Cursor decodes blocks on demand, in growing batches, while
 * walk drives the top-k matcher through them.
 */
#include "word_postings.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_map>
#include <utility>

#include "ranking.hpp"

namespace quenlith_postgres::postings {

using quenlith_core::error::fail;
using quenlith_core::postings::Block;
using quenlith_core::postings::kBlockPostings;
using quenlith_core::postings::Posting;
using quenlith_core::topk::BlockSummary;
using quenlith_core::topk::kEndKey;

// One asked word's posting list as the walk sees it: last_keys, summaries and counts are parallel
// per block and in ascending key order, filled by Index::open; postings and read are sized to
// match and filled lazily by Index::load.
struct Cursor::Word {
    std::vector<std::int64_t> last_keys;
    std::vector<BlockSummary> summaries;
    std::vector<std::uint32_t> counts;
    std::vector<std::vector<Posting>> postings;  // per block, once read
    // Whether postings[i] holds block i decoded; load skips blocks already read.
    std::vector<bool> read;
    std::string word;
    // The sum of the blocks' counts, which walk uses as the word's document frequency.
    std::int64_t documents = 0;
    // The whole list's bounds: open raises max_frequency to the greatest block's and lowers
    // min_length to the least; its key stays kEndKey.
    BlockSummary list{kEndKey, 0.0, 0.0};
    std::int64_t ahead = 8;  // blocks read at once, doubling while the walk reads on
};

namespace {

// The class of the posting lock's two-key advisory lock; the second key is
// the store's (its schema's name, which every client spells alike).
constexpr std::int32_t kPostingLockClass = 0x716c0004;
// Events indexed per transaction: a first build of a large store commits
// as it goes, and what one slice holds in memory stays small.
constexpr std::int64_t kSlice = 20000;

// Transaction-scoped, so the lock is held until the current transaction commits or rolls back;
// every writer of the index takes it before reading the state.
constexpr std::string_view kLock = "SELECT pg_catalog.pg_advisory_xact_lock($1::integer, $2::integer)";
// Whether the tables are there, and whether this session may write at all
// (a hot standby, or a server or role set read-only, may not).
constexpr std::string_view kTablesExist =
    "SELECT pg_catalog.to_regclass('memory_postings_state') IS NOT NULL,\n"
    "       pg_catalog.to_regclass('memory_state_seq') IS NOT NULL,\n"
    "       pg_catalog.pg_is_in_recovery() OR pg_catalog.current_setting('default_transaction_read_only') = 'on'";
// The state table can hold one row only, since its key is a boolean that must be true; ON CONFLICT
// DO NOTHING keeps an existing row's mark and totals when this runs again.
constexpr const char* kCreateTables = R"(
CREATE TABLE IF NOT EXISTS memory_postings (
    word text NOT NULL,
    last_key bigint NOT NULL,
    count integer NOT NULL,
    max_frequency integer NOT NULL,
    min_length integer NOT NULL,
    postings bytea NOT NULL,
    PRIMARY KEY (word, last_key)
);
CREATE TABLE IF NOT EXISTS memory_posting_gaps (
    lo bigint PRIMARY KEY,
    hi bigint NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_postings_state (
    one boolean PRIMARY KEY DEFAULT true CHECK (one),
    indexed_upto bigint NOT NULL,
    documents bigint NOT NULL,
    tokens bigint NOT NULL
);
INSERT INTO memory_postings_state (one, indexed_upto, documents, tokens) VALUES (true, 0, 0, 0)
    ON CONFLICT DO NOTHING;
CREATE INDEX IF NOT EXISTS memory_state_seq ON memory_state (seq);
)";
// Whether anything is left to index: events above the mark, or in a gap
// (each gap a probe of the events' key index, never a scan of the events).
constexpr std::string_view kPending =
    "SELECT (SELECT COALESCE(max(seq), 0) FROM events) > s.indexed_upto\n"
    "    OR EXISTS (SELECT 1 FROM memory_posting_gaps g\n"
    "                WHERE EXISTS (SELECT 1 FROM events e WHERE e.seq BETWEEN g.lo AND g.hi))\n"
    "  FROM memory_postings_state s";
// The single state row: the highest key passed, and the documents and tokens counted so far.
constexpr std::string_view kState = "SELECT indexed_upto, documents, tokens FROM memory_postings_state";
// Ordered by lo, which fill_gaps relies on to walk gaps and found keys together.
constexpr std::string_view kGaps = "SELECT lo, hi FROM memory_posting_gaps ORDER BY lo";
// Per event and lexeme: the key, the lexeme, its frequency in halves (the
// content's positions weigh A, the source's B) and its positions; an event
// without lexemes is one row of NULLs, as it still counts as a document.
#define QUENLITH_POSTING_ROWS                                                                              \
    "SELECT b.seq, u.lexeme,\n"                                                                            \
    "       2 * pg_catalog.cardinality(pg_catalog.array_positions(u.weights, 'A'))\n"                     \
    "         + pg_catalog.cardinality(pg_catalog.array_positions(u.weights, 'B')),\n"                    \
    "       pg_catalog.cardinality(u.positions)\n"                                                         \
    "  FROM b LEFT JOIN LATERAL pg_catalog.unnest(b.search) AS u ON true ORDER BY b.seq"
// Events whose key lies in some gap, lowest key first, at most $1 of them.
constexpr std::string_view kGapEvents =
    "WITH b AS (SELECT e.seq, e.search FROM memory_posting_gaps g\n"
    "             CROSS JOIN LATERAL (SELECT seq, search FROM events WHERE seq BETWEEN g.lo AND g.hi) AS e\n"
    "            ORDER BY e.seq LIMIT $1)\n" QUENLITH_POSTING_ROWS;
// Events above the mark $2, lowest key first, at most $1; the shared rows are ordered by key, so
// one event's rows are adjacent, as read_events needs.
constexpr std::string_view kNewEvents =
    "WITH b AS (SELECT e.seq, e.search FROM events e WHERE e.seq > $2 ORDER BY e.seq LIMIT $1)\n"
    QUENLITH_POSTING_ROWS;
// Indexed events of `ids`: at or below the mark and in no gap (the gap that
// could hold a key is the one with the greatest `lo` at or below it).
constexpr std::string_view kIndexedEvents =
    "WITH b AS (SELECT e.seq, e.search FROM events e\n"
    "            WHERE e.id = ANY($1::uuid[]) AND e.seq <= (SELECT indexed_upto FROM memory_postings_state)\n"
    "              AND NOT COALESCE((SELECT g.hi >= e.seq FROM memory_posting_gaps g WHERE g.lo <= e.seq\n"
    "                                 ORDER BY g.lo DESC LIMIT 1), false))\n" QUENLITH_POSTING_ROWS;
#undef QUENLITH_POSTING_ROWS
// For each word its block with the greatest last key, as hex; a word with no blocks yields no row.
constexpr std::string_view kLastBlocks =
    "SELECT w.word, p.last_key, pg_catalog.encode(p.postings, 'hex')\n"
    "  FROM pg_catalog.unnest($1::text[]) AS w (word)\n"
    " CROSS JOIN LATERAL (SELECT b.last_key, b.postings FROM memory_postings b WHERE b.word = w.word\n"
    "                     ORDER BY b.last_key DESC LIMIT 1) AS p";
// The first block of the word whose last key is at or above $2: the block that holds that key or
// would receive it.
constexpr std::string_view kContaining =
    "SELECT last_key, pg_catalog.encode(postings, 'hex') FROM memory_postings\n"
    " WHERE word = $1 AND last_key >= $2 ORDER BY last_key LIMIT 1";
// (Several arrays side by side: `unnest` of many arguments is syntax of FROM,
// not a function pg_catalog qualifies; pg_catalog is searched first anyway.)
constexpr std::string_view kDeleteBlocks =
    "DELETE FROM memory_postings p USING unnest($1::text[], $2::bigint[]) AS d (word, last_key)\n"
    " WHERE p.word = d.word AND p.last_key = d.last_key";
// The hex text arrays are decoded back to bytes on insert; all six arrays are parallel, one
// element per block.
constexpr std::string_view kInsertBlocks =
    "INSERT INTO memory_postings (word, last_key, count, max_frequency, min_length, postings)\n"
    "SELECT w, k, c, f, l, pg_catalog.decode(h, 'hex')\n"
    "  FROM unnest($1::text[], $2::bigint[], $3::integer[], $4::integer[], $5::integer[], $6::text[])\n"
    "    AS n (w, k, c, f, l, h)";
constexpr std::string_view kWriteState =
    "UPDATE memory_postings_state SET indexed_upto = $1, documents = $2, tokens = $3";
constexpr std::string_view kDeleteGaps = "DELETE FROM memory_posting_gaps WHERE lo = ANY($1::bigint[])";
constexpr std::string_view kInsertGaps =
    "INSERT INTO memory_posting_gaps (lo, hi) SELECT * FROM unnest($1::bigint[], $2::bigint[])";
// Every block summary of the asked words, grouped by word and ascending in last key, so each
// Word's last_keys come out sorted for binary search.
constexpr std::string_view kSummaries =
    "SELECT word, last_key, count, max_frequency, min_length FROM memory_postings\n"
    " WHERE word = ANY($1::text[]) ORDER BY word, last_key";
// Up to $3 blocks of one word, starting at the block whose last key is $2, in key order.
constexpr std::string_view kBlocks =
    "SELECT last_key, pg_catalog.encode(postings, 'hex') FROM memory_postings\n"
    " WHERE word = $1 AND last_key >= $2 ORDER BY last_key LIMIT $3";

// Every inconsistency found in the index tables is reported as a storage error with this prefix.
RuntimeError damaged(const std::string& what) {
    return RuntimeError::storage("the word index is damaged: " + what);
}

// Reads one integer cell; a NULL and a text that does not parse into Integer are both reported as
// damage.
template <class Integer>
Result<Integer> integer_at(const Rows& rows, int row, int column) {
    if (rows.null(row, column)) return fail(damaged("a missing number"));
    auto value = codec::parse_integer<Integer>(rows.text(row, column));
    if (!value) return fail(damaged("a number out of range"));
    return *value;
}

// Builds an array literal: {3,7} for the values 3 and 7, and {} for none.
std::string integer_array(const std::vector<std::int64_t>& values) {
    std::string out = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.append(std::to_string(values[i]));
    }
    out.push_back('}');
    return out;
}

// The second key is the lock_key of "postings" and the schema's name, masked to its low 31 bits so
// that it fits a non-negative int32.
Result<void> take_lock(Connection& conn) {
    const auto key =
        static_cast<std::int32_t>(static_cast<std::uint64_t>(codec::lock_key({"postings", conn.schema()})) & 0x7fffffffU);
    auto locked = conn.run(kLock, Params().integer(kPostingLockClass).integer(key));
    if (!locked) return fail(std::move(locked).error());
    return {};
}

// Besides decoding, checks that the block is non-empty and that its last posting's key equals the
// key the row is stored under.
Result<std::vector<Posting>> decode_hex(std::string_view hex, std::int64_t last_key) {
    auto bytes = from_hex(hex);
    if (!bytes) return fail(damaged("a block that is not hexadecimal"));
    auto decoded = quenlith_core::postings::decode(*bytes);
    if (!decoded) return fail(RuntimeError::storage(decoded.error().detail()));
    if (decoded->empty() || decoded->back().key != last_key) return fail(damaged("a block's last key"));
    return std::move(decoded).value();
}

// An event's postings as read: its key, length and (lexeme, halves) pairs.
struct EventRead {
    std::int64_t key = 0;
    std::uint32_t length = 0;
    std::vector<std::pair<std::string, std::uint32_t>> words;
};

// Folds the key-ordered rows into one EventRead per key; a row with a NULL lexeme still opens an
// event, so an event without lexemes counts as a document of length 0.
Result<std::vector<EventRead>> read_events(const Rows& rows) {
    std::vector<EventRead> events;
    for (int row = 0; row < rows.size(); ++row) {
        auto key = integer_at<std::int64_t>(rows, row, 0);
        if (!key) return fail(std::move(key).error());
        if (events.empty() || events.back().key != key.value()) events.push_back(EventRead{key.value(), 0, {}});
        if (rows.null(row, 1)) continue;
        auto halves = integer_at<std::uint32_t>(rows, row, 2);
        auto positions = integer_at<std::uint32_t>(rows, row, 3);
        if (!halves || !positions) return fail(damaged("a lexeme's counts"));
        // An event's length is the total number of positions of all its lexemes.
        events.back().length += positions.value();
        events.back().words.emplace_back(std::string(rows.text(row, 1)), halves.value());
    }
    return events;
}

// The blocks a slice rewrites: the rows it deletes and those it writes.
struct Rewrite {
    std::vector<std::string> gone_words;
    std::vector<std::int64_t> gone_keys;
    std::vector<std::string> words;
    std::vector<std::int64_t> last_keys, counts, max_frequencies, min_lengths;
    std::vector<std::string> hex;

    // Queues a stored block's row for deletion.
    void remove(const std::string& word, std::int64_t last_key) {
        gone_words.push_back(word);
        gone_keys.push_back(last_key);
    }
    // `postings` (in key order) written as blocks of at most kBlockPostings.
    void write(const std::string& word, const std::vector<Posting>& postings) {
        // Slices of kBlockPostings postings, the last one shorter: N postings give N /
        // kBlockPostings blocks rounded up, and an empty vector gives none, which leaves a block
        // that was removed deleted.
        for (std::size_t from = 0; from < postings.size(); from += kBlockPostings) {
            const std::size_t to = std::min(postings.size(), from + kBlockPostings);
            const Block block = quenlith_core::postings::encode(
                std::vector<Posting>(postings.begin() + static_cast<std::ptrdiff_t>(from),
                                     postings.begin() + static_cast<std::ptrdiff_t>(to)));
            words.push_back(word);
            last_keys.push_back(block.last_key);
            counts.push_back(block.count);
            max_frequencies.push_back(block.max_half_frequency);
            min_lengths.push_back(block.min_length);
            hex.push_back(to_hex(block.bytes));
        }
    }
    // Deletes before inserting, because a rewritten block often keeps its last key and so the same
    // (word, last_key) primary key.
    Result<void> run(Connection& conn) const {
        if (!gone_words.empty()) {
            auto deleted = conn.run(kDeleteBlocks, Params()
                                                       .text(codec::text_array(gone_words))
                                                       .text(integer_array(gone_keys)));
            if (!deleted) return fail(std::move(deleted).error());
        }
        if (!words.empty()) {
            auto inserted = conn.run(kInsertBlocks, Params()
                                                        .text(codec::text_array(words))
                                                        .text(integer_array(last_keys))
                                                        .text(integer_array(counts))
                                                        .text(integer_array(max_frequencies))
                                                        .text(integer_array(min_lengths))
                                                        .text(codec::text_array(hex)));
            if (!inserted) return fail(std::move(inserted).error());
        }
        return {};
    }
};

// The blocks of `word` read whole for changes below its last key, by their
// last keys; each read once per transaction.
class ChangedBlocks {
public:
    // The block found for a key; a null postings pointer means the caller keeps the postings,
    // either because no block reaches the key or because it is the block kept apart.
    struct Found {
        std::int64_t last_key = 0;           // 0: no block reaches the key
        std::vector<Posting>* postings = nullptr;  // none for the block `kept_apart`
    };
    // The block that holds `key` or would; the one whose last key is
    // `kept_apart` is the caller's to change and write.
    Result<Found> holding(Connection& conn, const std::string& word, std::int64_t key, std::int64_t kept_apart) {
        auto rows = conn.run(kContaining, Params().text(word).integer(key));
        if (!rows) return fail(std::move(rows).error());
        // No block's last key reaches the key: it lies past the word's last block.
        if (rows->size() == 0) return Found{};
        auto last_key = integer_at<std::int64_t>(*rows, 0, 0);
        if (!last_key) return fail(std::move(last_key).error());
        // The kept-apart block is the caller's decoded tail, so it is not decoded or cached a
        // second time.
        if (last_key.value() == kept_apart) return Found{last_key.value(), nullptr};
        auto [slot, added] = blocks_.try_emplace(std::pair(word, last_key.value()));
        if (added) {
            auto decoded = decode_hex(rows->text(0, 1), last_key.value());
            if (!decoded) return fail(std::move(decoded).error());
            slot->second = std::move(decoded).value();
        }
        return Found{last_key.value(), &slot->second};
    }
    // Each cached block is deleted and written again from its current postings, which may split it
    // into several blocks or, if it is empty, write nothing.
    void write(Rewrite& rewrite) const {
        for (const auto& [at, postings] : blocks_) {
            rewrite.remove(at.first, at.second);
            rewrite.write(at.first, postings);
        }
    }

private:
    std::map<std::pair<std::string, std::int64_t>, std::vector<Posting>> blocks_;
};

struct State {
    std::int64_t indexed_upto = 0;
    std::int64_t documents = 0;
    std::int64_t tokens = 0;
};

// Fails unless exactly one state row is present and all three of its numbers parse.
Result<State> read_state(Connection& conn) {
    auto rows = conn.run(kState);
    if (!rows) return fail(std::move(rows).error());
    if (rows->size() != 1) return fail(damaged("its state row is missing"));
    State state;
    auto upto = integer_at<std::int64_t>(*rows, 0, 0);
    auto documents = integer_at<std::int64_t>(*rows, 0, 1);
    auto tokens = integer_at<std::int64_t>(*rows, 0, 2);
    if (!upto || !documents || !tokens) return fail(damaged("its state row"));
    return State{upto.value(), documents.value(), tokens.value()};
}

// Overwrites the single state row with the mark and both totals.
Result<void> write_state(Connection& conn, const State& state) {
    auto written = conn.run(kWriteState, Params().integer(state.indexed_upto).integer(state.documents).integer(state.tokens));
    if (!written) return fail(std::move(written).error());
    return {};
}

// Keeps the vector ordered by key; a posting whose key is already present replaces the old one
// instead of being added.
void insert_sorted(std::vector<Posting>& postings, const Posting& posting) {
    auto at = std::lower_bound(postings.begin(), postings.end(), posting.key,
                               [](const Posting& p, std::int64_t key) { return p.key < key; });
    if (at != postings.end() && at->key == posting.key) {
        *at = posting;  // indexed twice would be a fault; keeping one keeps the block sound
    } else {
        postings.insert(at, posting);
    }
}

// Adds the postings of `events` (in key order) to the index.
Result<void> add_postings(Connection& conn, const std::vector<EventRead>& events) {
    // Events arrive in key order, so each word's postings are built in ascending key order.
    std::unordered_map<std::string, std::vector<Posting>> by_word;
    for (const EventRead& event : events) {
        for (const auto& [word, halves] : event.words) by_word[word].push_back(Posting{event.key, halves, event.length});
    }
    // Events that have no lexemes add no postings, though they still count as documents in
    // catch_up_slice.
    if (by_word.empty()) return {};
    std::vector<std::string> words;
    words.reserve(by_word.size());
    for (const auto& [word, postings] : by_word) words.push_back(word);
    // One statement fetches the last block of every word touched; words without a row start a
    // fresh list.
    auto last = conn.run(kLastBlocks, Params().text(codec::text_array(words)));
    if (!last) return fail(std::move(last).error());
    std::unordered_map<std::string, int> last_row;
    for (int row = 0; row < last->size(); ++row) last_row.emplace(std::string(last->text(row, 0)), row);

    Rewrite rewrite;
    ChangedBlocks changed;
    for (auto& [word, postings] : by_word) {
        std::vector<Posting> tail;
        std::int64_t tail_key = 0;
        // The stored last block becomes the mutable tail; its row is queued for deletion and the
        // tail is rewritten below, possibly as several blocks.
        if (auto found = last_row.find(word); found != last_row.end()) {
            auto key = integer_at<std::int64_t>(*last, found->second, 1);
            if (!key) return fail(std::move(key).error());
            tail_key = key.value();
            auto decoded = decode_hex(last->text(found->second, 2), tail_key);
            if (!decoded) return fail(std::move(decoded).error());
            tail = std::move(decoded).value();
            rewrite.remove(word, tail_key);
        }
        for (const Posting& posting : postings) {
            // The usual case: keys above the tail's last one are simply appended.
            if (tail.empty() || posting.key > tail.back().key) {
                tail.push_back(posting);
                continue;
            }
            // An event that committed after the index passed its key: into
            // the block that reaches it (the last one is `tail`, kept apart).
            auto block = changed.holding(conn, word, posting.key, tail_key);
            if (!block) return fail(std::move(block).error());
            insert_sorted(block->postings == nullptr ? tail : *block->postings, posting);
        }
        // The tail is written after all of the word's postings are placed, so a tail that grew
        // past kBlockPostings is split here.
        rewrite.write(word, tail);
    }
    // Changed earlier blocks join the same rewrite, whose deletes all run before its inserts.
    changed.write(rewrite);
    return rewrite.run(conn);
}

// Gaps less the keys found in them, and new gaps for the keys passed.
struct GapChange {
    std::vector<std::int64_t> gone;
    std::vector<std::int64_t> lo, hi;
    // An empty range is dropped; for example add(10, 9), which arises when a found key sits on a
    // gap's lower end.
    void add(std::int64_t from, std::int64_t to) {
        if (from > to) return;
        lo.push_back(from);
        hi.push_back(to);
    }
    Result<void> run(Connection& conn) const {
        if (!gone.empty()) {
            auto deleted = conn.run(kDeleteGaps, Params().text(integer_array(gone)));
            if (!deleted) return fail(std::move(deleted).error());
        }
        if (!lo.empty()) {
            auto inserted = conn.run(kInsertGaps, Params().text(integer_array(lo)).text(integer_array(hi)));
            if (!inserted) return fail(std::move(inserted).error());
        }
        return {};
    }
};

// Splits each gap around the keys found in it: for the gap [10, 20] with found keys 12 and 15, it
// queues the gap at 10 for deletion and adds [10, 11], [13, 14] and [16, 20].
Result<void> fill_gaps(Connection& conn, const std::vector<EventRead>& found, GapChange& change) {
    if (found.empty()) return {};
    auto rows = conn.run(kGaps);
    if (!rows) return fail(std::move(rows).error());
    std::size_t at = 0;
    // Both the gaps and the found keys are ascending, so one pass over each suffices.
    for (int row = 0; row < rows->size() && at < found.size(); ++row) {
        auto lo = integer_at<std::int64_t>(*rows, row, 0);
        auto hi = integer_at<std::int64_t>(*rows, row, 1);
        if (!lo || !hi) return fail(damaged("a gap"));
        while (at < found.size() && found[at].key < lo.value()) ++at;
        // A gap in which none of this slice's keys lie stays as it is; the gap query's limit can
        // leave later gaps untouched.
        if (at == found.size() || found[at].key > hi.value()) continue;
        change.gone.push_back(lo.value());
        std::int64_t from = lo.value();
        // Only the keys actually found are cut out, so a gap read in part keeps its remainder, as
        // with [10, 20] and only 12 read, which leaves [10, 11] and [13, 20].
        for (; at < found.size() && found[at].key <= hi.value(); ++at) {
            change.add(from, found[at].key - 1);
            from = found[at].key + 1;
        }
        change.add(from, hi.value());
    }
    return {};
}

// One slice of catching up, in the caller's transaction holding the lock.
// Returns how many events it indexed and whether any may be left.
Result<std::pair<std::uint64_t, bool>> catch_up_slice(Connection& conn) {
    // The state is read after the lock is taken, so the mark cannot move under this slice.
    auto state = read_state(conn);
    if (!state) return fail(std::move(state).error());
    auto gap_rows = conn.run(kGapEvents, Params().integer(kSlice));
    if (!gap_rows) return fail(std::move(gap_rows).error());
    auto filled = read_events(*gap_rows);
    if (!filled) return fail(std::move(filled).error());
    // Events in gaps come first; new events fill only the room the slice has left.
    const auto room = kSlice - static_cast<std::int64_t>(filled->size());
    std::vector<EventRead> fresh;
    if (room > 0) {
        auto rows = conn.run(kNewEvents, Params().integer(room).integer(state->indexed_upto));
        if (!rows) return fail(std::move(rows).error());
        auto read = read_events(*rows);
        if (!read) return fail(std::move(read).error());
        fresh = std::move(read).value();
    }
    // Nothing at all to index: the slice writes nothing and tells the caller to stop.
    if (filled->empty() && fresh.empty()) return std::pair<std::uint64_t, bool>(0, false);

    GapChange gaps;
    if (auto done = fill_gaps(conn, filled.value(), gaps); !done) return fail(std::move(done).error());
    // Every key between the mark and a new event that had no visible event becomes a gap: with the
    // mark at 100 and new keys 101 and 104, it adds [102, 103], and the mark moves to 104.
    std::int64_t passed = state->indexed_upto;
    for (const EventRead& event : fresh) {
        gaps.add(passed + 1, event.key - 1);
        passed = event.key;
    }
    // Gap events all lie at or below the old mark and new ones above it, so appending keeps the
    // whole list in key order for add_postings.
    std::vector<EventRead> events = std::move(filled).value();
    const std::size_t in_gaps = events.size();
    events.insert(events.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    if (auto added = add_postings(conn, events); !added) return fail(std::move(added).error());
    // Gaps change after the postings are added, and the state is written last, all in the caller's
    // transaction.
    if (auto changed = gaps.run(conn); !changed) return fail(std::move(changed).error());
    State next = state.value();
    // With no new events, passed is still the old mark, so filling gaps alone never moves it.
    next.indexed_upto = passed;
    for (const EventRead& event : events) {
        ++next.documents;
        next.tokens += event.length;
    }
    if (auto written = write_state(conn, next); !written) return fail(std::move(written).error());
    // A full batch of either kind may have more behind it; when room is 0 no new events were read,
    // so that side also reports more.
    const bool more = static_cast<std::int64_t>(in_gaps) == kSlice ||
                      static_cast<std::int64_t>(events.size() - in_gaps) == room;
    return std::pair<std::uint64_t, bool>(events.size(), more);
}

}  // namespace

// Two lowercase digits per byte, high half first: a byte of value 171 gives "ab".
std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0f]);
    }
    return out;
}

// Accepts digits of either case; an odd length or any other character gives nullopt.
std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t at = 0; at < hex.size(); at += 2) {
        const int high = digit(hex[at]);
        const int low = digit(hex[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

// Returns how many events were indexed in all; it returns 0 without opening a transaction when the
// index is current or the session cannot write.
Result<std::uint64_t> catch_up(Connection& conn) {
    auto exists = conn.run(kTablesExist);
    if (!exists) return fail(std::move(exists).error());
    // Both the state table and the key index must exist; if either is missing, the first
    // transaction runs the table script again.
    const bool made = exists->flag(0, 0) && exists->flag(0, 1);
    // A read-only session never builds or advances the index: it uses the tables if they exist and
    // otherwise fails as NotSupported.
    if (exists->flag(0, 2)) {
        // A session that cannot write walks the index as the writers keep
        // it (a standby's as replicated): it may lack the newest events.
        if (exists->flag(0, 0)) return 0;
        return fail(RuntimeError::search(
            "the store's word index has not been built yet, and this server is read-only: "
            "search once where the store can be written",
            Cause::NotSupported));
    }
    // A quick check outside any transaction; a session that finds work still rechecks everything
    // under the lock in the slice.
    if (made) {
        auto pending = conn.run(kPending);
        if (!pending) return fail(std::move(pending).error());
        if (!pending->flag(0, 0)) return 0;
    }
    std::uint64_t indexed = 0;
    // Each slice commits on its own, so a large first build keeps its progress; the lock is taken
    // again for every slice because it ends with each transaction.
    for (bool first = true;; first = false) {
        auto transaction = Transaction::begin(conn);
        if (!transaction) return fail(std::move(transaction).error());
        if (auto locked = take_lock(conn); !locked) return fail(std::move(locked).error());
        // Tables are created under the lock, so two clients building at once do not race on the
        // script.
        if (first && !made) {
            if (auto created = conn.command(kCreateTables); !created) return fail(std::move(created).error());
        }
        auto slice = catch_up_slice(conn);
        if (!slice) return fail(std::move(slice).error());
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        indexed += slice->first;
        if (!slice->second) return indexed;
    }
}

// Removes the postings of the given events and lowers the totals; with index_again it reopens each
// event's key as a one-key gap, so the next catch_up indexes the event afresh.
Result<void> forget(Connection& conn, std::span<const std::string> ids, bool index_again) {
    if (ids.empty()) return {};
    auto exists = conn.run(kTablesExist);
    if (!exists) return fail(std::move(exists).error());
    // Without a state table nothing has been indexed, so there is nothing to remove.
    if (!exists->flag(0, 0)) return {};
    // The advisory lock lasts until the enclosing transaction ends, so the changes below are made
    // under the same lock as catch_up's.
    if (auto locked = take_lock(conn); !locked) return fail(std::move(locked).error());
    auto rows = conn.run(kIndexedEvents, Params().text(codec::text_array(std::vector<std::string>(ids.begin(), ids.end()))));
    if (!rows) return fail(std::move(rows).error());
    auto events = read_events(*rows);
    if (!events) return fail(std::move(events).error());
    // None of the ids is indexed yet (above the mark or in a gap), so the totals stay as they are.
    if (events->empty()) return {};
    auto state = read_state(conn);
    if (!state) return fail(std::move(state).error());

    ChangedBlocks changed;
    GapChange gaps;
    State next = state.value();
    for (const EventRead& event : *events) {
        for (const auto& [word, halves] : event.words) {
            // A kept-apart key of -1 matches no block, so every block found is decoded and cached
            // for the rewrite.
            auto block = changed.holding(conn, word, event.key, -1);
            if (!block) return fail(std::move(block).error());
            // No block reaches the key, so the word has no posting for this event.
            if (block->postings == nullptr) continue;
            auto& postings = *block->postings;
            auto at = std::lower_bound(postings.begin(), postings.end(), event.key,
                                       [](const Posting& p, std::int64_t key) { return p.key < key; });
            if (at != postings.end() && at->key == event.key) postings.erase(at);
        }
        --next.documents;
        next.tokens -= event.length;
        // The key becomes a gap, so a later catch_up reads the event there again and counts it
        // once more as a document.
        if (index_again) gaps.add(event.key, event.key);
    }
    Rewrite rewrite;
    // A block emptied by the removals is deleted and written as nothing.
    changed.write(rewrite);
    if (auto done = rewrite.run(conn); !done) return fail(std::move(done).error());
    if (auto done = gaps.run(conn); !done) return fail(std::move(done).error());
    return write_state(conn, next);
}

// The document and token totals as the state row holds them, used for inverse document frequency
// and average length.
Result<Totals> totals(Connection& conn) {
    auto state = read_state(conn);
    if (!state) return fail(std::move(state).error());
    return Totals{state->documents, state->tokens};
}

// ---------------------------------------------------------------------------
// Reading

Index::Index(Connection& conn) : conn_(conn) {}

// Defined here, where Cursor::Word is complete, since the index owns its words through unique_ptr
// and destroying them needs the full type.
Index::~Index() = default;

// Reads only block summaries, in one statement, for all the asked words; no postings are decoded
// until a cursor enters a block.
Result<std::unique_ptr<Index>> Index::open(Connection& conn, std::span<const std::string> words) {
    std::unique_ptr<Index> index(new Index(conn));
    std::vector<std::string> asked(words.begin(), words.end());
    auto rows = conn.run(kSummaries, Params().text(codec::text_array(asked)), Kind::Search);
    if (!rows) return fail(std::move(rows).error());
    std::map<std::string, Cursor::Word> read;
    for (int row = 0; row < rows->size(); ++row) {
        Cursor::Word& word = read[std::string(rows->text(row, 0))];
        auto last_key = integer_at<std::int64_t>(*rows, row, 1);
        auto count = integer_at<std::uint32_t>(*rows, row, 2);
        auto max_frequency = integer_at<std::uint32_t>(*rows, row, 3);
        auto min_length = integer_at<std::uint32_t>(*rows, row, 4);
        // A block that claims no postings counts as damage, as would a missing or out-of-range
        // bound.
        if (!last_key || !count || !max_frequency || !min_length || count.value() == 0) {
            return fail(damaged("a block's bounds"));
        }
        word.last_keys.push_back(last_key.value());
        // Stored frequencies are in halves, so a stored 7 gives a bound of 3.5.
        word.summaries.push_back(BlockSummary{last_key.value(), max_frequency.value() / 2.0,
                                              static_cast<double>(min_length.value())});
        word.counts.push_back(count.value());
        word.documents += count.value();
        word.list.max_frequency = std::max(word.list.max_frequency, max_frequency.value() / 2.0);
        // The first block sets the list's minimum length, since the starting value of 0.0 would
        // otherwise stay the minimum.
        word.list.min_length = word.summaries.size() == 1
                                   ? min_length.value()
                                   : std::min(word.list.min_length, static_cast<double>(min_length.value()));
    }
    // One Word per asked lexeme, in the asked order, so cursor(at) matches lexemes[at]; a repeated
    // lexeme gets its own copy, and a word without blocks gets empty vectors.
    for (const std::string& asked_word : asked) {
        auto word = std::make_unique<Cursor::Word>();
        if (auto found = read.find(asked_word); found != read.end()) *word = found->second;
        word->word = asked_word;
        word->postings.resize(word->last_keys.size());
        word->read.assign(word->last_keys.size(), false);
        index->words_.push_back(std::move(word));
    }
    return index;
}

Result<std::unique_ptr<Cursor>> Index::cursor(std::size_t at) {
    // words_.at throws std::out_of_range for an index past the asked words.
    std::unique_ptr<Cursor> cursor(new Cursor(*this, *words_.at(at)));
    // A word without blocks gives a cursor that is ended from the start; any other cursor loads
    // and enters its first block.
    if (cursor->word_.last_keys.empty()) {
        cursor->ended_ = true;
    } else if (auto entered = cursor->enter(0); !entered) {
        return fail(std::move(entered).error());
    }
    return cursor;
}

// Reads up to ahead blocks starting at the requested one and doubles ahead up to 512 each time: 8,
// then 16, 32 and so on, so a long walk makes few round trips.
Result<void> Index::load(Cursor::Word& word, std::size_t block) {
    auto rows = conn_.run(kBlocks, Params().text(word.word).integer(word.last_keys[block]).integer(word.ahead),
                          Kind::Search);
    if (!rows) return fail(std::move(rows).error());
    word.ahead = std::min<std::int64_t>(word.ahead * 2, 512);
    for (int row = 0; row < rows->size(); ++row) {
        auto last_key = integer_at<std::int64_t>(*rows, row, 0);
        if (!last_key) return fail(std::move(last_key).error());
        const auto at = static_cast<std::size_t>(
            std::lower_bound(word.last_keys.begin(), word.last_keys.end(), last_key.value()) - word.last_keys.begin());
        // Every row must be a block that the summaries listed.
        if (at == word.last_keys.size() || word.last_keys[at] != last_key.value()) {
            return fail(damaged("a block its bounds do not list"));
        }
        // A block already decoded, reached again by a later batch, is kept as it is.
        if (word.read[at]) continue;
        auto decoded = decode_hex(rows->text(row, 1), last_key.value());
        if (!decoded) return fail(std::move(decoded).error());
        // The decoded block must hold as many postings as its summary says and must start above
        // the previous block's last key, so the blocks stay disjoint and ascending.
        if (decoded->size() != word.counts[at] || (at > 0 && decoded->front().key <= word.last_keys[at - 1])) {
            return fail(damaged("a block that does not match its bounds"));
        }
        word.postings[at] = std::move(decoded).value();
        word.read[at] = true;
        ++blocks_read_;
    }
    // The requested block must be among those returned; the rest of the batch is optional.
    if (!word.read[block]) return fail(damaged("a block its bounds list is missing"));
    return {};
}

std::int64_t Cursor::documents() const noexcept { return word_.documents; }

// kEndKey once ended; the other accessors below may be called only while the cursor is not ended.
std::int64_t Cursor::key() const noexcept { return ended_ ? kEndKey : word_.postings[block_][at_].key; }

double Cursor::frequency() const noexcept { return word_.postings[block_][at_].half_frequency / 2.0; }

double Cursor::length() const noexcept { return word_.postings[block_][at_].length; }

// Loads the block if needed and points at its first posting.
Result<void> Cursor::enter(std::size_t block) {
    if (!word_.read[block]) {
        if (auto loaded = index_.load(word_, block); !loaded) return fail(std::move(loaded).error());
    }
    block_ = block;
    at_ = 0;
    return {};
}

// Moves to the following posting, stepping into the next block at a block's end and ending after
// the last block.
Result<void> Cursor::next() {
    if (ended_) return {};
    if (++at_ < word_.postings[block_].size()) return {};
    if (block_ + 1 == word_.last_keys.size()) {
        ended_ = true;
        return {};
    }
    return enter(block_ + 1);
}

Result<void> Cursor::advance_to(std::int64_t target) {
    // Never moves backwards: a cursor already at or past the target stays where it is.
    if (ended_ || key() >= target) return {};
    // The target lies past the current block: the first later block whose last key reaches it must
    // hold the first posting at or above it.
    if (target > word_.last_keys[block_]) {
        const auto later = std::lower_bound(word_.last_keys.begin() + static_cast<std::ptrdiff_t>(block_) + 1,
                                            word_.last_keys.end(), target);
        if (later == word_.last_keys.end()) {
            ended_ = true;
            return {};
        }
        if (auto entered = enter(static_cast<std::size_t>(later - word_.last_keys.begin())); !entered) {
            return fail(std::move(entered).error());
        }
    }
    // The search starts at at_, which enter has reset to 0 for a new block; a block whose last key
    // is at or above the target always yields a posting within it.
    const auto& postings = word_.postings[block_];
    at_ = static_cast<std::size_t>(
        std::lower_bound(postings.begin() + static_cast<std::ptrdiff_t>(at_), postings.end(), target,
                         [](const Posting& p, std::int64_t key) { return p.key < key; }) -
        postings.begin());
    return {};
}

// The summary of the block that would hold the target, taken from the bounds alone without loading
// that block; past the last block it is an end summary with zero bounds.
Result<BlockSummary> Cursor::block_at(std::int64_t target) {
    const auto at = std::lower_bound(word_.last_keys.begin(), word_.last_keys.end(), target);
    if (at == word_.last_keys.end()) return BlockSummary{kEndKey, 0.0, 0.0};
    return word_.summaries[static_cast<std::size_t>(at - word_.last_keys.begin())];
}

BlockSummary Cursor::list() const noexcept { return word_.list; }

// ---------------------------------------------------------------------------
// The walk

Result<void> walk(Connection& conn, std::span<const std::string> lexemes, std::size_t asked,
                  quenlith_core::topk::MatchSink& sink, double* ideal) {
    // ideal is reset first, so it reads 0 on every early return and every failure.
    if (ideal != nullptr) *ideal = 0.0;
    if (lexemes.empty()) return {};  // words too long to be indexed match nothing
    // The totals are read before the index is opened; both come from the same connection.
    auto counted = totals(conn);
    if (!counted) return fail(std::move(counted).error());
    auto index = Index::open(conn, lexemes);
    if (!index) return fail(std::move(index).error());
    std::vector<std::unique_ptr<Cursor>> cursors;
    std::vector<quenlith_core::topk::QueryTerm> terms;
    std::vector<double> idf;
    for (std::size_t at = 0; at < lexemes.size(); ++at) {
        auto cursor = (*index)->cursor(at);
        if (!cursor) return fail(std::move(cursor).error());
        // Each term's weight comes from the total number of documents and the word's own document
        // count, the sum of its block counts.
        idf.push_back(quenlith_core::ranking::inverse_document_frequency(
            static_cast<double>(counted->documents), static_cast<double>((*cursor)->documents())));
        terms.push_back(quenlith_core::topk::QueryTerm{cursor->get(), idf.back()});
        cursors.push_back(std::move(cursor).value());
    }
    if (ideal != nullptr) *ideal = quenlith_core::ranking::ideal_relevance(idf.data(), idf.size());
    // Average document length in tokens; an empty store gives 0 instead of dividing by zero.
    const double average = counted->documents > 0
                               ? static_cast<double>(counted->tokens) / static_cast<double>(counted->documents)
                               : 0.0;
    // find_matches receives the terms, the number of matches asked for and the average length, and
    // sends what it finds to the sink.
    auto walked = quenlith_core::topk::find_matches(std::move(terms), asked, average, sink);
    if (!walked) return fail(std::move(walked).error());
    return {};
}

}  // namespace quenlith_postgres::postings
