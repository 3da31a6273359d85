#include "posting_store.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <utility>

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
constexpr std::string_view kCreateWords =
    "CREATE TABLE IF NOT EXISTS main.memory_posting_words (\n"
    "            word TEXT PRIMARY KEY,\n"
    "            documents INTEGER NOT NULL,\n"
    "            max_frequency INTEGER NOT NULL,\n"
    "            min_length INTEGER NOT NULL\n"
    "        ) WITHOUT ROWID";
constexpr std::string_view kCreateState =
    "CREATE TABLE IF NOT EXISTS main.memory_postings_state (\n"
    "            id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "            indexed_upto INTEGER NOT NULL,\n"
    "            documents INTEGER NOT NULL,\n"
    "            tokens INTEGER NOT NULL\n"
    "        )";
constexpr std::string_view kSeedState = "INSERT OR IGNORE INTO main.memory_postings_state VALUES (1, 0, 0, 0)";
constexpr std::string_view kReadState =
    "SELECT indexed_upto, documents, tokens FROM main.memory_postings_state WHERE id = 1";
constexpr std::string_view kWriteState =
    "UPDATE main.memory_postings_state SET indexed_upto = ?1, documents = ?2, tokens = ?3 WHERE id = 1";
// The mark moves to a just-added event only from the one below it.
constexpr std::string_view kAdvanceMark =
    "UPDATE main.memory_postings_state SET indexed_upto = ?1 WHERE id = 1 AND indexed_upto = ?1 - 1";
constexpr std::string_view kLowerMark =
    "UPDATE main.memory_postings_state SET indexed_upto ="
    " min(indexed_upto, (SELECT COALESCE(MAX(rowid), 0) FROM main.events)) WHERE id = 1";
constexpr std::string_view kResetState =
    "UPDATE main.memory_postings_state SET indexed_upto = 0, documents = 0, tokens = 0 WHERE id = 1";
constexpr std::string_view kHighestEvent = "SELECT COALESCE(MAX(rowid), 0) FROM main.events";
constexpr std::string_view kEventsAbove =
    "SELECT rowid, content, source FROM main.events WHERE rowid > ?1 AND rowid <= ?2 ORDER BY rowid";
constexpr std::string_view kLastBlock =
    "SELECT last_key, count, max_frequency, min_length, postings FROM main.memory_postings"
    " WHERE word = ?1 ORDER BY last_key DESC LIMIT 1";
constexpr std::string_view kDropBlock = "DELETE FROM main.memory_postings WHERE word = ?1 AND last_key = ?2";
constexpr std::string_view kWriteBlock = "INSERT INTO main.memory_postings VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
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

Result<fts5_api*> fts5_of(sqlite3* db) {
    auto statement = Statement::prepare(db, "SELECT fts5(?1)", Kind::Storage);
    if (!statement) return fail(std::move(statement).error());
    fts5_api* api = nullptr;
    if (sqlite3_bind_pointer(statement->get(), 1, &api, "fts5_api_ptr", nullptr) != SQLITE_OK) {
        return fail(last_error(db, Kind::Storage));
    }
    if (auto row = statement->step(); !row) return fail(std::move(row).error());
    if (api == nullptr || api->iVersion < 2) return fail(storage("this SQLite library's FTS5 is too old"));
    return api;
}

// The stemming tokenizer over unicode61, created with the FTS5 index's own
// arguments, so that a word reads here as it reads there.
class StemmingTokenizer {
public:
    static Result<StemmingTokenizer> create(sqlite3* db) {
        auto api = fts5_of(db);
        if (!api) return fail(std::move(api).error());
        StemmingTokenizer tokenizer;
        void* context = nullptr;
        const std::string name(stem_tokenizer::kName);
        if ((*api)->xFindTokenizer(*api, name.c_str(), &context, &tokenizer.methods_) != SQLITE_OK) {
            return fail(storage("the stemming tokenizer is not registered on this connection"));
        }
        const char* arguments[] = {"unicode61", "remove_diacritics", "2"};
        Fts5Tokenizer* created = nullptr;
        if (tokenizer.methods_.xCreate(context, arguments, 3, &created) != SQLITE_OK || created == nullptr) {
            return fail(storage("the stemming tokenizer could not be created"));
        }
        tokenizer.instance_ = Instance(created, tokenizer.methods_.xDelete);
        return tokenizer;
    }

