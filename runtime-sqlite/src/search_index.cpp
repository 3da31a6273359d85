/*
 * Keeps a full-text index of the events' content and source up to date. The index lives in the
 * database file when it can be written (main.memory_search, a one-row state table holding the
 * highest event rowid indexed, and a posting store brought up to date in the same transaction).
 * Otherwise it lives in a temp table on this connection, and IndexState holds the mark for it.
 * make_current tries the file first and falls back to memory; rebuild indexes everything again
 * from the events. The file also registers the stemming tokenizer and a relevance function for
 * FTS5. That function computes statistics once per query and scores each row as bm25 times
 * coverage. query_words and match_expression turn a question into an OR of quoted words.
 * events_to_index only reads the file, to tell how many events it would have to index.
 */
#include "search_index.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "fts5_tokenizer.hpp"
#include "posting_store.hpp"
#include "ranking.hpp"
#include "statement.hpp"
#include "stem_tokenizer.hpp"
#include "stop_words.hpp"

namespace quenlith_sqlite::search {

using quenlith_core::error::fail;
using quenlith_core::error::RuntimeError;
using Kind = RuntimeError::Kind;

namespace {

// Snowball English stemming (stem_tokenizer.hpp) over Unicode word breaking
// with case and diacritics folded: "deploying", "deployed" and "deployments"
// meet, and so do "café" and "cafe".
#define QUENLITH_SEARCH_TOKENIZE "tokenize='quenlith_english unicode61 remove_diacritics 2'"
// content='' makes the index contentless: it keeps only the index, not the text. Column 0 is
// content and column 1 is source, which row_relevance weights differently.
#define QUENLITH_SEARCH_COLUMNS "content, source, content='', " QUENLITH_SEARCH_TOKENIZE

// The file's index records how it reads words in its own definition. An
// index whose definition lacks this clause was written by an earlier version
// (Porter stemming) and is built again, once, in one transaction; a change to
// how words are read changes the clause (the tokenizer's name or arguments)
// and so re-indexes every file once.
constexpr std::string_view kTokenizeClause = QUENLITH_SEARCH_TOKENIZE;

constexpr std::string_view kCreateFileIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS main.memory_search USING fts5(" QUENLITH_SEARCH_COLUMNS ")";
// The CHECK keeps the state to a single row; indexed_upto is the highest event rowid already
// copied into the file index.
constexpr std::string_view kCreateFileState =
    "CREATE TABLE IF NOT EXISTS main.memory_search_state (\n"
    "            id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "            indexed_upto INTEGER NOT NULL\n"
    "        )";
// INSERT OR IGNORE seeds the mark at 0 only once, and leaves an existing mark untouched when the
// setup runs again.
constexpr std::string_view kSeedFileState = "INSERT OR IGNORE INTO main.memory_search_state VALUES (1, 0)";
// Has the same columns and tokenizer as the file index, so the fallback ranks and matches words
// the same way.
constexpr std::string_view kCreateMemoryIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.memory_search_copy USING fts5(" QUENLITH_SEARCH_COLUMNS ")";
#undef QUENLITH_SEARCH_COLUMNS
#undef QUENLITH_SEARCH_TOKENIZE

// A count of 2 means both the index and its state table exist.
constexpr std::string_view kFileIndexExists =
    "SELECT COUNT(*) FROM main.sqlite_master WHERE name IN ('memory_search', 'memory_search_state')";
// Counts a memory_search whose definition lacks the clause bound to ?1, so it is 0 both when the
// index is current and when it is absent.
constexpr std::string_view kFileIndexOutdated =
    "SELECT COUNT(*) FROM main.sqlite_master WHERE name = 'memory_search' AND instr(sql, ?1) = 0";
constexpr std::string_view kDropFileIndex = "DROP TABLE main.memory_search";
constexpr std::string_view kPostingsExist =
    "SELECT COUNT(*) FROM main.sqlite_master WHERE name IN"
    " ('memory_postings', 'memory_posting_words', 'memory_postings_state', 'memory_postings_tail')";
// The number of names listed in kPostingsExist; anything less means part of the posting store is
// missing.
constexpr std::int64_t kPostingTables = 4;
constexpr std::string_view kFileIndexedUpto = "SELECT indexed_upto FROM main.memory_search_state WHERE id = 1";
constexpr std::string_view kSetFileIndexedUpto = "UPDATE main.memory_search_state SET indexed_upto = ?1 WHERE id = 1";
// COALESCE gives 0 for an empty events table, which equals the seeded mark, so an empty file
// counts as caught up.
constexpr std::string_view kHighestEvent = "SELECT COALESCE(MAX(rowid), 0) FROM main.events";

constexpr std::string_view kFileTable = "main.memory_search";
constexpr std::string_view kMemoryTable = "temp.memory_search_copy";

RuntimeError storage(std::string detail) { return RuntimeError::storage(std::move(detail)); }

// Without a dot, find returns npos and npos + 1 wraps to 0, so the whole name comes back;
// "temp.memory_search_copy" gives "memory_search_copy".
std::string_view bare_name(std::string_view table) { return table.substr(table.find('.') + 1); }

// Failures that mean the file cannot be written at all, as opposed to not
// now (busy): the connection's last result code, read right after the call.
bool failed_as_read_only(sqlite3* db) {
    // Masks any extended result code down to its primary code before comparing.
    const int code = sqlite3_errcode(db) & 0xff;
    return code == SQLITE_READONLY || code == SQLITE_CANTOPEN || code == SQLITE_PERM;
}

template <class... Values>
Result<std::int64_t> read_int(sqlite3* db, std::string_view sql, const Values&... values) {
    auto statement = Statement::prepare(db, sql, Kind::Storage);
    if (!statement) return fail(std::move(statement).error());
    if constexpr (sizeof...(Values) > 0) {
        if (auto bound = statement->bind_all(values...); !bound) return fail(std::move(bound).error());
    }
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    // A statement that returns no row reads as 0.
    if (!row.value()) return std::int64_t{0};
    return sqlite3_column_int64(statement->get(), 0);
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

// Adds every event above `indexed_upto` to `table`. Events are only ever
// added, so a highest rowid below the mark means another program removed or
// renumbered events: the index starts again from nothing.
Result<std::int64_t> index_new_events(sqlite3* db, std::string_view table, std::int64_t indexed_upto) {
    auto highest = read_int(db, kHighestEvent);
    if (!highest) return fail(std::move(highest).error());
    // Nothing new since the last call: the mark is returned as it is.
    if (highest.value() == indexed_upto) return indexed_upto;
    // For example, a mark of 500 with a highest rowid of 420: the index is emptied and filled
    // again from rowid 1.
    if (highest.value() < indexed_upto) {
        // FTS5's commands are written into the column named like the table.
        const std::string clear = "INSERT INTO " + std::string(table) + "(" + std::string(bare_name(table)) +
                                  ") VALUES ('delete-all')";
        if (auto cleared = execute(db, clear); !cleared) return fail(std::move(cleared).error());
        indexed_upto = 0;
    }
    // Copies the half-open range (indexed_upto, highest]; with a mark of 100 and a highest rowid
    // of 130, rowids 101 to 130 are added in order.
    const std::string copy = "INSERT INTO " + std::string(table) +
                             "(rowid, content, source)"
                             " SELECT rowid, content, source FROM main.events WHERE rowid > ?1 AND rowid <= ?2"
                             " ORDER BY rowid";
    if (auto copied = run(db, copy, indexed_upto, highest.value()); !copied) return fail(std::move(copied).error());
    // The caller stores this as the new mark.
    return highest.value();
}

// True when the file holds an index that reads words otherwise than this
// version does.
Result<bool> file_index_outdated(sqlite3* db) {
    auto outdated = read_int(db, kFileIndexOutdated, kTokenizeClause);
    if (!outdated) return fail(std::move(outdated).error());
    return outdated.value() != 0;
}

Result<bool> file_index_is_current(sqlite3* db) {
    auto tables = read_int(db, kFileIndexExists);
    if (!tables) return fail(std::move(tables).error());
    // Fewer than two tables means the index was never fully created.
    if (tables.value() != 2) return false;
    auto outdated = file_index_outdated(db);
    if (!outdated) return fail(std::move(outdated).error());
    if (outdated.value()) return false;
    auto indexed = read_int(db, kFileIndexedUpto);
    if (!indexed) return fail(std::move(indexed).error());
    auto highest = read_int(db, kHighestEvent);
    if (!highest) return fail(std::move(highest).error());
    // Any lag between the mark and the newest event means catching up is needed.
    if (indexed.value() != highest.value()) return false;
    // The posting store the word search walks is caught up with it.
    auto posting_tables = read_int(db, kPostingsExist);
    if (!posting_tables) return fail(std::move(posting_tables).error());
    if (posting_tables.value() != kPostingTables) return false;
    auto postings_held = postings::totals(db);
    if (!postings_held) return fail(std::move(postings_held).error());
    // The posting store keeps its own mark, and it must also reach the newest event.
    return postings_held->indexed_upto == highest.value();
}

// Creates what is missing and catches up, inside the caller's transaction.
// An index of an earlier version is dropped and built again from the events.
Result<void> update_file_index(sqlite3* db, bool from_scratch) {
    auto outdated = file_index_outdated(db);
    if (!outdated) return fail(std::move(outdated).error());
    // Dropping the old index forces a full rebuild, which also clears the posting store further
    // down.
    if (outdated.value()) {
        if (auto dropped = run(db, kDropFileIndex); !dropped) return dropped;
        from_scratch = true;
    }
    // Creates the table, then the state table, then seeds its row; each step is a no-op when its
    // object already exists.
    for (std::string_view sql : {kCreateFileIndex, kCreateFileState, kSeedFileState}) {
        if (auto done = run(db, sql); !done) return done;
    }
    std::int64_t indexed_upto = 0;
    // A rebuild ignores the stored mark and empties the index with FTS5's delete-all command.
    if (!from_scratch) {
        auto stored = read_int(db, kFileIndexedUpto);
        if (!stored) return fail(std::move(stored).error());
        indexed_upto = stored.value();
    } else if (auto cleared = execute(db, "INSERT INTO main.memory_search(memory_search) VALUES ('delete-all')");
               !cleared) {
        return cleared;
    }
    auto upto = index_new_events(db, kFileTable, indexed_upto);
    if (!upto) return fail(std::move(upto).error());
    // The mark is written in the same transaction as the rows it describes, so a rollback discards
    // both together.
    if (auto marked = run(db, kSetFileIndexedUpto, upto.value()); !marked) return marked;
    // The posting store is caught up in the same transaction, so that a file
    // whose FTS5 index is current has its postings current too.
    if (from_scratch) {
        if (auto cleared = postings::clear(db); !cleared) return cleared;
    }
    auto caught_up = postings::catch_up(db);
    if (!caught_up) return fail(std::move(caught_up).error());
    return {};
}

Result<bool> write_file_index(sqlite3* db, bool from_scratch) {
    // Returns false rather than an error when the file is read-only, so the caller falls back to
    // the in-memory index.
    if (sqlite3_db_readonly(db, "main") == 1) return false;
    auto transaction = Transaction::begin(db);
    // After each step a read-only failure becomes false; busy and other errors are passed on as
    // failures.
    if (!transaction) {
        if (failed_as_read_only(db)) return false;
        return fail(std::move(transaction).error());
    }
    if (auto updated = update_file_index(db, from_scratch); !updated) {
        if (failed_as_read_only(db)) return false;
        return fail(std::move(updated).error());
    }
    if (auto committed = transaction->commit(); !committed) {
        if (failed_as_read_only(db)) return false;
        return fail(std::move(committed).error());
    }
    return true;
}

Result<void> update_memory_index(sqlite3* db, IndexState& state) {
    // IF NOT EXISTS lets repeated calls reuse the temp table; its mark lives in state because the
    // table disappears with the connection.
    if (auto created = execute(db, std::string(kCreateMemoryIndex)); !created) return created;
    auto upto = index_new_events(db, kMemoryTable, state.memory_indexed_upto);
    if (!upto) return fail(std::move(upto).error());
    state.memory_indexed_upto = upto.value();
    return {};
}

// --- The relevance function -------------------------------------------------

// Per query: the weight of each word and the mean length of a memory.
struct QueryStatistics {
    std::vector<double> idf;
    double ideal = 0.0;  // ranking::ideal_relevance of the query's words
    double average_length = 0.0;
    std::vector<double> frequency;  // scratch for one row, reused
};

// The xQueryPhrase callback runs once for each row that holds the phrase, so it counts those rows.
int count_row(const Fts5ExtensionApi* /*api*/, Fts5Context* /*fts*/, void* rows) {
    ++*static_cast<sqlite3_int64*>(rows);
    return SQLITE_OK;
}

int measure_query(const Fts5ExtensionApi* api, Fts5Context* fts, QueryStatistics& statistics) {
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    // The total number of rows and the total tokens over all columns (-1) give the mean row
    // length.
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc != SQLITE_OK) return rc;
    // Guards an empty index against division by zero.
    statistics.average_length = rows > 0 ? static_cast<double>(tokens) / static_cast<double>(rows) : 0.0;
    const int phrases = api->xPhraseCount(fts);
    statistics.idf.resize(static_cast<std::size_t>(phrases));
    statistics.frequency.resize(static_cast<std::size_t>(phrases));
    for (int phrase = 0; phrase < phrases; ++phrase) {
        sqlite3_int64 with_word = 0;
        // with_word becomes the number of rows containing this phrase, which feeds its inverse
        // document frequency.
        rc = api->xQueryPhrase(fts, phrase, &with_word, count_row);
        if (rc != SQLITE_OK) return rc;
        statistics.idf[static_cast<std::size_t>(phrase)] = quenlith_core::ranking::inverse_document_frequency(
            static_cast<double>(rows), static_cast<double>(with_word));
    }
    statistics.ideal = quenlith_core::ranking::ideal_relevance(statistics.idf.data(), statistics.idf.size());
    return SQLITE_OK;
}

void delete_statistics(void* statistics) { delete static_cast<QueryStatistics*>(statistics); }

// The statistics of this query, computed on its first row.
QueryStatistics* statistics_for(const Fts5ExtensionApi* api, Fts5Context* fts, int& rc) {
    // Auxdata slot 0 holds this query's statistics: the first row computes them, and later rows
    // reuse them.
    if (auto* known = static_cast<QueryStatistics*>(api->xGetAuxdata(fts, 0))) return known;
    auto fresh = std::make_unique<QueryStatistics>();
    rc = measure_query(api, fts, *fresh);
    if (rc != SQLITE_OK) return nullptr;
    QueryStatistics* kept = fresh.get();
    // xSetAuxdata owns the pointer from here, deleting it itself on failure.
    rc = api->xSetAuxdata(fts, fresh.release(), delete_statistics);
    return rc == SQLITE_OK ? kept : nullptr;
}

// relevance = bm25 x coverage, as documented in ranking.hpp.
int row_relevance(const Fts5ExtensionApi* api, Fts5Context* fts, QueryStatistics& statistics, double& relevance) {
    using namespace quenlith_core::ranking;
    // The frequency vector is shared across rows, so it is zeroed before each row.
    std::fill(statistics.frequency.begin(), statistics.frequency.end(), 0.0);
    int instances = 0;
    int rc = api->xInstCount(fts, &instances);
    for (int index = 0; rc == SQLITE_OK && index < instances; ++index) {
        int phrase = 0;
        int column = 0;
        int offset = 0;
        rc = api->xInst(fts, index, &phrase, &column, &offset);
        // Skips any instance whose phrase index falls outside the vector.
        if (rc == SQLITE_OK && phrase >= 0 && static_cast<std::size_t>(phrase) < statistics.frequency.size()) {
            // Each hit in content adds kContentWeight, and each hit in source adds kSourceWeight,
            // to that phrase's weighted frequency.
            statistics.frequency[static_cast<std::size_t>(phrase)] += column == 0 ? kContentWeight : kSourceWeight;
        }
    }
    int length = 0;
    // The row's length in tokens over all columns, compared against the mean length in
    // saturated_frequency.
    if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &length);
    if (rc != SQLITE_OK) return rc;
    double bm25 = 0.0;
    std::size_t matched = 0;
    for (std::size_t phrase = 0; phrase < statistics.frequency.size(); ++phrase) {
        const double frequency = statistics.frequency[phrase];
        // A phrase absent from the row adds nothing and does not count toward coverage.
        if (frequency <= 0.0) continue;
        ++matched;
        bm25 += statistics.idf[phrase] * saturated_frequency(frequency, length, statistics.average_length);
    }
    // For example, with 3 query words of which 2 appear in the row, the bm25 sum is scaled by
    // coverage(2, 3).
    relevance = bm25 * coverage(matched, statistics.frequency.size());
    return SQLITE_OK;
}

// quenlith_relevance(table) is the row's relevance; quenlith_relevance(table,
// 1) the query's ideal relevance, the same for every row.
void relevance_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
                        sqlite3_value** argv) noexcept {
    try {
        int rc = SQLITE_OK;
        QueryStatistics* statistics = statistics_for(api, fts, rc);
        // FTS5 passes only the arguments after the table, so quenlith_relevance(table, 1) arrives
        // with argc 1 and argv[0] equal to 1.
        const bool ideal = argc >= 1 && sqlite3_value_int(argv[0]) == 1;
        double relevance = 0.0;
        if (statistics != nullptr && ideal) {
            relevance = statistics->ideal;
        } else if (statistics != nullptr) {
            rc = row_relevance(api, fts, *statistics, relevance);
        }
        if (rc == SQLITE_OK) {
            sqlite3_result_double(context, relevance);
        } else {
            // A failure in computing the statistics or the row's score is reported to SQLite as
            // the function's error code.
            sqlite3_result_error_code(context, rc);
        }
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(context);
    } catch (...) {
        sqlite3_result_error(context, "the relevance function failed", -1);
    }
}

