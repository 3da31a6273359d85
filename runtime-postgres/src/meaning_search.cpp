// Search by meaning in a PostgreSQL store: the vectors in the database
// (meaning_store.hpp), the ranking decided by runtime-core (fused_search.hpp)
// over this store's primitives: its best word matches, its vectors caught up
// in memory, and its rows by key with the query's filters.

#include <charconv>
#include <map>
#include <utility>

#include "fused_search.hpp"
#include "limit_rule.hpp"
#include "meaning_store.hpp"
#include "postgres_store.hpp"
#include "search_parts.hpp"
#include "word_postings.hpp"

namespace quenlith_postgres {

using quenlith_core::error::fail;
using quenlith_core::store::Embedding;
using quenlith_core::store::EmbeddingModel;
using quenlith_core::store::EventVector;
using quenlith_core::store::UnembeddedEvent;
using quenlith_types::SearchHit;
using quenlith_types::SearchQuery;

namespace {

namespace fused = quenlith_core::fused_search;

// Repeatable read makes every statement after the first see the state the first saw, so the word
// walk, the vectors and the rows all describe one moment of the store; it is read only because a
// search writes nothing.
constexpr const char* kReadOnly = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

// The best `pool` word matches, unfiltered (the filters apply as they are
// weighed, as in a SQLite file): the pruned walk over the store's posting
// blocks (word_postings.hpp), ranked as the word search ranks them, with the
// question's ideal relevance from its words' idf.
Result<fused::WordMatches> word_matches(Connection& conn, const search_parts::QuestionWords& words,
                                        std::uint64_t pool) {
    // Keeps only the `pool` best matches the walk offers; the walk also fills `ideal`, which is
    // handed to `matches` along with them.
    fused::WordPool best(pool);
    double ideal = 0.0;
    if (auto walked = postings::walk(conn, words.lexemes, words.asked, best, &ideal); !walked) {
        return fail(std::move(walked).error());
    }
    return std::move(best).matches(ideal);
}

// A memory read for the search: its row and whether it corrects another.
struct Read {
    // The row as `read_memory` parses it, moved into the hit at the end.
    quenlith_types::ScoredMemory memory;
    // Comes from the extra column `memory_select` adds, which `read_memory` does not read.
    bool overrides_another = false;
};

}  // namespace

// The event and its vector go through `record_event`, which takes the store's vector lock before
// anything else and admits the vector under it.
Result<double> PostgresStore::record_with_vector(const quenlith_types::Event& event, const Embedding& vector) const {
    return record_event(event, &vector);
}

Result<std::vector<double>> PostgresStore::record_many_with_vectors(std::span<const quenlith_types::Event> events,
                                                                    std::string_view model,
                                                                    std::span<const std::vector<float>> vectors,
                                                                    BatchFailure& failure) const {
    // Set before the size check, so a count mismatch reports the batch as failing at its first
    // event; `record_events` sets it anew as it goes.
    failure.index = 0;
    // One vector per event: 3 vectors for 4 events fail as "3 vectors for 4 events" before any
    // round trip.
    if (vectors.size() != events.size()) {
        return fail(RuntimeError::storage(std::to_string(vectors.size()) + " vectors for " +
                                          std::to_string(events.size()) + " events"));
    }
    // An empty batch returns at once, with no transaction begun and no lock taken.
    if (events.empty()) return std::vector<double>();
    return record_events(events, model, vectors, failure);
}

Result<std::vector<SearchHit>> PostgresStore::search_with_vector(const SearchQuery& query,
                                                                 const Embedding& question) const {
    // The limit is checked before any statement runs.
    if (auto fits = quenlith_core::limits::check_limit(query.limit, RuntimeError::Kind::Search); !fits) {
        return fail(std::move(fits).error());
    }
    return conn_->with([&](Connection& conn) -> Result<std::vector<SearchHit>> {
        // The question's words are read before the zero-limit return, so a text of only spaces or
        // punctuation fails even when no hits are wanted.
        auto words = search_parts::question_words(conn, query.text);
        if (!words) return fail(std::move(words).error());
        if (query.limit == 0) return std::vector<SearchHit>();
        // Called before the read-only transaction opens, so its work is not under that
        // transaction's read-only rule, and the snapshot the search reads is taken after it
        // returns.
        if (auto caught_up = postings::catch_up(conn); !caught_up) return fail(std::move(caught_up).error());
        // One state of the store for the words, the vectors and the rows.
        auto transaction = Transaction::begin(conn, kReadOnly);
        if (!transaction) return fail(std::move(transaction).error());
        auto model = meaning::read_model(conn);
        if (!model) return fail(std::move(model).error());
        // Checks the given vector against the recorded model and quantizes it; a mismatch fails
        // with `mismatch_message`. When it yields no vector, the cache is left alone and the
        // ranking gets neither a vector nor a vector set.
        auto asked = fused::question_vector(question, model.value(), meaning::mismatch_message);
        if (!asked) return fail(std::move(asked).error());
        // The filters are not applied to the word matches here; `read` applies them as the ranking
        // weighs rows.
        auto matches = word_matches(conn, words.value(), fused::pool_for(query.limit));
        if (!matches) return fail(std::move(matches).error());
        if (asked.value()) {
            // Made by the first search that brings a vector and kept across searches;
            // `drop_vectors` resets it.
            if (!vector_cache_) vector_cache_ = std::make_unique<meaning::Cache>();
            // Refreshed inside the repeatable-read transaction, so the vectors in memory match the
            // snapshot the rows below are read from.
            if (auto refreshed = meaning::refresh(conn, *vector_cache_); !refreshed) {
                return fail(std::move(refreshed).error());
            }
        }

        // Rows by key, with the query's filters; kept for the results.
        std::map<std::int64_t, Read> rows_read;
        // Rows by `seq`; the filters that `read` appends on each call use placeholders after $1.
        const std::string select = search_parts::memory_select() + "\n WHERE e.seq = ANY($1::bigint[])";
        // Given keys, returns one slot per key, in the same order: the memory's weighable parts
        // when its row exists and passes the query's filters, nothing otherwise. For keys {7, 12}
        // where only 12 passes, the result is {nothing, 12's parts}.
        auto read = [&](std::span<const std::int64_t> keys) -> Result<std::vector<std::optional<fused::Weighable>>> {
            std::vector<std::optional<fused::Weighable>> out(keys.size());
            if (keys.empty()) return out;
            // The keys as a PostgreSQL array literal: 7 and 12 make "{7,12}", bound as one text
            // parameter.
            std::string array = "{";
            for (const std::int64_t key : keys) {
                if (array.size() > 1) array.push_back(',');
                array.append(std::to_string(key));
            }
            array.push_back('}');
            Params params;
            params.text(array);
            std::string sql = select;
            // `append_filters` counts the parameters already bound, so its placeholders start at
            // $2.
            search_parts::append_filters(sql, params, query);
            auto rows = conn.run_once(sql, params, Kind::Search);
            if (!rows) return fail(std::move(rows).error());
            std::map<std::int64_t, fused::Weighable> passing;
            for (int row = 0; row < rows->size(); ++row) {
                auto memory = search_parts::read_memory(*rows, row);
                // A row that cannot be parsed fails the whole search, its detail kept under the
                // search kind.
                if (!memory) return fail(RuntimeError::search(memory.error().detail()));
                std::int64_t seq = 0;
                const std::string_view key = rows->text(row, search_parts::kSeqColumn);
                std::from_chars(key.data(), key.data() + key.size(), seq);
                passing.emplace(seq, fused::Weighable{memory->event.id.to_hyphenated(), memory->event.source,
                                                      memory->event.content, memory->salience});
                // Kept beyond this call so the hits can be built from rows already read; a key
                // read twice keeps its latest row.
                rows_read[seq] = Read{std::move(memory).value(), rows->flag(row, search_parts::kOverridesColumn)};
            }
            for (std::size_t at = 0; at < keys.size(); ++at) {
                if (auto found = passing.find(keys[at]); found != passing.end()) out[at] = std::move(found->second);
            }
            return out;
        };
        const quenlith_vectors::Quantized* vector = asked.value() ? &*asked.value() : nullptr;
        // Without a question vector, both the vector set and the vector passed are null.
        auto chosen = fused::rank(query, policy_, matches.value(), vector ? &vector_cache_->set : nullptr, vector, read);
        if (!chosen) return fail(std::move(chosen).error());

        std::vector<SearchHit> hits;
        hits.reserve(chosen->size());
        for (fused::Chosen& best : chosen.value()) {
            // `at` throws if a chosen key never came back from `read`; every row `read` returned
            // is stored here.
            Read& found = rows_read.at(best.key);
            SearchHit hit;
            // Only an overridden memory costs another query, for the events that override it, and
            // that query runs in the same transaction.
            if (found.memory.is_overridden) {
                auto by = search_parts::corrections_of(conn, best.id);
                if (!by) return fail(std::move(by).error());
                hit.overridden_by = std::move(by).value();
            }
            hit.memory = std::move(found.memory);
            hit.relevance = best.relevance;
            hit.score = best.score;
            hit.similarity = best.similarity;
            hit.ranking = best.ranking;
            hit.overrides_another = found.overrides_another;
            hits.push_back(std::move(hit));
        }
        // Committed only after every correction has been read, so the corrections share the
        // snapshot.
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        return hits;
    });
}

Result<std::optional<EmbeddingModel>> PostgresStore::embedding_model() const {
    return conn_->with([](Connection& conn) { return meaning::read_model(conn); });
}

Result<std::uint64_t> PostgresStore::vector_count() const {
    return conn_->with([](Connection& conn) { return meaning::count(conn); });
}

Result<std::uint64_t> PostgresStore::drop_vectors() const {
    return conn_->with([&](Connection& conn) -> Result<std::uint64_t> {
        auto transaction = Transaction::begin(conn);
        if (!transaction) return fail(std::move(transaction).error());
        // Deletes every vector, clears the recorded model and moves the generation, so other
        // clients' copies load anew.
        auto dropped = meaning::drop_all(conn);
        if (!dropped) return dropped;
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        // Cleared only after the commit, so a failed drop leaves this client's copy as it was; the
        // next search by meaning builds a new one.
        vector_cache_.reset();
        return dropped;
    });
}

Result<std::vector<UnembeddedEvent>> PostgresStore::missing_vectors(
    std::uint64_t limit, const std::optional<quenlith_types::Uuid>& after) const {
    return conn_->with([&](Connection& conn) { return meaning::missing(conn, limit, after); });
}

Result<std::uint64_t> PostgresStore::store_vectors(std::string_view model, std::span<const EventVector> given) const {
    return conn_->with([&](Connection& conn) -> Result<std::uint64_t> {
        auto transaction = Transaction::begin(conn);
        if (!transaction) return fail(std::move(transaction).error());
        // The vector lock is taken before the highest key is read and held to the commit, so no
        // other writer adds a vector between that read and this batch.
        const Connection::Queued lock = meaning::lock_statement(store_name_);
        if (auto locked = conn.run(lock.sql, lock.params); !locked) return fail(std::move(locked).error());
        // The highest key that had a vector before this batch: 0 when there is none, or no table.
        auto highest = meaning::highest(conn);
        if (!highest) return fail(std::move(highest).error());
        std::uint64_t stored = 0;
        bool older = false;
        std::optional<quenlith_vectors::Quantized> admitted;
        for (const EventVector& vector : given) {
            // The first vector is checked against the model recorded in the database, which may
            // create the table and record the model; the rest are checked only against the first.
            if (auto checked = meaning::admit_next(conn, model, vector.values, admitted); !checked) {
                return fail(std::move(checked).error());
            }
            const Connection::Queued write = meaning::write_statement(vector.id, *admitted);
            auto written = conn.run(write.sql, write.params);
            if (!written) return fail(std::move(written).error());
            // An id that no event has inserts no row, so nothing comes back and the vector is not
            // counted.
            if (written->size() == 0) continue;  // no event has the id
            ++stored;
            std::int64_t key = 0;
            const std::string_view text = written->text(0, 0);
            std::from_chars(text.data(), text.data() + text.size(), key);
            // A key at or below the old highest, such as 50 or 100 when it was 100, lies where
            // copies in memory have already loaded, so they would miss it; 120 is picked up by
            // their next load.
            older = older || key <= highest.value();
        }
        // Vectors of events below the highest that had one: every copy in
        // memory loads anew. Those above it are read as new ones are.
        if (older) {
            // Moved once for the whole batch, however many older keys it wrote.
            if (auto moved = meaning::next_generation(conn); !moved) return fail(std::move(moved).error());
        }
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        return stored;
    });
}

}  // namespace quenlith_postgres