    // Calls on_token(std::string_view) for each token of `text`.
    template <class OnToken>
    Result<void> tokenize(std::string_view text, int flags, OnToken& on_token) const {
        const int rc = methods_.xTokenize(
            instance_.get(), &on_token, flags, text.data(), static_cast<int>(text.size()),
            [](void* context, int /*flags*/, const char* token, int size, int /*start*/, int /*end*/) -> int {
                (*static_cast<OnToken*>(context))(std::string_view(token, static_cast<std::size_t>(size)));
                return SQLITE_OK;
            });
        if (rc != SQLITE_OK) return fail(storage("a text could not be read into words"));
        return {};
    }

private:
    using Instance = std::unique_ptr<Fts5Tokenizer, void (*)(Fts5Tokenizer*)>;
    StemmingTokenizer() = default;

    fts5_tokenizer methods_{};
    Instance instance_{nullptr, nullptr};
};

using WordHalves = std::map<std::string, std::uint32_t, std::less<>>;

// An event's words with their frequencies in halves (a word in the content
// counts 2, in the source 1), and its length in tokens.
Result<std::uint32_t> read_event(const StemmingTokenizer& tokenizer, std::string_view content, std::string_view source,
                                 WordHalves& halves) {
    halves.clear();
    std::uint32_t length = 0;
    for (const auto& [text, weight] : {std::pair{content, 2U}, std::pair{source, 1U}}) {
        const std::uint32_t half = weight;
        auto count = [&](std::string_view token) {
            auto slot = halves.find(token);
            if (slot == halves.end()) slot = halves.emplace(std::string(token), 0U).first;
            slot->second += half;
            ++length;
        };
        if (auto read = tokenizer.tokenize(text, FTS5_TOKENIZE_DOCUMENT, count); !read) return fail(std::move(read).error());
    }
    return length;
}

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
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return text == nullptr ? std::string_view() : std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

std::string_view column_blob(sqlite3_stmt* stmt, int column) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
    return bytes == nullptr ? std::string_view() : std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

