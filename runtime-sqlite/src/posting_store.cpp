/*
 * Keeps a word index over the events table in SQLite tables: blocks of each word's postings keyed
 * by their highest event key, per-word totals, one state row with the mark the blocks are complete
 * up to plus document and token totals, and a tail of per-event word rows above that mark.
 * Recorder appends each new event to the tail, fold_tail moves tail rows into the blocks once the
 * tail grows, catch_up indexes events between the mark and the highest event, and insert and
 * remove edit one event at or below the mark after folding the tail. StoredPostings walks one
 * word's blocks, then its tail postings, in key order.
 */
#include "posting_store.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "fts5_tokenizer.hpp"
#include "stem_tokenizer.hpp"

namespace quenlith_sqlite::postings {

using quenlith_core::error::fail;
using quenlith_core::error::RuntimeError;
using quenlith_core::postings::Block;
using quenlith_core::postings::kBlockPostings;
using quenlith_core::postings::Posting;
using quenlith_core::topk::BlockSummary;
using quenlith_core::topk::kEndKey;
using Kind = RuntimeError::Kind;

namespace {

// Each row is one block of a word's postings. The key pairs the word with the block's highest
// event key, so a word's blocks sort by key and the first block whose last_key is at or above K is
// the one that holds K. count, max_frequency (in halves) and min_length are read without decoding
// the blob.
constexpr std::string_view kCreateBlocks =
    "CREATE TABLE IF NOT EXISTS main.memory_postings (\n"
    "            word TEXT NOT NULL,\n"
    "            last_key INTEGER NOT NULL,\n"
    "            count INTEGER NOT NULL,\n"
    "            max_frequency INTEGER NOT NULL,\n"
    "            min_length INTEGER NOT NULL,\n"
    "            postings BLOB NOT NULL,\n"
    "            PRIMARY KEY (word, last_key)\n"
    "        ) WITHOUT ROWID";
// One row per word across all its blocks: how many events hold it and its bounds over them. Tail
// postings are counted here only once folded.
constexpr std::string_view kCreateWords =
    "CREATE TABLE IF NOT EXISTS main.memory_posting_words (\n"
    "            word TEXT PRIMARY KEY,\n"
    "            documents INTEGER NOT NULL,\n"
    "            max_frequency INTEGER NOT NULL,\n"
    "            min_length INTEGER NOT NULL\n"
    "        ) WITHOUT ROWID";
// The CHECK allows only the row with id 1. indexed_upto is the highest event key the blocks cover;
// documents and tokens total the events up to it.
constexpr std::string_view kCreateState =
    "CREATE TABLE IF NOT EXISTS main.memory_postings_state (\n"
    "            id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "            indexed_upto INTEGER NOT NULL,\n"
    "            documents INTEGER NOT NULL,\n"
    "            tokens INTEGER NOT NULL\n"
    "        )";
// One row per event recorded above the mark, keyed by the event's key, holding its token length
// and its words as encode_words wrote them.
constexpr std::string_view kCreateTail =
    "CREATE TABLE IF NOT EXISTS main.memory_postings_tail (\n"
    "            key INTEGER PRIMARY KEY,\n"
    "            length INTEGER NOT NULL,\n"
    "            words BLOB NOT NULL\n"
    "        )";
// Where the store is indexed up to (the mark, or the tail's highest key above
// it), and the mark.
constexpr std::string_view kTailTop =
    "SELECT max(indexed_upto, COALESCE((SELECT MAX(key) FROM main.memory_postings_tail), 0)), indexed_upto"
    " FROM main.memory_postings_state WHERE id = 1";
constexpr std::string_view kAppendTail = "INSERT INTO main.memory_postings_tail VALUES (?1, ?2, ?3)";
constexpr std::string_view kTailRows =
    "SELECT key, length, words FROM main.memory_postings_tail WHERE key > ?1 ORDER BY key";
// totals adds these counts to the stored ones, so tail events count as indexed before they are
// folded.
constexpr std::string_view kTailTotals =
    "SELECT COUNT(*), COALESCE(SUM(length), 0), COALESCE(MAX(key), 0) FROM main.memory_postings_tail WHERE key > ?1";
constexpr std::string_view kTailHeld = "SELECT EXISTS (SELECT 1 FROM main.memory_postings_tail)";
constexpr std::string_view kClearTail = "DELETE FROM main.memory_postings_tail";
// OR IGNORE makes this a no-op when the row exists, which create_tables tells apart through
// sqlite3_changes.
constexpr std::string_view kSeedState = "INSERT OR IGNORE INTO main.memory_postings_state VALUES (1, 0, 0, 0)";
constexpr std::string_view kReadState =
    "SELECT indexed_upto, documents, tokens FROM main.memory_postings_state WHERE id = 1";
constexpr std::string_view kWriteState =
    "UPDATE main.memory_postings_state SET indexed_upto = ?1, documents = ?2, tokens = ?3 WHERE id = 1";
// Only ever lowers the mark. Example: mark 120 with highest event 100 gives 100; mark 80 with
// highest event 100 stays 80; an empty events table gives 0.
constexpr std::string_view kLowerMark =
    "UPDATE main.memory_postings_state SET indexed_upto ="
    " min(indexed_upto, (SELECT COALESCE(MAX(rowid), 0) FROM main.events)) WHERE id = 1";
constexpr std::string_view kResetState =
    "UPDATE main.memory_postings_state SET indexed_upto = 0, documents = 0, tokens = 0 WHERE id = 1";
constexpr std::string_view kHighestEvent = "SELECT COALESCE(MAX(rowid), 0) FROM main.events";
// The range (mark, highest] read in ascending rowid, so each word's postings are gathered in key
// order, as Writer needs to append them.
constexpr std::string_view kEventsAbove =
    "SELECT rowid, content, source FROM main.events WHERE rowid > ?1 AND rowid <= ?2 ORDER BY rowid";
// The block write_word keeps filling while it has room.
constexpr std::string_view kLastBlock =
    "SELECT last_key, count, max_frequency, min_length, postings FROM main.memory_postings"
    " WHERE word = ?1 ORDER BY last_key DESC LIMIT 1";
constexpr std::string_view kDropBlock = "DELETE FROM main.memory_postings WHERE word = ?1 AND last_key = ?2";
constexpr std::string_view kWriteBlock = "INSERT INTO main.memory_postings VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// Merges a batch into the word's row: documents add up, max_frequency rises, min_length falls.
constexpr std::string_view kAddWord =
    "INSERT INTO main.memory_posting_words VALUES (?1, ?2, ?3, ?4) ON CONFLICT (word) DO UPDATE SET"
    " documents = documents + excluded.documents, max_frequency = max(max_frequency, excluded.max_frequency),"
    " min_length = min(min_length, excluded.min_length)";
constexpr std::string_view kReadWord =
    "SELECT documents, max_frequency, min_length FROM main.memory_posting_words WHERE word = ?1";
constexpr std::string_view kBlockFrom =
    "SELECT last_key, postings, max_frequency, min_length FROM main.memory_postings WHERE word = ?1 AND last_key >= ?2"
    " ORDER BY last_key LIMIT 1";
// Block bounds are read ahead this many at a time: a word the walk only
// probes asks for the bounds of many blocks it never decodes.
constexpr int kSummariesAhead = 256;
constexpr std::string_view kSummaryFrom =
    "SELECT last_key, max_frequency, min_length FROM main.memory_postings WHERE word = ?1 AND last_key >= ?2"
    " ORDER BY last_key LIMIT ?3";

// Postings gathered in memory before they are written: enough that a first
// build of a large file writes each word's blocks a few times, not per event.
constexpr std::size_t kPendingPostings = 1'000'000;

RuntimeError storage(std::string detail) { return RuntimeError::storage(std::move(detail)); }

// The stemming tokenizer over unicode61, created with the FTS5 index's own
// arguments, so that a word reads here as it reads there.
Result<fts5::Tokenizer> stemming_tokenizer(sqlite3* db) {
    static constexpr const char* kArguments[] = {"unicode61", "remove_diacritics", "2"};
    // Copied into a std::string to hand the tokenizer a null-terminated name.
    const std::string name(stem_tokenizer::kName);
    return fts5::Tokenizer::create(db, name.c_str(), kArguments);
}

using WordHalves = std::map<std::string, std::uint32_t, std::less<>>;

// An event's words with their frequencies in halves (a word in the content
// counts 2, in the source 1), and its length in tokens.
Result<std::uint32_t> read_event(const fts5::Tokenizer& tokenizer, std::string_view content, std::string_view source,
                                 WordHalves& halves) {
    // Cleared here so callers can reuse one map across events.
    halves.clear();
    std::uint32_t length = 0;
    // Example: content yielding tokens a, b and source yielding a gives a=3 and b=2 halves, and
    // length 3, since both texts count toward the length.
    for (const auto& [text, weight] : {std::pair{content, 2U}, std::pair{source, 1U}}) {
        const std::uint32_t half = weight;
        auto count = [&](std::string_view token) {
            auto slot = halves.find(token);
            if (slot == halves.end()) slot = halves.emplace(std::string(token), 0U).first;
            slot->second += half;
            ++length;
            return SQLITE_OK;
        };
        // count always returns SQLITE_OK, so a failure here comes from the tokenizer itself and
        // fails the whole event.
        if (tokenizer.tokenize(text, FTS5_TOKENIZE_DOCUMENT, count) != SQLITE_OK) {
            return fail(storage("a text could not be read into words"));
        }
    }
    return length;
}

// Prepares a fresh statement per call, for statements run once; the hot paths keep their own
// prepared Statement instead.
template <class... Values>
Result<void> run(sqlite3* db, std::string_view sql, const Values&... values) {
    auto statement = Statement::prepare(db, sql, Kind::Storage);
    if (!statement) return fail(std::move(statement).error());
    if constexpr (sizeof...(Values) > 0) {
        if (auto bound = statement->bind_all(values...); !bound) return bound;
    }
    return statement->run();
}

std::string_view column_text(sqlite3_stmt* stmt, int column) {
    // A NULL column reads as empty. The view points into SQLite's memory and lasts only until the
    // statement steps or is reset.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return text == nullptr ? std::string_view() : std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

std::string_view column_blob(sqlite3_stmt* stmt, int column) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
    return bytes == nullptr ? std::string_view() : std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

std::uint32_t column_count(sqlite3_stmt* stmt, int column) {
    const sqlite3_int64 value = sqlite3_column_int64(stmt, column);
    // Clamps a stored integer into the uint32 range: negative gives 0, values above the maximum
    // give the maximum.
    return value < 0 ? 0U : static_cast<std::uint32_t>(std::min<sqlite3_int64>(value, std::numeric_limits<std::uint32_t>::max()));
}

// A tail row's words: per word the length of its text, the text and its
// frequency in halves, the numbers as varints.
void put_varint(std::string& bytes, std::uint64_t value) {
    // Seven bits per byte, low group first, high bit set on every byte but the last. Example: 300
    // is written as 0xAC then 0x02.
    while (value >= 0x80) {
        bytes.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    bytes.push_back(static_cast<char>(value));
}

// Reads at most ten bytes. False when the bytes end before a byte with its high bit clear, or when
// ten bytes all carry it; value then holds a partial number.
bool take_varint(std::string_view& bytes, std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && !bytes.empty(); shift += 7) {
        const auto byte = static_cast<unsigned char>(bytes.front());
        bytes.remove_prefix(1);
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

// halves is a sorted map, so words are written in order. Example: word "ab" with 3 halves is
// written as 0x02, 'a', 'b', 0x03.
void encode_words(const WordHalves& halves, std::string& bytes) {
    bytes.clear();
    for (const auto& [word, half] : halves) {
        put_varint(bytes, word.size());
        bytes.append(word);
        put_varint(bytes, half);
    }
}

// Calls on_word(word, half) for each word of a tail row. The bytes come from
// the file: damaged ones are an error, never read past their end.
template <class OnWord>
Result<void> decode_words(std::string_view bytes, OnWord on_word) {
    while (!bytes.empty()) {
        std::uint64_t size = 0;
        std::uint64_t half = 0;
        // The size is checked against the bytes left before substr, so the word's view stays
        // inside the row.
        if (!take_varint(bytes, size) || size > bytes.size()) break;
        const std::string_view word = bytes.substr(0, static_cast<std::size_t>(size));
        bytes.remove_prefix(static_cast<std::size_t>(size));
        // A half above uint32 cannot come from encode_words, so it is read as damage.
        if (!take_varint(bytes, half) || half > std::numeric_limits<std::uint32_t>::max()) break;
        on_word(word, static_cast<std::uint32_t>(half));
        continue;
    }
    // Every break leaves unread bytes, and those are reported here.
    if (!bytes.empty()) return fail(RuntimeError::search("a row of the word index's tail is damaged"));
    return {};
}

// Calls on_event(key, length, words) for each tail row above `mark`, in key order.
template <class OnEvent>
Result<void> read_tail(sqlite3* db, std::int64_t mark, OnEvent on_event) {
    auto rows = Statement::prepare(db, kTailRows, Kind::Storage);
    if (!rows) return fail(std::move(rows).error());
    if (auto bound = rows->bind_all(mark); !bound) return bound;
    for (;;) {
        auto row = rows->step();
        if (!row) return fail(std::move(row).error());
        // A step without a row ends the walk; a failing callback ends it early with its error.
        if (!row.value()) return {};
        sqlite3_stmt* stmt = rows->get();
        if (auto read = on_event(sqlite3_column_int64(stmt, 0), column_count(stmt, 1), column_blob(stmt, 2)); !read) {
            return read;
        }
    }
}

// The mark and the totals of the blocks, as stored.
Result<Totals> stored_state(sqlite3* db) {
    auto statement = Statement::prepare(db, kReadState, Kind::Storage);
    if (!statement) return fail(std::move(statement).error());
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    // No state row gives a default Totals.
    if (!row.value()) return Totals{};
    sqlite3_stmt* stmt = statement->get();
    return Totals{sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1), sqlite3_column_int64(stmt, 2)};
}

// Writes what was gathered: each word's postings appended to its last block
// while it has room, then in new blocks.
class Writer {
public:
    static Result<Writer> create(sqlite3* db) {
        auto last = Statement::prepare(db, kLastBlock, Kind::Storage);
        auto drop = Statement::prepare(db, kDropBlock, Kind::Storage);
        auto write = Statement::prepare(db, kWriteBlock, Kind::Storage);
        auto add = Statement::prepare(db, kAddWord, Kind::Storage);
        if (!last) return fail(std::move(last).error());
        if (!drop) return fail(std::move(drop).error());
        if (!write) return fail(std::move(write).error());
        if (!add) return fail(std::move(add).error());
        return Writer(std::move(last).value(), std::move(drop).value(), std::move(write).value(), std::move(add).value());
    }

    // pending is cleared only after every word is written; on failure it is left as it was.
    Result<void> flush(std::map<std::string, std::vector<Posting>>& pending) {
        for (auto& [word, postings] : pending) {
            if (auto written = write_word(word, postings); !written) return written;
        }
        pending.clear();
        return {};
    }

private:
    Writer(Statement last, Statement drop, Statement write, Statement add)
        : last_(std::move(last)), drop_(std::move(drop)), write_(std::move(write)), add_(std::move(add)) {}

    // Callers pass postings in ascending key order, each above every key already in the word's
    // blocks, since they are appended after the last block's postings.
    Result<void> write_word(const std::string& word, const std::vector<Posting>& postings) {
        Block block;
        last_.reset();
        if (auto bound = last_.bind_all(word); !bound) return bound;
        auto row = last_.step();
        if (!row) return fail(std::move(row).error());
        // A full last block stays as it is and the postings start a new block.
        if (row.value() && column_count(last_.get(), 1) < kBlockPostings) {
            sqlite3_stmt* stmt = last_.get();
            block.last_key = sqlite3_column_int64(stmt, 0);
            block.count = column_count(stmt, 1);
            block.max_half_frequency = column_count(stmt, 2);
            block.min_length = column_count(stmt, 3);
            // The blob is copied before the reset that invalidates its bytes.
            block.bytes = std::string(column_blob(stmt, 4));
            last_.reset();
            drop_.reset();
            // The old row is deleted because appending changes its last_key, which is part of the
            // primary key; the grown block is written as a new row.
            if (auto bound = drop_.bind_all(word, block.last_key); !bound) return bound;
            if (auto dropped = drop_.run(); !dropped) return dropped;
        }
        // Resets again for the case where the last block was not taken, releasing the read before
        // the writes.
        last_.reset();
        std::uint32_t max_frequency = 0;
        // Bounds over the new postings only; kAddWord merges them with the word's stored bounds.
        std::uint32_t min_length = std::numeric_limits<std::uint32_t>::max();
        for (const Posting& posting : postings) {
            quenlith_core::postings::append(block, posting);
            max_frequency = std::max(max_frequency, posting.half_frequency);
            min_length = std::min(min_length, posting.length);
            // Example: a last block with 3 free slots and 5 new postings is written once full, and
            // the remaining 2 start a new block.
            if (block.count == kBlockPostings) {
                if (auto written = write_block(word, block); !written) return written;
                block = Block{};
            }
        }
        if (block.count > 0) {
            if (auto written = write_block(word, block); !written) return written;
        }
        add_.reset();
        // Each posting is one event, so documents grows by the number of postings.
        if (auto bound = add_.bind_all(word, static_cast<std::int64_t>(postings.size()), std::int64_t{max_frequency},
                                       std::int64_t{min_length});
            !bound) {
            return bound;
        }
        return add_.run();
    }

    Result<void> write_block(const std::string& word, const Block& block) {
        write_.reset();
        if (auto bound = write_.bind_all(word, block.last_key, std::int64_t{block.count},
                                         std::int64_t{block.max_half_frequency}, std::int64_t{block.min_length});
            !bound) {
            return bound;
        }
        // SQLITE_TRANSIENT has SQLite copy the bytes, since the caller resets block right after.
        if (sqlite3_bind_blob(write_.get(), 6, block.bytes.data(), static_cast<int>(block.bytes.size()),
                              SQLITE_TRANSIENT) != SQLITE_OK) {
            return fail(last_error(sqlite3_db_handle(write_.get()), Kind::Storage));
        }
        return write_.run();
    }

    Statement last_;
    Statement drop_;
    Statement write_;
    Statement add_;
};

constexpr std::string_view kBlockHolding =
    "SELECT last_key, postings FROM main.memory_postings WHERE word = ?1 AND last_key >= ?2"
    " ORDER BY last_key LIMIT 1";
constexpr std::string_view kLastBlockOf =
    "SELECT last_key, postings FROM main.memory_postings WHERE word = ?1 ORDER BY last_key DESC LIMIT 1";
constexpr std::string_view kForgetWord =
    "UPDATE main.memory_posting_words SET documents = documents - 1 WHERE word = ?1";
constexpr std::string_view kDropEmptyWord =
    "DELETE FROM main.memory_posting_words WHERE word = ?1 AND documents <= 0";
constexpr std::string_view kAdjustTotals =
    "UPDATE main.memory_postings_state SET documents = documents + ?1, tokens = tokens + ?2 WHERE id = 1";

// Rewrites the block of `word` that holds (or would hold) `key` through
// `change`, which edits its postings; an empty block is dropped.
template <class Change>
Result<void> rewrite_block(sqlite3* db, const std::string& word, std::int64_t key, Change change) {
    // The first block whose last_key is at or above key is the block that holds key, or where it
    // would go between blocks.
    auto holding = Statement::prepare(db, kBlockHolding, Kind::Storage);
    if (!holding) return fail(std::move(holding).error());
    if (auto bound = holding->bind_all(word, key); !bound) return bound;
    auto row = holding->step();
    if (!row) return fail(std::move(row).error());
    Statement* found = &holding.value();
    std::optional<Statement> last;
    if (!row.value()) {  // past every block: the last one takes it
        auto prepared = Statement::prepare(db, kLastBlockOf, Kind::Storage);
        if (!prepared) return fail(std::move(prepared).error());
        last.emplace(std::move(prepared).value());
        if (auto bound = last->bind_all(word); !bound) return bound;
        auto last_row = last->step();
        if (!last_row) return fail(std::move(last_row).error());
        // A word with no blocks leaves found null, and change starts from an empty list.
        found = last_row.value() ? &*last : nullptr;
    }
    std::vector<Posting> postings;
    std::int64_t old_last = 0;
    if (found != nullptr) {
        old_last = sqlite3_column_int64(found->get(), 0);
        auto decoded = quenlith_core::postings::decode(column_blob(found->get(), 1));
        if (!decoded) return fail(std::move(decoded).error());
        postings = std::move(decoded).value();
        // Reset once the postings are decoded into their own vector, releasing the read before the
        // writes.
        found->reset();
        if (last && postings.size() >= kBlockPostings) {
            // A key past a full last block (an event just recorded) starts a
            // block of its own rather than growing that one without end.
            postings.clear();
        } else if (auto dropped = run(db, kDropBlock, word, old_last); !dropped) {
            return dropped;
        }
    }
    change(postings);
    // A block left empty stays deleted, and nothing is written.
    if (postings.empty()) return {};
    // encode works out the new last_key, count and bounds from the edited postings.
    const Block block = quenlith_core::postings::encode(postings);
    auto write = Statement::prepare(db, kWriteBlock, Kind::Storage);
    if (!write) return fail(std::move(write).error());
    if (auto bound = write->bind_all(word, block.last_key, std::int64_t{block.count},
                                     std::int64_t{block.max_half_frequency}, std::int64_t{block.min_length});
        !bound) {
        return bound;
    }
    if (sqlite3_bind_blob(write->get(), 6, block.bytes.data(), static_cast<int>(block.bytes.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        return fail(last_error(db, Kind::Storage));
    }
    return write->run();
}

// The words of an event at or below the mark, with its length, as it was
// indexed from `content` and `source`; none when the store does not hold
// it (no store, or an event above the mark, which catch_up reads as it then
// is). The tail is folded first, so that every event the store holds is in
// the blocks.
struct EventWords {
    // halves and length as read_event gives them for one event.
    WordHalves halves;
    std::uint32_t length = 0;
};

Result<std::optional<EventWords>> indexed_words(sqlite3* db, std::int64_t key, std::string_view content,
                                                std::string_view source) {
    // No state table means the index was never built, so there is nothing to edit and callers
    // return at once.
    auto exists = Statement::prepare(
        db, "SELECT 1 FROM main.sqlite_master WHERE name = 'memory_postings_state'", Kind::Storage);
    if (!exists) return fail(std::move(exists).error());
    auto row = exists->step();
    if (!row) return fail(std::move(row).error());
    if (!row.value()) return std::optional<EventWords>();
    // A file of this round before the tail has none yet.
    if (auto created = create_tables(db); !created) return fail(std::move(created).error());
    // Folding first puts every event at or below the mark into the blocks, so the rewrites below
    // see all of a word's postings.
    if (auto folded = fold_tail(db); !folded) return fail(std::move(folded).error());
    auto state = stored_state(db);
    if (!state) return fail(std::move(state).error());
    // Events above the mark are left for catch_up to read.
    if (key > state->indexed_upto) return std::optional<EventWords>();
    auto tokenizer = stemming_tokenizer(db);
    if (!tokenizer) return fail(std::move(tokenizer).error());
    // The words are worked out again from the texts, so they match the index only when those are
    // the texts that were indexed.
    EventWords words;
    auto length = read_event(tokenizer.value(), content, source, words.halves);
    if (!length) return fail(std::move(length).error());
    words.length = length.value();
    return std::optional<EventWords>(std::move(words));
}

}  // namespace

// Takes the event's posting out of each of its words' blocks, lowers each affected word's document
// count and deletes a word whose count reaches zero, then lowers the totals by one document and
// the event's length.
Result<void> remove(sqlite3* db, std::int64_t key, std::string_view content, std::string_view source) {
    auto words = indexed_words(db, key, content, source);
    if (!words) return fail(std::move(words).error());
    if (!words->has_value()) return {};
    for (const auto& [word, half] : (*words)->halves) {
        bool held_word = false;
        auto rewritten = rewrite_block(db, word, key, [key, &held_word](std::vector<Posting>& postings) {
            // held_word records whether this word's block had a posting for the key.
            held_word = std::erase_if(postings, [key](const Posting& posting) { return posting.key == key; }) > 0;
        });
        if (!rewritten) return rewritten;
        if (!held_word) continue;  // written by another program than the texts say: nothing of it to count
        if (auto counted = run(db, kForgetWord, word); !counted) return counted;
        if (auto dropped = run(db, kDropEmptyWord, word); !dropped) return dropped;
    }
    // The totals drop for the event even when none of its words had a posting.
    return run(db, kAdjustTotals, std::int64_t{-1}, -static_cast<std::int64_t>((*words)->length));
}

// Puts the event's posting into each word's block, keeping postings sorted by key, then adds one
// document and the event's length to each word and to the totals.
Result<void> insert(sqlite3* db, std::int64_t key, std::string_view content, std::string_view source) {
    auto words = indexed_words(db, key, content, source);
    if (!words) return fail(std::move(words).error());
    if (!words->has_value()) return {};
    const std::uint32_t length = (*words)->length;
    for (const auto& [word, half] : (*words)->halves) {
        const Posting added{key, half, length};
        auto rewritten = rewrite_block(db, word, key, [&added](std::vector<Posting>& postings) {
            auto at = std::lower_bound(postings.begin(), postings.end(), added.key,
                                       [](const Posting& posting, std::int64_t wanted) { return posting.key < wanted; });
            // A posting with the same key is replaced, so a word holds one posting per event.
            if (at != postings.end() && at->key == added.key) {
                *at = added;
            } else {
                postings.insert(at, added);
            }
        });
        if (!rewritten) return rewritten;
        // kAddWord adds one document and widens the word's bounds with this posting's half and
        // length.
        if (auto counted = run(db, kAddWord, word, std::int64_t{1}, std::int64_t{half}, std::int64_t{length});
            !counted) {
            return counted;
        }
    }
    return run(db, kAdjustTotals, std::int64_t{1}, static_cast<std::int64_t>(length));
}

// The tail's rows above the mark go into the blocks as a catch-up writes
// them, each word's last block rewritten once for all of them.
Result<void> fold_tail(sqlite3* db) {
    // An empty tail returns early without reading the state.
    auto held = Statement::prepare(db, kTailHeld, Kind::Storage);
    if (!held) return fail(std::move(held).error());
    auto any = held->step();
    if (!any) return fail(std::move(any).error());
    if (sqlite3_column_int64(held->get(), 0) == 0) return {};
    auto state = stored_state(db);
    if (!state) return fail(std::move(state).error());
    Totals folded = state.value();
    std::map<std::string, std::vector<Posting>> pending;
    // Tail rows come in key order, so each word's pending postings ascend, and the mark ends at
    // the highest tail key above the old mark.
    auto read = read_tail(db, folded.indexed_upto, [&](std::int64_t key, std::uint32_t length, std::string_view words) {
        ++folded.documents;
        folded.tokens += length;
        folded.indexed_upto = key;
        return decode_words(words, [&](std::string_view word, std::uint32_t half) {
            pending[std::string(word)].push_back(Posting{key, half, length});
        });
    });
    if (!read) return read;
    auto writer = Writer::create(db);
    if (!writer) return fail(std::move(writer).error());
    if (auto written = writer->flush(pending); !written) return written;
    // The state is written before the tail is cleared; the clear takes every row, including any at
    // or below the old mark that read_tail skipped.
    if (auto marked = run(db, kWriteState, folded.indexed_upto, folded.documents, folded.tokens); !marked) return marked;
    return run(db, kClearTail);
}

// Kept across index_added calls: the tokenizer and two prepared statements, plus scratch buffers
// reused per event.
struct Recorder::Parts {
    sqlite3* db;
    fts5::Tokenizer tokenizer;
    Statement top;
    Statement append;
    WordHalves halves;  // scratch, kept for its allocations
    std::string words;
};

Recorder::Recorder(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Recorder::~Recorder() = default;

// Creating the tokenizer and preparing both statements up front means index_added does neither per
// event.
Result<std::unique_ptr<Recorder>> Recorder::create(sqlite3* db) {
    auto tokenizer = stemming_tokenizer(db);
    if (!tokenizer) return fail(std::move(tokenizer).error());
    auto top = Statement::prepare(db, kTailTop, Kind::Storage);
    if (!top) return fail(std::move(top).error());
    auto append = Statement::prepare(db, kAppendTail, Kind::Storage);
    if (!append) return fail(std::move(append).error());
    auto parts = std::make_unique<Parts>(
        Parts{db, std::move(tokenizer).value(), std::move(top).value(), std::move(append).value(), {}, {}});
    return std::unique_ptr<Recorder>(new Recorder(std::move(parts)));
}

// A just-recorded event has the highest key: its postings go at the end of
// each word's list, which the tail's row is until the fold.
Result<void> Recorder::index_added(std::int64_t key, std::string_view content, std::string_view source) {
    // Records one just-added event in the tail when it follows directly after everything indexed,
    // folding the tail once it grows past its limits.
    Parts& parts = *parts_;
    parts.top.reset();
    auto row = parts.top.step();
    if (!row) return fail(std::move(row).error());
    // No state row means no index was built, so nothing is recorded.
    if (!row.value()) return {};
    const std::int64_t upto = sqlite3_column_int64(parts.top.get(), 0);
    const std::int64_t mark = sqlite3_column_int64(parts.top.get(), 1);
    parts.top.reset();
    // Example: mark 100 and tail keys up to 103 give upto 103, so key 104 is recorded while key
    // 106 is skipped and left for catch_up.
    if (upto != key - 1) return {};
    auto length = read_event(parts.tokenizer, content, source, parts.halves);
    if (!length) return fail(std::move(length).error());
    encode_words(parts.halves, parts.words);
    parts.append.reset();
    if (auto bound = parts.append.bind_all(key, std::int64_t{length.value()}); !bound) return bound;
    // SQLITE_STATIC is paired with a buffer held in Parts, which encode_words rewrites only before
    // the next bind.
    if (sqlite3_bind_blob(parts.append.get(), 3, parts.words.data(), static_cast<int>(parts.words.size()),
                          SQLITE_STATIC) != SQLITE_OK) {
        return fail(last_error(parts.db, Kind::Storage));
    }
    auto appended = parts.append.run();
    // Reset whether or not the run succeeded, so the statement is ready for the next event.
    parts.append.reset();
    if (!appended) return appended;
    // The tail is folded once it spans kTailEvents keys above the mark or one row's words exceed
    // kTailEventBytes.
    if (key - mark < kTailEvents && parts.words.size() <= kTailEventBytes) return {};
    return fold_tail(parts.db);
}

Result<void> lower_mark(sqlite3* db) {
    // Key 0 is never above the mark, so this folds the tail and tells whether an index exists; the
    // words themselves go unused.
    auto words = indexed_words(db, 0, {}, {});  // folds the tail
    if (!words) return fail(std::move(words).error());
    if (!words->has_value()) return {};
    return run(db, kLowerMark);
}

// Leaves every table empty and the mark at 0, so the next catch_up indexes every event again.
Result<void> clear(sqlite3* db) {
    if (auto created = create_tables(db); !created) return created;
    for (std::string_view sql : {std::string_view("DELETE FROM main.memory_postings"),
                                 std::string_view("DELETE FROM main.memory_posting_words"), kClearTail, kResetState}) {
        if (auto cleared = run(db, sql); !cleared) return cleared;
    }
    return {};
}

Result<void> create_tables(sqlite3* db) {
    for (std::string_view sql : {kCreateBlocks, kCreateWords, kCreateState, kCreateTail, kSeedState}) {
        if (auto done = run(db, sql); !done) return done;
    }
    // A mark made just now indexes nothing: a tail left beside it (its
    // tables dropped by another program) would be read as indexed.
    if (sqlite3_changes(db) == 1) return run(db, kClearTail);
    return {};
}

// The totals as if the tail were folded, read without writing anything.
Result<Totals> totals(sqlite3* db) {
    auto state = stored_state(db);
    if (!state) return fail(std::move(state).error());
    Totals held = state.value();
    auto tail = Statement::prepare(db, kTailTotals, Kind::Storage);
    if (!tail) return fail(std::move(tail).error());
    if (auto bound = tail->bind_all(held.indexed_upto); !bound) return fail(std::move(bound).error());
    auto row = tail->step();
    if (!row) return fail(std::move(row).error());
    if (row.value()) {
        sqlite3_stmt* stmt = tail->get();
        held.documents += sqlite3_column_int64(stmt, 0);
        held.tokens += sqlite3_column_int64(stmt, 1);
        // The tail's highest key raises the mark it reports.
        held.indexed_upto = std::max<std::int64_t>(held.indexed_upto, sqlite3_column_int64(stmt, 2));
    }
    return held;
}

// Indexes every event between the mark and the highest event, writing the new mark and totals, and
// returns how many events it read.
Result<std::uint64_t> catch_up(sqlite3* db) {
    if (auto created = create_tables(db); !created) return fail(std::move(created).error());
    if (auto folded = fold_tail(db); !folded) return fail(std::move(folded).error());
    auto known = stored_state(db);
    if (!known) return fail(std::move(known).error());
    Totals state = known.value();
    auto highest_statement = Statement::prepare(db, kHighestEvent, Kind::Storage);
    if (!highest_statement) return fail(std::move(highest_statement).error());
    auto highest_row = highest_statement->step();
    if (!highest_row) return fail(std::move(highest_row).error());
    const std::int64_t highest = sqlite3_column_int64(highest_statement->get(), 0);
    // Nothing new above the mark: no reads or writes.
    if (highest == state.indexed_upto) return std::uint64_t{0};
    // Highest event below the mark means events above it were removed; the blocks and word rows
    // are cleared and rebuilt from key 0, while the earlier fold has already emptied the tail.
    if (highest < state.indexed_upto) {
        for (std::string_view sql : {"DELETE FROM main.memory_postings", "DELETE FROM main.memory_posting_words"}) {
            if (auto cleared = run(db, sql); !cleared) return fail(std::move(cleared).error());
        }
        state = Totals{};
    }
    auto tokenizer = stemming_tokenizer(db);
    if (!tokenizer) return fail(std::move(tokenizer).error());
    auto writer = Writer::create(db);
    if (!writer) return fail(std::move(writer).error());
    auto events = Statement::prepare(db, kEventsAbove, Kind::Storage);
    if (!events) return fail(std::move(events).error());
    if (auto bound = events->bind_all(state.indexed_upto, highest); !bound) return fail(std::move(bound).error());

    std::map<std::string, std::vector<Posting>> pending;
    // Counts postings, one per word per event, not events.
    std::size_t pending_postings = 0;
    WordHalves halves;  // one event's words
    std::uint64_t indexed = 0;
    for (;;) {
        auto row = events->step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) break;
        sqlite3_stmt* stmt = events->get();
        const std::int64_t key = sqlite3_column_int64(stmt, 0);
        auto read = read_event(tokenizer.value(), column_text(stmt, 1), column_text(stmt, 2), halves);
        if (!read) return fail(std::move(read).error());
        const std::uint32_t length = read.value();
        for (const auto& [word, half] : halves) pending[word].push_back(Posting{key, half, length});
        pending_postings += halves.size();
        ++state.documents;
        state.tokens += length;
        ++indexed;
        // Flushing keeps memory bounded; later batches hold higher keys, so each word's blocks
        // still grow in key order.
        if (pending_postings >= kPendingPostings) {
            if (auto flushed = writer->flush(pending); !flushed) return fail(std::move(flushed).error());
            pending_postings = 0;
        }
    }
    if (auto flushed = writer->flush(pending); !flushed) return fail(std::move(flushed).error());
    // The mark becomes the highest key read at the start, matching the range the events query
    // covered.
    if (auto written = run(db, kWriteState, highest, state.documents, state.tokens); !written) {
        return fail(std::move(written).error());
    }
    return indexed;
}

// The form a query word takes in the index: the first token the stemming tokenizer yields for it,
// or an empty string when it yields none.
Result<std::string> indexed_form(sqlite3* db, std::string_view word) {
    auto tokenizer = stemming_tokenizer(db);
    if (!tokenizer) return fail(std::move(tokenizer).error());
    std::string form;
    auto keep = [&](std::string_view token) {
        if (form.empty()) form = std::string(token);
        return SQLITE_OK;
    };
    // FTS5_TOKENIZE_QUERY reads the word as a query term rather than as document text.
    if (tokenizer->tokenize(word, FTS5_TOKENIZE_QUERY, keep) != SQLITE_OK) {
        return fail(storage("a text could not be read into words"));
    }
    return form;
}

// --- Reading ------------------------------------------------------------------

Result<std::unique_ptr<StoredPostings>> StoredPostings::open(sqlite3* db, std::string word) {
    // Both statements are prepared for the cursor's whole life: one decodes blocks, the other
    // reads their bounds ahead.
    auto blocks = Statement::prepare(db, kBlockFrom, Kind::Search);
    if (!blocks) return fail(std::move(blocks).error());
    auto summaries = Statement::prepare(db, kSummaryFrom, Kind::Search);
    if (!summaries) return fail(std::move(summaries).error());
    std::unique_ptr<StoredPostings> cursor(
        new StoredPostings(std::move(word), std::move(blocks).value(), std::move(summaries).value()));
    auto state = stored_state(db);
    if (!state) return fail(std::move(state).error());
    std::vector<Posting>& tail = cursor->tail_;
    // Gathers this word's tail postings above the mark in key order, from rows the blocks do not
    // hold yet.
    auto read = read_tail(db, state->indexed_upto, [&](std::int64_t key, std::uint32_t length, std::string_view words) {
        return decode_words(words, [&](std::string_view found, std::uint32_t half) {
            if (found == cursor->word_) tail.push_back(Posting{key, half, length});
        });
    });
    if (!read) return fail(std::move(read).error());
    BlockSummary& tail_bounds = cursor->tail_summary_;
    for (const Posting& posting : tail) {
        const auto length = static_cast<double>(posting.length);
        tail_bounds.max_frequency = std::max(tail_bounds.max_frequency, posting.half_frequency / 2.0);
        // The first posting seeds min_length; later ones can only lower it.
        tail_bounds.min_length = &posting == &tail.front() ? length : std::min(tail_bounds.min_length, length);
        tail_bounds.last_key = posting.key;
    }
    auto about = Statement::prepare(db, kReadWord, Kind::Search);
    if (!about) return fail(std::move(about).error());
    if (auto bound = about->bind_all(cursor->word_); !bound) return fail(std::move(bound).error());
    auto row = about->step();
    if (!row) return fail(std::move(row).error());
    if (row.value()) {
        cursor->documents_ = sqlite3_column_int64(about->get(), 0);
        // list_ bounds the whole list, blocks and tail, and carries kEndKey as its last key.
        cursor->list_ = BlockSummary{kEndKey, column_count(about->get(), 1) / 2.0,
                                     static_cast<double>(column_count(about->get(), 2))};
        if (!tail.empty()) {
            cursor->list_.max_frequency = std::max(cursor->list_.max_frequency, tail_bounds.max_frequency);
            cursor->list_.min_length = std::min(cursor->list_.min_length, tail_bounds.min_length);
        }
    } else if (!tail.empty()) {
        cursor->list_ = BlockSummary{kEndKey, tail_bounds.max_frequency, tail_bounds.min_length};
    } else {
        // No blocks and no tail postings: the cursor starts ended.
        cursor->ended_ = true;
        return cursor;
    }
    // Each tail posting is one event that the word row does not count yet.
    cursor->documents_ += static_cast<std::int64_t>(tail.size());
    // The lowest possible target loads the word's first block, or the tail when it has no blocks.
    if (auto loaded = cursor->load_block(std::numeric_limits<std::int64_t>::min()); !loaded) {
        return fail(std::move(loaded).error());
    }
    return cursor;
}

// The tail's bounds for a target it could still hold, otherwise a default BlockSummary.
BlockSummary StoredPostings::tail_at(std::int64_t target) const noexcept {
    if (tail_.empty() || target > tail_.back().key) return BlockSummary{};
    return tail_summary_;
}

// Positions the cursor on the first posting at or above target, decoding the block that holds it.
Result<void> StoredPostings::load_block(std::int64_t target) {
    blocks_.reset();
    postings_.clear();
    at_ = 0;
    if (auto bound = blocks_.bind_all(word_, target); !bound) return bound;
    auto row = blocks_.step();
    if (!row) return fail(std::move(row).error());
    // No block at or above target leaves the tail, whose keys lie above the mark and so above
    // every block.
    if (!row.value()) {
        blocks_.reset();
        if (tail_.empty() || tail_.back().key < target) {
            ended_ = true;
            return {};
        }
        // The tail is copied into postings_ and walked like one more block.
        postings_ = tail_;
        block_last_ = tail_.back().key;
        block_ = tail_summary_;
        while (at_ < postings_.size() && postings_[at_].key < target) ++at_;
        return {};
    }
    block_last_ = sqlite3_column_int64(blocks_.get(), 0);
    block_ = BlockSummary{block_last_, column_count(blocks_.get(), 2) / 2.0,
                          static_cast<double>(column_count(blocks_.get(), 3))};
    auto decoded = quenlith_core::postings::decode(column_blob(blocks_.get(), 1));
    blocks_.reset();
    if (!decoded) return fail(std::move(decoded).error());
    postings_ = std::move(decoded).value();
    // A block's last posting must carry its row's last_key; block_last_ drives next and
    // advance_to, so a mismatch is reported rather than walked.
    if (postings_.empty() || postings_.back().key != block_last_) {
        return fail(RuntimeError::search("a block of the word index is damaged: its keys disagree"));
    }
    while (at_ < postings_.size() && postings_[at_].key < target) ++at_;
    return {};
}

// frequency and length read postings_[at_], so they are valid only while the cursor has not ended.
std::int64_t StoredPostings::key() const noexcept { return ended_ ? kEndKey : postings_[at_].key; }

double StoredPostings::frequency() const noexcept { return postings_[at_].half_frequency / 2.0; }

double StoredPostings::length() const noexcept { return static_cast<double>(postings_[at_].length); }

// At the end of a block the next one starts after block_last_; the check keeps block_last_ + 1
// from overflowing.
Result<void> StoredPostings::next() {
    if (ended_) return {};
    if (++at_ < postings_.size()) return {};
    if (block_last_ == std::numeric_limits<std::int64_t>::max()) {
        ended_ = true;
        return {};
    }
    return load_block(block_last_ + 1);
}

// Only moves forward: a target at or below the current key leaves the cursor where it is.
Result<void> StoredPostings::advance_to(std::int64_t target) {
    if (ended_ || key() >= target) return {};
    // The block's last posting has key block_last_, so a target at or below it is found inside the
    // block without a read.
    if (target <= block_last_) {
        const auto from = postings_.begin() + static_cast<std::ptrdiff_t>(at_);
        at_ = static_cast<std::size_t>(
            std::lower_bound(from, postings_.end(), target,
                             [](const Posting& posting, std::int64_t wanted) { return posting.key < wanted; }) -
            postings_.begin());
        return {};
    }
    return load_block(target);
}

// The bounds of the block that holds target, read without decoding it, served from the current
// block, the read-ahead or a new read.
Result<BlockSummary> StoredPostings::block_at(std::int64_t target) {
    if (ended_) return BlockSummary{};
    if (target <= block_last_) return block_;
    auto by_last_key = [](const BlockSummary& summary, std::int64_t wanted) { return summary.last_key < wanted; };
    // The read-ahead holds every block from its first key on, so a target
    // between its first and last block is answered from it.
    if (!ahead_.empty() && target >= ahead_from_ && target <= ahead_.back().last_key) {
        // Example: read-ahead from 50 with last keys 60, 90 and 120 answers target 75 with the
        // block ending at 90.
        return *std::lower_bound(ahead_.begin(), ahead_.end(), target, by_last_key);
    }
    // Read-ahead that reached the word's last block answers targets past it from the tail.
    if (ahead_ended_ && !ahead_.empty() && target > ahead_.back().last_key) return tail_at(target);
    summaries_.reset();
    ahead_.clear();
    ahead_from_ = target;
    if (auto bound = summaries_.bind_all(word_, target, kSummariesAhead); !bound) return fail(std::move(bound).error());
    for (;;) {
        auto row = summaries_.step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) break;
        sqlite3_stmt* stmt = summaries_.get();
        ahead_.push_back(BlockSummary{sqlite3_column_int64(stmt, 0), column_count(stmt, 1) / 2.0,
                                      static_cast<double>(column_count(stmt, 2))});
    }
    summaries_.reset();
    // Fewer rows than kSummariesAhead means the read reached the word's last block.
    ahead_ended_ = ahead_.size() < static_cast<std::size_t>(kSummariesAhead);
    // No block at or above target: only the tail can hold it.
    if (ahead_.empty()) return tail_at(target);
    return ahead_.front();
}

}  // namespace quenlith_sqlite::postings