// unicode61's word breaking and folding, for reading a question.
Result<fts5::Tokenizer> question_tokenizer(sqlite3* db) {
    // Breaks and folds words the way the index does, without stemming; FTS5 applies the table's
    // own tokenizer when it parses the match expression.
    static constexpr const char* kArguments[] = {"remove_diacritics", "2"};
    return fts5::Tokenizer::create(db, "unicode61", kArguments);
}

}  // namespace

// Placement::Memory selects the temp table; any other placement selects the file table.
std::string_view table_for(Placement placement) { return placement == Placement::Memory ? kMemoryTable : kFileTable; }

std::string_view bare_table_for(Placement placement) { return bare_name(table_for(placement)); }

Result<void> register_functions(sqlite3* db) {
    auto api = fts5::api_of(db);
    if (!api) return fail(std::move(api).error());
    // The tokenizer must be registered before any index whose definition names quenlith_english is
    // created or queried.
    if (auto registered = stem_tokenizer::register_tokenizer(*api); !registered) return registered;
    const std::string name(kRelevanceFunction);
    if ((*api)->xCreateFunction(*api, name.c_str(), nullptr, relevance_function, nullptr) != SQLITE_OK) {
        return fail(storage("the relevance function could not be registered"));
    }
    return {};
}

Result<bool> bring_file_index_up_to_date(sqlite3* db) {
    auto current = file_index_is_current(db);
    if (!current) return fail(std::move(current).error());
    if (current.value()) return true;
    // false means the file could not be written, so make_current falls back to memory.
    return write_file_index(db, false);
}