std::uint32_t column_count(sqlite3_stmt* stmt, int column) {
    const sqlite3_int64 value = sqlite3_column_int64(stmt, column);
    return value < 0 ? 0U : static_cast<std::uint32_t>(std::min<sqlite3_int64>(value, std::numeric_limits<std::uint32_t>::max()));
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

    Result<void> write_word(const std::string& word, const std::vector<Posting>& postings) {
        Block block;
        last_.reset();
        if (auto bound = last_.bind_all(word); !bound) return bound;
        auto row = last_.step();
        if (!row) return fail(std::move(row).error());
        if (row.value() && column_count(last_.get(), 1) < kBlockPostings) {
            sqlite3_stmt* stmt = last_.get();
            block.last_key = sqlite3_column_int64(stmt, 0);
            block.count = column_count(stmt, 1);
            block.max_half_frequency = column_count(stmt, 2);
            block.min_length = column_count(stmt, 3);
            block.bytes = std::string(column_blob(stmt, 4));
            last_.reset();
            drop_.reset();
            if (auto bound = drop_.bind_all(word, block.last_key); !bound) return bound;
            if (auto dropped = drop_.run(); !dropped) return dropped;
        }
        last_.reset();
        std::uint32_t max_frequency = 0;
        std::uint32_t min_length = std::numeric_limits<std::uint32_t>::max();
        for (const Posting& posting : postings) {
            quenlith_core::postings::append(block, posting);
            max_frequency = std::max(max_frequency, posting.half_frequency);
            min_length = std::min(min_length, posting.length);
            if (block.count == kBlockPostings) {
                if (auto written = write_block(word, block); !written) return written;
                block = Block{};
            }
        }
        if (block.count > 0) {
            if (auto written = write_block(word, block); !written) return written;
        }
        add_.reset();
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
        found = last_row.value() ? &*last : nullptr;
    }
    std::vector<Posting> postings;
    std::int64_t old_last = 0;
    if (found != nullptr) {
        old_last = sqlite3_column_int64(found->get(), 0);
        auto decoded = quenlith_core::postings::decode(column_blob(found->get(), 1));
        if (!decoded) return fail(std::move(decoded).error());
        postings = std::move(decoded).value();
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
    if (postings.empty()) return {};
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

// Whether the store holds events up to `key` (else there is nothing to change).
Result<bool> indexed(sqlite3* db, std::int64_t key) {
    auto exists = Statement::prepare(
        db, "SELECT 1 FROM main.sqlite_master WHERE name = 'memory_postings_state'", Kind::Storage);
    if (!exists) return fail(std::move(exists).error());
    auto row = exists->step();
    if (!row) return fail(std::move(row).error());
    if (!row.value()) return false;
    auto state = totals(db);
    if (!state) return fail(std::move(state).error());
    return key <= state->indexed_upto;
}

}  // namespace

Result<void> remove(sqlite3* db, std::int64_t key, std::string_view content, std::string_view source) {
    auto held = indexed(db, key);
    if (!held) return fail(std::move(held).error());
    if (!held.value()) return {};
    auto tokenizer = StemmingTokenizer::create(db);
    if (!tokenizer) return fail(std::move(tokenizer).error());
    WordHalves halves;
    auto length = read_event(tokenizer.value(), content, source, halves);
    if (!length) return fail(std::move(length).error());
    for (const auto& [word, half] : halves) {
        bool held_word = false;
        auto rewritten = rewrite_block(db, word, key, [key, &held_word](std::vector<Posting>& postings) {
            held_word = std::erase_if(postings, [key](const Posting& posting) { return posting.key == key; }) > 0;
        });
        if (!rewritten) return rewritten;
        if (!held_word) continue;  // written by another program than the texts say: nothing of it to count
        if (auto counted = run(db, kForgetWord, word); !counted) return counted;
        if (auto dropped = run(db, kDropEmptyWord, word); !dropped) return dropped;
    }
    return run(db, kAdjustTotals, std::int64_t{-1}, -static_cast<std::int64_t>(length.value()));
}

Result<void> insert(sqlite3* db, std::int64_t key, std::string_view content, std::string_view source) {
    auto held = indexed(db, key);
    if (!held) return fail(std::move(held).error());
    if (!held.value()) return {};
    auto tokenizer = StemmingTokenizer::create(db);
    if (!tokenizer) return fail(std::move(tokenizer).error());
    WordHalves halves;
    auto length = read_event(tokenizer.value(), content, source, halves);
    if (!length) return fail(std::move(length).error());
    for (const auto& [word, half] : halves) {
        const Posting added{key, half, length.value()};
        auto rewritten = rewrite_block(db, word, key, [&added](std::vector<Posting>& postings) {
            auto at = std::lower_bound(postings.begin(), postings.end(), added.key,
                                       [](const Posting& posting, std::int64_t wanted) { return posting.key < wanted; });
            if (at != postings.end() && at->key == added.key) {
                *at = added;
            } else {
                postings.insert(at, added);
            }
        });
        if (!rewritten) return rewritten;
        if (auto counted = run(db, kAddWord, word, std::int64_t{1}, std::int64_t{half}, std::int64_t{length.value()});
            !counted) {
            return counted;
        }
    }
    return run(db, kAdjustTotals, std::int64_t{1}, static_cast<std::int64_t>(length.value()));
}

// A just-recorded event has the highest key, so its postings go at the end
// of each word's list, as a catch-up appends them: four statements prepared
// for the event, not a lookup, a rewrite and their statements for each word.
Result<void> index_added(sqlite3* db, std::int64_t key, std::string_view content, std::string_view source) {
    if (auto moved = run(db, kAdvanceMark, key); !moved) return moved;
    if (sqlite3_changes(db) != 1) return {};
    auto tokenizer = StemmingTokenizer::create(db);
    if (!tokenizer) return fail(std::move(tokenizer).error());
    WordHalves halves;
    auto length = read_event(tokenizer.value(), content, source, halves);
    if (!length) return fail(std::move(length).error());
    std::map<std::string, std::vector<Posting>> added;
    for (const auto& [word, half] : halves) added[word].push_back(Posting{key, half, length.value()});
    auto writer = Writer::create(db);
    if (!writer) return fail(std::move(writer).error());
    if (auto written = writer->flush(added); !written) return written;
    return run(db, kAdjustTotals, std::int64_t{1}, static_cast<std::int64_t>(length.value()));
}

Result<void> lower_mark(sqlite3* db) {
    auto held = indexed(db, 0);
    if (!held) return fail(std::move(held).error());
    if (!held.value()) return {};
    return run(db, kLowerMark);
}

Result<void> clear(sqlite3* db) {
    if (auto created = create_tables(db); !created) return created;
    for (std::string_view sql : {std::string_view("DELETE FROM main.memory_postings"),
                                 std::string_view("DELETE FROM main.memory_posting_words"), kResetState}) {
        if (auto cleared = run(db, sql); !cleared) return cleared;
    }
    return {};
}

Result<void> create_tables(sqlite3* db) {
    for (std::string_view sql : {kCreateBlocks, kCreateWords, kCreateState, kSeedState}) {
        if (auto done = run(db, sql); !done) return done;
    }
    return {};
}

Result<Totals> totals(sqlite3* db) {
    auto statement = Statement::prepare(db, kReadState, Kind::Storage);
    if (!statement) return fail(std::move(statement).error());
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    if (!row.value()) return Totals{};
    sqlite3_stmt* stmt = statement->get();
    return Totals{sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1), sqlite3_column_int64(stmt, 2)};
}

