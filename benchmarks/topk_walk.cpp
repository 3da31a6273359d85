// The pruned word walk on its own, over a store file: how long the posting
// store takes to build, what it weighs, and how long the best 10 by
// relevance take through it beside FTS5's ORDER BY of every match.
//
//   cmake --build build/cpp-tests --target quenlith_sqlite   (tools/test.sh's build)
//   c++ -std=c++20 -O2 -Iruntime-sqlite/src -Iruntime-core/src -Iruntime-types/src -Iruntime-vectors/src \
//       benchmarks/topk_walk.cpp build/cpp-tests/runtime-sqlite/libquenlith_sqlite.a \
//       build/cpp-tests/runtime-core/libquenlith_core.a build/cpp-tests/runtime-vectors/libquenlith_vectors.a \
//       build/cpp-tests/runtime-types/libquenlith_types.a -lsqlite3 -lstemmer -o /tmp/topk_walk
//   /tmp/topk_walk COPY_OF_A_STORE.db        (it writes the posting store into the file)
//
// Salience is left out: the 10 are the best by relevance, the threshold the
// 10th relevance. A search folds the largest salience factor (1.5) into it,
// which lets more memories through; the "/1.5" column shows that case.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "posting_store.hpp"
#include "ranking.hpp"
#include "search_index.hpp"
#include "statement.hpp"