Result<void> make_current(sqlite3* db, IndexState& state) {
    // Once the placement is Memory, the file is not tried again on later calls.
    if (state.placement != Placement::Memory) {
        auto in_file = bring_file_index_up_to_date(db);
        if (!in_file) return fail(std::move(in_file).error());
        if (in_file.value()) {
            state.placement = Placement::File;
            return {};
        }
        state.placement = Placement::Memory;
    }
    return update_memory_index(db, state);
}

Result<std::uint64_t> rebuild(sqlite3* db, IndexState& state) {
    // Writes the file index from scratch; false means the file is read-only.
    auto written = write_file_index(db, true);
    if (!written) return fail(std::move(written).error());
    if (!written.value()) {
        // Resets the mark to 0 and drops the temp table, so the in-memory index is built again in
        // full.
        state = IndexState{Placement::Memory, 0};
        if (auto cleared = execute(db, "DROP TABLE IF EXISTS temp.memory_search_copy"); !cleared) {
            return fail(std::move(cleared).error());
        }
        if (auto updated = update_memory_index(db, state); !updated) return fail(std::move(updated).error());
    } else {
        state.placement = Placement::File;
    }
    auto events = read_int(db, "SELECT COUNT(*) FROM main.events");
    if (!events) return fail(std::move(events).error());
    // Returns the number of events, not the highest rowid.
    return static_cast<std::uint64_t>(events.value());
}