Result<std::uint64_t> catch_up(sqlite3* db) {
    if (auto created = create_tables(db); !created) return fail(std::move(created).error());
    auto known = totals(db);
    if (!known) return fail(std::move(known).error());
    Totals state = known.value();
    auto highest_statement = Statement::prepare(db, kHighestEvent, Kind::Storage);
    if (!highest_statement) return fail(std::move(highest_statement).error());
    auto highest_row = highest_statement->step();
    if (!highest_row) return fail(std::move(highest_row).error());
    const std::int64_t highest = sqlite3_column_int64(highest_statement->get(), 0);
    if (highest == state.indexed_upto) return std::uint64_t{0};
    if (highest < state.indexed_upto) {
        for (std::string_view sql : {"DELETE FROM main.memory_postings", "DELETE FROM main.memory_posting_words"}) {
            if (auto cleared = run(db, sql); !cleared) return fail(std::move(cleared).error());
        }
        state = Totals{};
    }
    auto tokenizer = StemmingTokenizer::create(db);
    if (!tokenizer) return fail(std::move(tokenizer).error());
    auto writer = Writer::create(db);
    if (!writer) return fail(std::move(writer).error());
    auto events = Statement::prepare(db, kEventsAbove, Kind::Storage);
    if (!events) return fail(std::move(events).error());
    if (auto bound = events->bind_all(state.indexed_upto, highest); !bound) return fail(std::move(bound).error());

    std::map<std::string, std::vector<Posting>> pending;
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
        if (pending_postings >= kPendingPostings) {
            if (auto flushed = writer->flush(pending); !flushed) return fail(std::move(flushed).error());
            pending_postings = 0;
        }
    }
    if (auto flushed = writer->flush(pending); !flushed) return fail(std::move(flushed).error());
    if (auto written = run(db, kWriteState, highest, state.documents, state.tokens); !written) {
        return fail(std::move(written).error());
    }
    return indexed;
}

Result<std::string> indexed_form(sqlite3* db, std::string_view word) {
    auto tokenizer = StemmingTokenizer::create(db);
    if (!tokenizer) return fail(std::move(tokenizer).error());
    std::string form;
    auto keep = [&](std::string_view token) {
        if (form.empty()) form = std::string(token);
    };
    if (auto read = tokenizer->tokenize(word, FTS5_TOKENIZE_QUERY, keep); !read) return fail(std::move(read).error());
    return form;
}