namespace {

namespace postings = quenlith_sqlite::postings;
namespace search = quenlith_sqlite::search;
namespace topk = quenlith_core::topk;
using Clock = std::chrono::steady_clock;

// Elapsed milliseconds since start, with fractions, from the steady clock.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A top-10 sink for the walk that keeps the highest (relevance, key) pairs and tells the walk the
// bar an unseen match must clear. Dividing that bar by divisor lowers it: with divisor 1.5 and a
// 10th relevance of 3.0 it asks for 2.0, so more matches get offered, as when a search allows for
// salience.
class Best final : public topk::MatchSink {
public:
    Best(std::size_t limit, double divisor) : limit_(limit), divisor_(divisor) {}
    [[nodiscard]] double relevance_needed() const noexcept override {
        // Until limit pairs are held, any relevance is wanted; after that best_ is sorted
        // descending, so back() is the lowest kept.
        if (best_.size() < limit_) return -std::numeric_limits<double>::infinity();
        return best_.back().first / divisor_;
    }
    [[nodiscard]] topk::Result<void> offer(std::int64_t key, double relevance) override {
        best_.emplace_back(relevance, key);
        // Re-sorting the whole vector on each offer is cheap because it never holds more than
        // limit + 1 pairs; std::greater on pairs orders by relevance and then by larger key, the
        // same tie order as fts5()'s rowid DESC.
        std::sort(best_.begin(), best_.end(), std::greater<>());
        // Dropping the tail keeps exactly limit pairs once that many have been offered.
        if (best_.size() > limit_) best_.pop_back();
        return {};
    }
    // Public so walk can copy the final pairs out.
    std::vector<std::pair<double, std::int64_t>> best_;

private:
    std::size_t limit_;
    double divisor_;
};

struct Walked {
    double ms = 0.0;
    // The counts find_matches reports; main prints considered and offered from them.
    topk::TopkCounters counters;
    std::vector<std::pair<double, std::int64_t>> best;
};

// The time covers opening a cursor per word and computing its weight as well as the walk, so each
// repetition pays the whole setup. Each word's inverse document frequency comes from the store's
// document count and how many documents hold that word.
Walked walk(sqlite3* db, const std::vector<std::string>& words, double divisor) {
    const auto start = Clock::now();
    auto totals = postings::totals(db);
    // Owns the posting readers; terms hold raw pointers into them, so cursors must outlive
    // find_matches.
    std::vector<std::unique_ptr<postings::StoredPostings>> cursors;
    std::vector<topk::QueryTerm> terms;
    for (const std::string& word : words) {
        auto cursor = postings::StoredPostings::open(db, postings::indexed_form(db, word).value()).value();
        terms.push_back(topk::QueryTerm{
            cursor.get(), quenlith_core::ranking::inverse_document_frequency(static_cast<double>(totals->documents),
                                                                             static_cast<double>(cursor->documents()))});
        cursors.push_back(std::move(cursor));
    }
    Best best(10, divisor);
    // Average document length is tokens over documents, e.g. 50000 tokens across 1000 memories
    // gives 50.
    auto counters = topk::find_matches(std::move(terms), words.size(),
                                       static_cast<double>(totals->tokens) / static_cast<double>(totals->documents), best);
    Walked walked{ms_since(start), counters.value(), best.best_};
    return walked;
}

// The reference answer: FTS5 scores every match, sorts by relevance and then by rowid descending,
// and keeps 10, returned as the same (relevance, key) pairs Best holds.
std::vector<std::pair<double, std::int64_t>> fts5(sqlite3* db, const std::vector<std::string>& words) {
    auto statement = quenlith_sqlite::Statement::prepare(
        db,
        "SELECT rowid, quenlith_relevance(memory_search) AS r FROM main.memory_search WHERE memory_search MATCH ?1"
        " ORDER BY r DESC, rowid DESC LIMIT 10",
        quenlith_core::error::RuntimeError::Kind::Search);
    (void)statement->bind_all(search::match_expression(words));
    std::vector<std::pair<double, std::int64_t>> best;
    // step() yields true for each row and false when the rows run out.
    while (statement->step().value()) {
        best.emplace_back(sqlite3_column_double(statement->get(), 1), sqlite3_column_int64(statement->get(), 0));
    }
    return best;
}

// Runs f reps times and returns the middle time after sorting; with 15 reps that is index 7, the
// 8th fastest.
template <class F>
double median_ms(F f, int reps) {
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        const auto start = Clock::now();
        f();
        times.push_back(ms_since(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::int64_t bytes_of(sqlite3* db, const char* name) {
    // Sums the page sizes dbstat reports for one table or index; coalesce turns a name with no
    // pages into 0 rather than NULL.
    auto statement = quenlith_sqlite::Statement::prepare(db, "SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name = ?1",
                                                         quenlith_core::error::RuntimeError::Kind::Storage);
    if (!statement) return -1;
    (void)statement->bind_all(std::string(name));
    // -1 when no row comes back.
    return statement->step().value() ? sqlite3_column_int64(statement->get(), 0) : -1;
}

}  // namespace

// Takes a store file, brings its word index and posting store up to date, prints the build cost
// and size per memory, then a markdown table comparing the FTS5 query with the walk for three
// questions.
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    sqlite3* db = nullptr;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 1;
    (void)search::register_functions(db);
    (void)search::bring_file_index_up_to_date(db);
    (void)quenlith_sqlite::execute(db, "PRAGMA cache_size = -200000");
    // The build time covers catch_up inside one transaction, so all its writes commit once.
    const auto build = Clock::now();
    (void)quenlith_sqlite::execute(db, "BEGIN IMMEDIATE");
    // catch_up yields the number of events it indexed, which the first printed line reports.
    auto indexed = postings::catch_up(db);
    if (!indexed) {
        std::fprintf(stderr, "%s\n", indexed.error().display().c_str());
        return 1;
    }
    (void)quenlith_sqlite::execute(db, "COMMIT");
    const double build_ms = ms_since(build);
    const auto documents = postings::totals(db)->documents;
    std::int64_t bytes = 0;
    // The posting store's weight is the sum of its three tables, then spread over the document
    // count for bytes per memory.
    for (const char* name : {"memory_postings", "memory_posting_words", "memory_postings_state"}) bytes += bytes_of(db, name);
    std::printf("built for %lld events in %.1f s; %.1f bytes per memory\n", static_cast<long long>(indexed.value()),
                build_ms / 1000.0, static_cast<double>(bytes) / static_cast<double>(documents));
    std::printf("| words | FTS5 ORDER BY p50 ms | pruned walk p50 ms | considered / offered | walk with /1.5 p50 ms | considered / offered | same 10 |\n|---|---|---|---|---|---|---|\n");
    // Questions range from one word to a sentence; query_words turns each into the words the index
    // holds.
    for (const char* question : {"checksum", "cache layer checksum", "fixed the flaky checksum mismatch in cache layer"}) {
        const auto words = search::query_words(db, question).value();
        // These untimed results supply the keys compared and the counters printed; only the
        // lambdas below are timed.
        const auto expected = fts5(db, words);
        const Walked plain = walk(db, words, 1.0);
        const Walked folded = walk(db, words, quenlith_core::ranking::kMaxSalienceFactor);
        // Only keys are compared, in order; relevance values play no part in the "same 10" column.
        std::vector<std::int64_t> a, b;
        for (const auto& [r, key] : expected) a.push_back(key);
        for (const auto& [r, key] : plain.best) b.push_back(key);
        // Each variant runs 15 times with its result thrown away, and the median time is printed.
        const double fts5_ms = median_ms([&] { fts5(db, words); }, 15);
        const double walk_ms = median_ms([&] { walk(db, words, 1.0); }, 15);
        const double folded_ms = median_ms([&] { walk(db, words, quenlith_core::ranking::kMaxSalienceFactor); }, 15);
        std::printf("| %s | %.2f | %.2f | %llu / %llu | %.2f | %llu / %llu | %s |\n", question, fts5_ms, walk_ms,
                    static_cast<unsigned long long>(plain.counters.considered),
                    static_cast<unsigned long long>(plain.counters.offered), folded_ms,
                    static_cast<unsigned long long>(folded.counters.considered),
                    static_cast<unsigned long long>(folded.counters.offered), a == b ? "yes" : "no (ties)");
    }
    sqlite3_close(db);
    return 0;
}