Result<std::vector<std::string>> query_words(sqlite3* db, std::string_view text) {
    auto tokenizer = question_tokenizer(db);
    if (!tokenizer) return fail(std::move(tokenizer).error());
    std::vector<std::string> words;
    std::vector<std::string> stop_words;
    // Removes duplicates within each list; stop words are kept apart in case nothing else remains.
    auto keep = [&](std::string_view token) -> int {
        auto& list = quenlith_core::stop_words::is_stop_word(token) ? stop_words : words;
        if (std::find(list.begin(), list.end(), token) == list.end()) list.emplace_back(token);
        // A text of endless words is cut short: SQLITE_DONE ends the tokenizing.
        return words.size() >= kMaxQueryWords ? SQLITE_DONE : SQLITE_OK;
    };
    const int rc = tokenizer->tokenize(text, FTS5_TOKENIZE_QUERY, keep);
    if (rc != SQLITE_OK && rc != SQLITE_DONE) return fail(storage("the text could not be read into words"));
    // A question made only of stop words is searched by those words, cut to kMaxQueryWords.
    if (words.empty()) {
        words = std::move(stop_words);
        if (words.size() > kMaxQueryWords) words.resize(kMaxQueryWords);
    }
    return words;
}

// Joins quoted words with OR, doubling any quote inside a word; the words deploy and a"b give
// "deploy" OR "a""b". No words give an empty expression.
std::string match_expression(const std::vector<std::string>& words) {
    std::string expression;
    for (const std::string& word : words) {
        if (!expression.empty()) expression.append(" OR ");
        expression.push_back('"');
        for (char c : word) {
            if (c == '"') expression.push_back('"');
            expression.push_back(c);
        }
        expression.push_back('"');
    }
    return expression;
}

}  // namespace quenlith_sqlite::search