// --- Reading ------------------------------------------------------------------

Result<std::unique_ptr<StoredPostings>> StoredPostings::open(sqlite3* db, std::string word) {
    auto blocks = Statement::prepare(db, kBlockFrom, Kind::Search);
    if (!blocks) return fail(std::move(blocks).error());
    auto summaries = Statement::prepare(db, kSummaryFrom, Kind::Search);
    if (!summaries) return fail(std::move(summaries).error());
    std::unique_ptr<StoredPostings> cursor(
        new StoredPostings(std::move(word), std::move(blocks).value(), std::move(summaries).value()));
    auto about = Statement::prepare(db, kReadWord, Kind::Search);
    if (!about) return fail(std::move(about).error());
    if (auto bound = about->bind_all(cursor->word_); !bound) return fail(std::move(bound).error());
    auto row = about->step();
    if (!row) return fail(std::move(row).error());
    if (!row.value()) {
        cursor->ended_ = true;
        return cursor;
    }
    cursor->documents_ = sqlite3_column_int64(about->get(), 0);
    cursor->list_ = BlockSummary{kEndKey, column_count(about->get(), 1) / 2.0,
                                 static_cast<double>(column_count(about->get(), 2))};
    if (auto loaded = cursor->load_block(std::numeric_limits<std::int64_t>::min()); !loaded) {
        return fail(std::move(loaded).error());
    }
    return cursor;
}

Result<void> StoredPostings::load_block(std::int64_t target) {
    blocks_.reset();
    postings_.clear();
    at_ = 0;
    if (auto bound = blocks_.bind_all(word_, target); !bound) return bound;
    auto row = blocks_.step();
    if (!row) return fail(std::move(row).error());
    if (!row.value()) {
        ended_ = true;
        return {};
    }
    block_last_ = sqlite3_column_int64(blocks_.get(), 0);
    block_ = BlockSummary{block_last_, column_count(blocks_.get(), 2) / 2.0,
                          static_cast<double>(column_count(blocks_.get(), 3))};
    auto decoded = quenlith_core::postings::decode(column_blob(blocks_.get(), 1));
    blocks_.reset();
    if (!decoded) return fail(std::move(decoded).error());
    postings_ = std::move(decoded).value();
    if (postings_.empty() || postings_.back().key != block_last_) {
        return fail(RuntimeError::search("a block of the word index is damaged: its keys disagree"));
    }
    while (at_ < postings_.size() && postings_[at_].key < target) ++at_;
    return {};
}

std::int64_t StoredPostings::key() const noexcept { return ended_ ? kEndKey : postings_[at_].key; }

double StoredPostings::frequency() const noexcept { return postings_[at_].half_frequency / 2.0; }

double StoredPostings::length() const noexcept { return static_cast<double>(postings_[at_].length); }

Result<void> StoredPostings::next() {
    if (ended_) return {};
    if (++at_ < postings_.size()) return {};
    if (block_last_ == std::numeric_limits<std::int64_t>::max()) {
        ended_ = true;
        return {};
    }
    return load_block(block_last_ + 1);
}

Result<void> StoredPostings::advance_to(std::int64_t target) {
    if (ended_ || key() >= target) return {};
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

Result<BlockSummary> StoredPostings::block_at(std::int64_t target) {
    if (ended_) return BlockSummary{};
    if (target <= block_last_) return block_;
    auto by_last_key = [](const BlockSummary& summary, std::int64_t wanted) { return summary.last_key < wanted; };
    // The read-ahead holds every block from its first key on, so a target
    // between its first and last block is answered from it.
    if (!ahead_.empty() && target >= ahead_from_ && target <= ahead_.back().last_key) {
        return *std::lower_bound(ahead_.begin(), ahead_.end(), target, by_last_key);
    }
    if (ahead_ended_ && !ahead_.empty() && target > ahead_.back().last_key) return BlockSummary{};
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
    ahead_ended_ = ahead_.size() < static_cast<std::size_t>(kSummariesAhead);
    if (ahead_.empty()) return BlockSummary{};
    return ahead_.front();
}

}  // namespace quenlith_sqlite::postings