namespace quenlith_sqlite::search {

namespace {

struct CloseDatabase {
    void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};

constexpr std::string_view kSchemaTables = "SELECT name, sql FROM main.sqlite_master WHERE type = 'table'";

}  // namespace

std::uint64_t events_to_index(const std::string& path) noexcept {
    sqlite3* opened = nullptr;
    // Opens the file read-only, so the probe never creates the file or writes to it.
    const int rc = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
    // The handle is owned at once, so it is closed on every return, including a failed open.
    const std::unique_ptr<sqlite3, CloseDatabase> db(opened);
    if (rc != SQLITE_OK) return 0;
    auto prepare = [&](std::string_view sql) {
        sqlite3_stmt* stmt = nullptr;
        // A failed prepare is finalized and yields an empty pointer, which callers treat as 0
        // events.
        if (sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            stmt = nullptr;
        }
        return std::unique_ptr<sqlite3_stmt, FinalizeStatement>(stmt);
    };
    bool has_events = false;
    bool has_state = false;
    bool index_current = false;
    {
        auto tables = prepare(kSchemaTables);
        if (!tables) return 0;
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(tables.get())) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(tables.get(), 0));
            const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(tables.get(), 1));
            const std::string_view table = name ? name : "";
            if (table == "events") has_events = true;
            if (table == "memory_search_state") has_state = true;
            // The same clause test as kFileIndexOutdated: the index counts as current only if its
            // definition contains kTokenizeClause.
            if (table == "memory_search" && sql && std::string_view(sql).find(kTokenizeClause) != std::string_view::npos) {
                index_current = true;
            }
        }
        // A read error part-way through the schema gives 0.
        if (step != SQLITE_DONE) return 0;
    }
    // Returns 0 when there is no events table, or when the state table and a current index
    // definition both exist; the mark itself is not compared.
    if (!has_events || (has_state && index_current)) return 0;
    auto highest = prepare(kHighestEvent);
    if (!highest || sqlite3_step(highest.get()) != SQLITE_ROW) return 0;
    const sqlite3_int64 rowid = sqlite3_column_int64(highest.get(), 0);
    // Reports the highest event rowid as the amount of work; an empty table or a non-positive
    // rowid gives 0.
    return rowid > 0 ? static_cast<std::uint64_t>(rowid) : 0;
}

}  // namespace quenlith_sqlite::search
