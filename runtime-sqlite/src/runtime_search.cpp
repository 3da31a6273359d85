// SqliteRuntime: search by words, and by words and meaning together; the vectors beside the events.
#include "runtime_connection.hpp"

#include <algorithm>
#include <map>

#include "candidates.hpp"
#include "fused_search.hpp"
#include "json_text.hpp"
#include "metadata.hpp"
#include "posting_store.hpp"
#include "ranking.hpp"
#include "row.hpp"
#include "search_filter.hpp"
#include "topk.hpp"

namespace quenlith_sqlite::runtime {

namespace {

// A search candidate by its event's rowid: only what filtering and ranking
// need, since many more candidates are read than are returned.
constexpr std::string_view kSearchCandidate =
    "SELECT e.id, e.source, e.content, m.salience, m.tier,\n"
    "                        EXISTS(SELECT 1 FROM overrides o WHERE o.target_id = e.id), e.timestamp, e.metadata\n"
    "                 FROM events e\n"
    "                 JOIN memory_state m ON e.id = m.event_id\n"
    "                 WHERE e.rowid = ?1";
// A result in full, in the columns of a query row.
constexpr std::string_view kSearchResult =
    "SELECT e.id, e.timestamp, e.source, e.kind, e.content, e.metadata, e.importance,\n"
    "                        m.salience, m.tier, m.occurrence_count, m.last_accessed,\n"
    "                        EXISTS(SELECT 1 FROM overrides o WHERE o.target_id = e.id),\n"
    "                        EXISTS(SELECT 1 FROM overrides o WHERE o.source_id = e.id)\n"
    "                 FROM events e\n"
    "                 JOIN memory_state m ON e.id = m.event_id\n"
    "                 WHERE e.rowid = ?1";
// Lists every override link aimed at one target: the source event's id and timestamp, plus its
// rowid, which read_overridden_by uses to break ties between equal timestamps.
constexpr std::string_view kOverriddenBy =
    "SELECT o.source_id, e.timestamp, e.rowid FROM overrides o JOIN events e ON e.id = o.source_id\n"
    "                 WHERE o.target_id = ?1";

}  // namespace

// ---------------------------------------------------------------------------
// search

namespace {

using quenlith_types::SearchHit;
using quenlith_types::SearchQuery;

// What a search knows of a candidate before it is chosen.
struct Candidate {
    // The event's rowid is the key that read_hits uses to read the full result row again once this
    // candidate is chosen.
    std::int64_t rowid = 0;
    std::string id;
    double salience = 0.0;
    // The word relevance as the walk or FTS5 reported it. It is kept so a hit can report it beside
    // the score.
    double relevance = 0.0;
    // On the word-only path this is search_score of relevance and salience under the policy. On
    // the fused path it is the score fused::rank chose.
    double score = 0.0;
    // Stays empty on the word-only path; only search_with_vector fills it from the fused ranking.
    std::optional<double> similarity;
    // Word-only candidates keep the Words default; search_with_vector overwrites it with the
    // ranking fused::rank reports.
    quenlith_types::SearchRanking ranking = quenlith_types::SearchRanking::Words;
};

using CandidateCollector =
    quenlith_core::ranking::BestCandidates<Candidate, quenlith_core::ranking::candidate_ranks_before<Candidate>>;

// Reads the candidate at `rowid` when it passes the query's filters. An
// event without a memory is no candidate.
Result<std::optional<quenlith_core::fused_search::Weighable>> read_weighable(Connection& conn, const SearchQuery& query,
                                                                            std::int64_t rowid) {
    using Found = std::optional<quenlith_core::fused_search::Weighable>;
    // The cached statement is rebound and stepped once per rowid, so a search that weighs
    // thousands of candidates prepares it only once.
    auto statement = conn.cached(kSearchCandidate);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = (*statement)->bind_all(rowid); !bound) return fail(std::move(bound).error());
    auto row = (*statement)->step();
    if (!row) return fail(std::move(row).error());
    // No row means no memory_state row joins this event, so it is skipped without an error.
    if (!row.value()) return Found();
    sqlite3_stmt* stmt = (*statement)->get();
    auto id = column::text(stmt, 0);
    auto source = column::text(stmt, 1);
    auto content = column::text(stmt, 2);
    auto salience = column::real(stmt, 3);
    auto tier_text = column::text(stmt, 4);
    // If any of the five columns that filtering needs is unreadable, the whole search fails; the
    // candidate is not quietly skipped.
    if (!id || !source || !content || !salience || !tier_text) {
        return fail(RuntimeError::search("unreadable memory at event rowid " + std::to_string(rowid)));
    }
    auto tier = quenlith_types::parse_memory_tier(tier_text.value());
    if (!tier) return fail(RuntimeError::search(std::move(tier).error()));
    // The timestamp is left empty here. It is filled in below only when a filter asks for it,
    // which saves copying a string per candidate.
    quenlith_core::search_filter::Facts facts{source.value(), *tier, salience.value(), column::flag(stmt, 5), {}};
    std::optional<std::string> timestamp;
    if (quenlith_core::search_filter::needs_timestamp(query)) {
        // An unreadable timestamp leaves facts.timestamp at its default rather than failing, so
        // the time filter decides what an absent timestamp means.
        if (auto text = column::text(stmt, 6)) timestamp = std::move(text).value();
        if (timestamp) facts.timestamp = *timestamp;
    }
    // The cheap filters run before any JSON is parsed, so metadata is parsed only for candidates
    // that already passed them.
    if (!quenlith_core::search_filter::keeps(query, facts)) return Found();
    // Metadata is read and parsed only when the query filters on it. A parse failure then fails
    // the search and names the rowid.
    if (!query.metadata.empty()) {
        auto text = column::text_view(stmt, 7);
        if (!text) return fail(RuntimeError::search("unreadable metadata at event rowid " + std::to_string(rowid)));
        auto metadata = quenlith_types::read_json_value(text.value());
        if (!metadata) {
            return fail(RuntimeError::search("unreadable metadata at event rowid " + std::to_string(rowid) + ": " +
                                             metadata.error()));
        }
        if (!quenlith_core::search_filter::keeps_metadata(query, metadata.value())) return Found();
    }
    return Found(quenlith_core::fused_search::Weighable{std::move(id).value(), std::move(source).value(),
                                                        std::move(content).value(), salience.value()});
}

// Reads the candidate at `rowid` and offers it when it passes the filter.
Result<void> weigh_candidate(Connection& conn, const SearchQuery& query, const RuntimePolicy& policy,
                             std::int64_t rowid, double relevance, CandidateCollector& collector) {
    // A candidate that is filtered out or has no memory returns success without offering anything,
    // so the walk simply moves on.
    auto found = read_weighable(conn, query, rowid);
    if (!found) return fail(std::move(found).error());
    if (!found.value()) return {};
    quenlith_core::fused_search::Weighable& memory = *found.value();
    // The score is derived from the relevance and the stored salience, so two matches with equal
    // relevance rank by salience through the policy.
    const double score = quenlith_core::ranking::search_score(relevance, memory.salience, policy);
    // Source and content go to the collector beside the candidate. The collector was built with
    // query.distinct, so it receives them with every offer.
    collector.offer(Candidate{rowid, std::move(memory.id), memory.salience, relevance, score, {}, {}}, memory.source,
                    memory.content);
    return {};
}

// A result's memory, and whether its event overrides another.
Result<std::pair<quenlith_types::ScoredMemory, bool>> read_result(Connection& conn, std::int64_t rowid) {
    // Reads the full row for a result that was already chosen, with the thirteen columns that
    // read_raw_row expects.
    auto statement = conn.cached(kSearchResult);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = (*statement)->bind_all(rowid); !bound) return fail(std::move(bound).error());
    auto row = (*statement)->step();
    if (!row) return fail(std::move(row).error());
    // This rowid was just seen as a candidate, so finding no row now counts as an error rather
    // than a skip.
    if (!row.value()) return fail(RuntimeError::search("a memory vanished during the search"));
    auto raw = read_raw_row((*statement)->get());
    if (!raw) return fail(RuntimeError::search(std::move(raw).error()));
    auto memory = std::move(raw).value().into_scored_memory();
    if (!memory) return fail(std::move(memory).error());
    // Column 12 is the second EXISTS: whether this event is the source of any override.
    return std::pair(std::move(memory).value(), column::flag((*statement)->get(), 12));
}

// The ids of the events that override `id`, oldest first (by their
// timestamps, then by the order they were recorded in).
Result<std::vector<quenlith_types::Uuid>> read_overridden_by(Connection& conn, const std::string& id) {
    // A parsed link, kept so the sort can order by time and fall back to the recording order.
    struct Correction {
        quenlith_types::Uuid id;
        quenlith_types::UtcDateTime timestamp;
        std::int64_t rowid;
    };
    auto statement = conn.cached(kOverriddenBy);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = (*statement)->bind_all(id); !bound) return fail(std::move(bound).error());
    std::vector<Correction> corrections;
    for (;;) {
        auto row = (*statement)->step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) break;
        sqlite3_stmt* stmt = (*statement)->get();
        auto source_id = column::text(stmt, 0);
        auto timestamp = column::text(stmt, 1);
        // Unreadable rows are skipped, so one bad link drops out of the list instead of failing
        // the search.
        if (!source_id || !timestamp) continue;  // a link another program wrote badly names nothing readable
        auto parsed_id = quenlith_types::parse_uuid(source_id.value());
        auto parsed_time = quenlith_types::parse_rfc3339(timestamp.value(), quenlith_types::YearForm::FourDigitsOrSigned);
        // Ids or timestamps that do not parse are skipped in the same way.
        if (!parsed_id || !parsed_time) continue;
        corrections.push_back(Correction{parsed_id.value(), parsed_time.value(), sqlite3_column_int64(stmt, 2)});
    }
    // Orders by seconds, then nanoseconds, then rowid. For example, two corrections with the same
    // timestamp and rowids 7 and 4 come out as 4, then 7.
    std::sort(corrections.begin(), corrections.end(), [](const Correction& a, const Correction& b) {
        if (a.timestamp.seconds != b.timestamp.seconds) return a.timestamp.seconds < b.timestamp.seconds;
        if (a.timestamp.nanos != b.timestamp.nanos) return a.timestamp.nanos < b.timestamp.nanos;
        return a.rowid < b.rowid;
    });
    std::vector<quenlith_types::Uuid> ids;
    ids.reserve(corrections.size());
    for (const Correction& correction : corrections) ids.push_back(correction.id);
    return ids;
}

// Turns the chosen candidates into hits, keeping the collector's or the ranking's order. Each hit
// costs two queries, and the first failure discards every hit already read.
Result<std::vector<SearchHit>> read_hits(Connection& conn, std::vector<Candidate> chosen) {
    std::vector<SearchHit> hits;
    for (const Candidate& candidate : chosen) {
        auto memory = read_result(conn, candidate.rowid);
        if (!memory) return fail(std::move(memory).error());
        auto corrections = read_overridden_by(conn, candidate.id);
        if (!corrections) return fail(std::move(corrections).error());
        // Relevance, score, similarity and ranking come from the candidate. The override flag
        // comes from read_result. The last two fields are left empty.
        hits.push_back(SearchHit{std::move(memory->first), std::move(corrections).value(), candidate.relevance,
                                 candidate.score, candidate.similarity, candidate.ranking, memory->second, {}, std::nullopt});
    }
    return hits;
}

// The best word matches for a fusion, with the query's ideal relevance.
std::string fusion_candidates_sql(search::Placement placement) {
    // Column 1 is the relevance. Column 2 calls the same function with an extra argument 1, which
    // fusion_matches reads as the ideal. Equal relevances fall back to rowid, newest first, and ?2
    // caps the rows at the pool size.
    const std::string table(search::table_for(placement));
    const std::string bare(search::bare_table_for(placement));
    const std::string function(search::kRelevanceFunction);
    return "SELECT rowid, " + function + "(" + bare + ") AS relevance, " + function + "(" + bare + ", 1) FROM " +
           table + " WHERE " + bare + " MATCH ?1 ORDER BY relevance DESC, rowid DESC LIMIT ?2";
}

// Like the fusion query, but with no ideal column and no LIMIT. read_fts5_matches decides for
// itself when to stop stepping.
std::string candidates_sql(search::Placement placement) {
    const std::string table(search::table_for(placement));
    const std::string bare(search::bare_table_for(placement));
    return "SELECT rowid, " + std::string(search::kRelevanceFunction) + "(" + bare + ") AS relevance FROM " + table +
           " WHERE " + bare + " MATCH ?1 ORDER BY relevance DESC, rowid DESC";
}

// The walk's sink: each match it offers is weighed as a candidate, and the
// collector's best so far say what relevance the next one needs.
class WeighingSink final : public quenlith_core::topk::MatchSink {
public:
    // Holds only references, so the sink must not outlive the connection, query, policy or
    // collector it was built from. WeighingSink lives on the stack of walk_postings.
    WeighingSink(Connection& conn, const SearchQuery& query, const RuntimePolicy& policy, CandidateCollector& collector)
        : conn_(conn), query_(query), policy_(policy), collector_(collector) {}

    // The walk asks this before each match, so the threshold rises as the collector fills with
    // better candidates.
    [[nodiscard]] double relevance_needed() const noexcept override { return collector_.relevance_needed(); }

    // The walk's key is the event rowid, the same key read_weighable binds.
    [[nodiscard]] Result<void> offer(std::int64_t key, double relevance) override {
        return weigh_candidate(conn_, query_, policy_, key, relevance, collector_);
    }

private:
    Connection& conn_;
    const SearchQuery& query_;
    const RuntimePolicy& policy_;
    CandidateCollector& collector_;
};

// A question's words as the pruned walk reads them: one cursor per word of
// the question over the posting store, which the file's index being current
// keeps current too, as the FTS5 query has one phrase per word, so that the
// relevance is the FTS5 function's, bit for bit.
struct WalkedWords {
    // These own the cursors. `terms` holds raw pointers into them, so the cursors must stay alive
    // for as long as the terms are walked.
    std::vector<std::unique_ptr<postings::StoredPostings>> cursors;
    std::vector<quenlith_core::topk::QueryTerm> terms;
    // Total tokens divided by total documents, for length normalisation. It is 0 when the store
    // holds no documents.
    double average_length = 0.0;
    double ideal = 0.0;  // the question's ideal relevance, as the FTS5 function gives it
};

// Opens one cursor per word and computes each word's inverse document frequency from the store's
// totals. Together they give the walk its terms and the question's ideal relevance.
Result<WalkedWords> open_words(Connection& conn, const std::vector<std::string>& words) {
    auto totals = postings::totals(conn.db());
    if (!totals) return fail(std::move(totals).error());
    WalkedWords walked;
    walked.cursors.reserve(words.size());
    walked.terms.reserve(words.size());
    std::vector<double> idf;
    idf.reserve(words.size());
    for (const std::string& word : words) {
        // The word is first turned into the form the posting store indexes, so the cursor finds
        // the same postings that FTS5 would match.
        auto form = postings::indexed_form(conn.db(), word);
        if (!form) return fail(std::move(form).error());
        auto cursor = postings::StoredPostings::open(conn.db(), std::move(form).value());
        if (!cursor) return fail(std::move(cursor).error());
        // The idf depends on the total document count and on how many documents this word's cursor
        // covers.
        idf.push_back(quenlith_core::ranking::inverse_document_frequency(
            static_cast<double>(totals->documents), static_cast<double>((*cursor)->documents())));
        // The pointer is taken before the unique_ptr moves into `cursors`. Moving a unique_ptr
        // does not move the object it owns, so the pointer stays valid.
        walked.terms.push_back(quenlith_core::topk::QueryTerm{cursor->get(), idf.back()});
        walked.cursors.push_back(std::move(cursor).value());
    }
    // For example, 10 documents holding 250 tokens give 25.0. An empty store gives 0 instead of
    // dividing by zero.
    walked.average_length = totals->documents > 0
                                ? static_cast<double>(totals->tokens) / static_cast<double>(totals->documents)
                                : 0.0;
    // The ideal is derived from the idfs alone. fusion_matches passes it on with the matches.
    walked.ideal = quenlith_core::ranking::ideal_relevance(idf.data(), idf.size());
    return walked;
}

// Offers `sink` every match whose relevance could still reach it.
Result<void> walk_postings(Connection& conn, const std::vector<std::string>& words,
                           quenlith_core::topk::MatchSink& sink, double* ideal = nullptr) {
    // The `walked` object keeps the cursors alive until this function returns, after find_matches
    // has finished with the terms.
    auto walked = open_words(conn, words);
    if (!walked) return fail(std::move(walked).error());
    // The ideal is written out only when the caller asks for it. Only fusion_matches does.
    if (ideal != nullptr) *ideal = walked->ideal;
    // The terms are moved into the walk, and the word count is passed beside them.
    auto found = quenlith_core::topk::find_matches(std::move(walked->terms), words.size(), walked->average_length, sink);
    if (!found) return fail(std::move(found).error());
    return {};
}

// The word matches through the pruned walk. Every memory whose score could
// reach the results is weighed, so the results are exactly those of
// weighing every match, in the documented order.
Result<void> walk_postings(Connection& conn, const SearchQuery& query, const RuntimePolicy& policy,
                           const std::vector<std::string>& words, CandidateCollector& collector) {
    // Bridges the walk to the collector: each offered match is read, filtered, scored and offered
    // in turn.
    WeighingSink sink(conn, query, policy, collector);
    return walk_postings(conn, words, sink);
}

// The best word matches for a fusion, before any filter: the walk's best
// `pool` on a file this connection writes, else FTS5's ORDER BY ... LIMIT
// over the in-memory copy of the index; the same pool either way.
Result<quenlith_core::fused_search::WordMatches> fusion_matches(Connection& conn, const std::vector<std::string>& words,
                                                                std::uint64_t pool) {
    namespace fused = quenlith_core::fused_search;
    // A file this connection writes is walked through its posting store inside a read transaction
    // of its own. Any other placement runs the FTS5 query below.
    if (conn.search_index().placement == search::Placement::File) {
        auto reading = Transaction::read(conn.db());
        if (!reading) return fail(std::move(reading).error());
        // A WordPool sized to `pool` is the sink here. It keeps the best matches without any
        // filtering.
        fused::WordPool best(pool);
        double ideal = 0.0;
        if (auto walked = walk_postings(conn, words, best, &ideal); !walked) return fail(std::move(walked).error());
        if (auto ended = reading->commit(); !ended) return fail(std::move(ended).error());
        // The pool's matches carry the ideal that the walk reported.
        return std::move(best).matches(ideal);
    }
    fused::WordMatches matches;
    // The in-memory path opens no transaction of its own here.
    auto candidates = conn.cached_query(fusion_candidates_sql(conn.search_index().placement));
    if (!candidates) return fail(std::move(candidates).error());
    if (auto bound = (*candidates)->bind_all(search::match_expression(words), pool); !bound) {
        return fail(std::move(bound).error());
    }
    for (;;) {
        auto row = (*candidates)->step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) break;
        sqlite3_stmt* stmt = (*candidates)->get();
        // Every row carries the same ideal, so the last one read stands. If there are no matches,
        // the ideal keeps its default.
        matches.ideal = sqlite3_column_double(stmt, 2);
        matches.relevance.emplace(sqlite3_column_int64(stmt, 0), sqlite3_column_double(stmt, 1));
    }
    (*candidates)->reset();
    // The statement was reset above, so the cached query is ready for the next search.
    return matches;
}

// The word matches in FTS5's relevance order, for a connection that searches
// the private in-memory copy of the index (a file it cannot write, so whose
// posting store may be behind). It stops once reading more cannot change the
// results, or after candidates_to_weigh candidates among many equal matches.
Result<void> read_fts5_matches(Connection& conn, const SearchQuery& query, const RuntimePolicy& policy,
                               const std::vector<std::string>& words, CandidateCollector& collector) {
    // Rows arrive in descending relevance, which the early stop below relies on.
    auto candidates = conn.cached_query(candidates_sql(conn.search_index().placement));
    if (!candidates) return fail(std::move(candidates).error());
    if (auto bound = (*candidates)->bind_all(search::match_expression(words)); !bound) {
        return fail(std::move(bound).error());
    }
    for (;;) {
        auto row = (*candidates)->step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) break;
        const double relevance = sqlite3_column_double((*candidates)->get(), 1);
        // Once the collector is settled for this relevance, no later row, which can only be less
        // relevant, could enter the results. So reading stops.
        if (collector.settled(relevance)) break;
        const std::int64_t rowid = sqlite3_column_int64((*candidates)->get(), 0);
        // Any failure to read or filter a candidate ends the whole scan with that error.
        if (auto weighed = weigh_candidate(conn, query, policy, rowid, relevance, collector); !weighed) {
            return fail(std::move(weighed).error());
        }
    }
    (*candidates)->reset();
    return {};
}

}  // namespace

// Checks the limit and the words, makes the index current, gathers candidates under one read
// transaction, then reads the full hits.
Result<std::vector<SearchHit>> SqliteRuntime::search(const SearchQuery& query) const {
    if (auto fits = check_limit(query.limit, Kind::Search); !fits) return fail(std::move(fits).error());
    return conn_->with([&](Connection& conn) -> Result<std::vector<SearchHit>> {
        auto words = search::query_words(conn.db(), query.text);
        if (!words) return fail(std::move(words).error());
        // Text that the tokenizer reduces to no words is an invalid argument, and this is checked
        // even when the limit is 0.
        if (words->empty()) {
            return fail(RuntimeError::search("the text has no words to search for, only spaces or punctuation",
                                             Cause::InvalidArgument));
        }
        // A zero limit returns no hits, but only after the text has been checked.
        if (query.limit == 0) return std::vector<SearchHit>();
        // The index is brought up to date before reading, so events recorded since the last search
        // can be found.
        if (auto current = search::make_current(conn.db(), conn.search_index()); !current) {
            return fail(std::move(current).error());
        }

        // The collector keeps at most query.limit candidates and honours query.distinct.
        CandidateCollector collector(query.distinct, query.limit);
        {
            // One state of the file for the walk's many reads.
            auto reading = Transaction::read(conn.db());
            // The walk and its candidate reads all see one state of the file.
            if (!reading) return fail(std::move(reading).error());
            // A writable file takes the pruned posting walk. Otherwise FTS5's ordered matches over
            // the in-memory copy are used.
            auto found = conn.search_index().placement == search::Placement::File
                             ? walk_postings(conn, query, policy_, words.value(), collector)
                             : read_fts5_matches(conn, query, policy_, words.value(), collector);
            if (!found) return fail(std::move(found).error());
            // The read transaction ends here. The hits below are read outside it.
            if (auto ended = reading->commit(); !ended) return fail(std::move(ended).error());
        }
        // The full rows are read only for the chosen candidates.
        return read_hits(conn, std::move(collector).best());
    });
}

Result<std::uint64_t> SqliteRuntime::reindex() const {
    // Rebuilds the search index and returns rebuild's count.
    return conn_->with([](Connection& conn) { return search::rebuild(conn.db(), conn.search_index()); });
}

// ---------------------------------------------------------------------------
// search by meaning

namespace {

using quenlith_core::store::Embedding;
using quenlith_core::store::EmbeddingModel;
using quenlith_core::store::EventVector;
using quenlith_core::store::UnembeddedEvent;

// Maps an event id to its rowid, the key that the vectors and the search use.
constexpr std::string_view kEventRowid = "SELECT rowid FROM events WHERE id = ?1";
// Pages through events that have no vector row, in rowid order. ?1 is the page size, and ?2 is the
// rowid to start after.
constexpr std::string_view kMissingVectors =
    "SELECT e.id, e.content FROM events e\n"
    "                 WHERE e.rowid > ?2\n"
    "                   AND NOT EXISTS (SELECT 1 FROM main.memory_vectors v WHERE v.event_rowid = e.rowid)\n"
    "                 ORDER BY e.rowid LIMIT ?1";
// Used when there is no vector table at all. Every event after the start then counts as missing a
// vector.
constexpr std::string_view kEventsAfter =
    "SELECT e.id, e.content FROM events e WHERE e.rowid > ?2 ORDER BY e.rowid LIMIT ?1";

// The rowid of the event `id`; 0 when no event has it.
Result<std::int64_t> event_rowid(Connection& conn, const std::string& id) {
    auto statement = conn.cached(kEventRowid);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = (*statement)->bind_all(id); !bound) return fail(std::move(bound).error());
    auto row = (*statement)->step();
    if (!row) return fail(std::move(row).error());
    // A missing event gives 0. missing_vectors then starts from the beginning, and store_vectors
    // skips the event.
    return row.value() ? sqlite3_column_int64((*statement)->get(), 0) : std::int64_t{0};
}

}  // namespace

Result<double> SqliteRuntime::record_with_vector(const quenlith_types::Event& event, const Embedding& vector) const {
    return conn_->with([&](Connection& conn) -> Result<double> {
        // The vector is admitted and the event stored in one transaction. A failure at either step
        // returns before the commit.
        auto transaction = Transaction::begin(conn.db());
        if (!transaction) return fail(std::move(transaction).error());
        // The vector is checked against the model before the event is stored, so a mismatched
        // vector stops the recording.
        auto admitted = vectors::admit(conn.db(), vector.model, vector.values);
        if (!admitted) return fail(std::move(admitted).error());
        auto salience = store_event(conn, event, scorer_, policy_, &admitted.value());
        // store_event's error passes through unchanged.
        if (!salience) return salience;
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        return salience;
    });
}

Result<std::vector<double>> SqliteRuntime::record_many_with_vectors(std::span<const quenlith_types::Event> events,
                                                                    std::string_view model,
                                                                    std::span<const std::vector<float>> vectors,
                                                                    BatchFailure& failure) const {
    // failure.index tracks the event being processed. On success it is set to events.size(), so
    // callers can tell which event failed.
    failure.index = 0;
    // A count mismatch fails before any work, with failure.index left at 0.
    if (vectors.size() != events.size()) {
        return fail(storage(std::to_string(vectors.size()) + " vectors for " + std::to_string(events.size()) +
                            " events"));
    }
    return conn_->with([&](Connection& conn) -> Result<std::vector<double>> {
        auto transaction = Transaction::begin(conn.db());
        if (!transaction) return fail(std::move(transaction).error());
        std::vector<double> saliences;
        saliences.reserve(events.size());
        // One tally is shared by every store_event in the batch, so events within the batch count
        // toward each other's occurrences.
        OccurrenceTally tally;
        for (std::size_t index = 0; index < events.size(); ++index) {
            failure.index = index;
            auto admitted = vectors::admit(conn.db(), model, vectors[index]);
            if (!admitted) return fail(std::move(admitted).error());
            auto stored = store_event(conn, events[index], scorer_, policy_, &admitted.value(), &tally);
            if (!stored) return fail(std::move(stored).error());
            saliences.push_back(stored.value());
        }
        // Reaching here means every event was stored, so the index moves past the last event
        // before the commit.
        failure.index = events.size();
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        return saliences;
    });
}

// The ranking is runtime-core's (fused_search.hpp); this store supplies its
// best word matches, its vectors in memory and its rows by key.
Result<std::vector<SearchHit>> SqliteRuntime::search_with_vector(const SearchQuery& query,
                                                                 const Embedding& question) const {
    namespace fused = quenlith_core::fused_search;
    // Like search, but it ranks with both the word matches and the question's vector, using
    // runtime-core's fused ranking.
    if (auto fits = check_limit(query.limit, Kind::Search); !fits) return fail(std::move(fits).error());
    return conn_->with([&](Connection& conn) -> Result<std::vector<SearchHit>> {
        auto words = search::query_words(conn.db(), query.text);
        if (!words) return fail(std::move(words).error());
        if (words->empty()) {
            return fail(RuntimeError::search("the text has no words to search for, only spaces or punctuation",
                                             Cause::InvalidArgument));
        }
        if (query.limit == 0) return std::vector<SearchHit>();
        auto model = vectors::read_model(conn.db());
        if (!model) return fail(std::move(model).error());
        // The question is checked against the stored model. An empty result means no vector is
        // used, and the ranking falls back to words alone.
        auto asked = fused::question_vector(question, model.value(), vectors::mismatch_message);
        if (!asked) return fail(std::move(asked).error());
        if (auto current = search::make_current(conn.db(), conn.search_index()); !current) {
            return fail(std::move(current).error());
        }

        // The best word matches, with the question's ideal relevance.
        auto found = fusion_matches(conn, words.value(), fused::pool_for(query.limit));
        if (!found) return fail(std::move(found).error());
        const fused::WordMatches& matches = found.value();

        // The in-memory vectors are refreshed only when a question vector will actually be
        // compared with them.
        if (asked.value()) {
            if (auto refreshed = vectors::refresh(conn.db(), conn.vector_copy()); !refreshed) {
                return fail(std::move(refreshed).error());
            }
        }
        // Reads keys in the order given and returns one slot per key. An empty slot means the row
        // was filtered out or had no memory.
        auto read = [&](std::span<const std::int64_t> keys) -> Result<std::vector<std::optional<fused::Weighable>>> {
            std::vector<std::optional<fused::Weighable>> found;
            found.reserve(keys.size());
            for (const std::int64_t key : keys) {
                auto one = read_weighable(conn, query, key);
                if (!one) return fail(std::move(one).error());
                found.push_back(std::move(one).value());
            }
            return found;
        };
        // A null vector tells fused::rank to ignore the vector set, which is then passed as null
        // too.
        const quenlith_vectors::Quantized* vector = asked.value() ? &*asked.value() : nullptr;
        auto chosen = fused::rank(query, policy_, matches, vector ? &conn.vector_copy().set : nullptr, vector, read);
        if (!chosen) return fail(std::move(chosen).error());
        std::vector<Candidate> best;
        best.reserve(chosen->size());
        // Each chosen result becomes a Candidate, so read_hits serves both paths.
        for (fused::Chosen& one : chosen.value()) {
            best.push_back(Candidate{one.key, std::move(one.id), one.salience, one.relevance, one.score, one.similarity,
                                     one.ranking});
        }
        // The full hits are read outside any transaction opened in this method.
        return read_hits(conn, std::move(best));
    });
}

Result<std::optional<EmbeddingModel>> SqliteRuntime::embedding_model() const {
    // Returns read_model's result, which is empty when no model is recorded.
    return conn_->with([](Connection& conn) { return vectors::read_model(conn.db()); });
}

Result<std::uint64_t> SqliteRuntime::vector_count() const {
    // Counts the stored vectors.
    return conn_->with([](Connection& conn) { return vectors::count(conn.db()); });
}

// Drops every vector and then empties the in-memory copy.
Result<std::uint64_t> SqliteRuntime::drop_vectors() const {
    return conn_->with([](Connection& conn) -> Result<std::uint64_t> {
        auto transaction = Transaction::begin(conn.db());
        if (!transaction) return fail(std::move(transaction).error());
        auto dropped = vectors::drop_all(conn.db());
        // On failure the transaction is not committed and the in-memory copy is left as it was.
        if (!dropped) return dropped;
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        // The copy is cleared only after a successful commit, so it never runs ahead of the file.
        conn.vector_copy() = vectors::MemoryCopy{};
        return dropped;
    });
}

Result<std::vector<UnembeddedEvent>> SqliteRuntime::missing_vectors(
    std::uint64_t limit, const std::optional<quenlith_types::Uuid>& after) const {
    return conn_->with([&](Connection& conn) -> Result<std::vector<UnembeddedEvent>> {
        std::vector<UnembeddedEvent> missing;
        // A zero limit returns nothing without touching the database.
        if (limit == 0) return missing;
        std::int64_t start = 0;
        if (after) {
            // An `after` naming no event gives rowid 0, so the listing starts from the first
            // event.
            auto rowid = event_rowid(conn, after->to_hyphenated());
            if (!rowid) return fail(std::move(rowid).error());
            start = rowid.value();
        }
        // Without a vector table, every event counts as missing a vector, so the plain query is
        // used.
        auto present = vectors::table_exists(conn.db());
        if (!present) return fail(std::move(present).error());
        // This statement is prepared fresh rather than taken from the cache.
        auto statement = Statement::prepare(conn.db(), present.value() ? kMissingVectors : kEventsAfter, Kind::Storage);
        if (!statement) return fail(std::move(statement).error());
        // The limit is capped to the signed 64-bit range. For example, UINT64_MAX becomes
        // INT64_MAX.
        const std::uint64_t capped = std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max());
        if (auto bound = statement->bind_all(capped, start); !bound) return fail(std::move(bound).error());
        for (;;) {
            auto row = statement->step();
            if (!row) return fail(std::move(row).error());
            if (!row.value()) break;
            auto id = column::text(statement->get(), 0);
            auto content = column::text(statement->get(), 1);
            // An unreadable row or id fails the whole listing instead of being skipped.
            if (!id || !content) return fail(storage("an unreadable event among those without a vector"));
            auto parsed = quenlith_types::parse_uuid(id.value());
            if (!parsed) return fail(storage("an event with an unreadable id: " + id.value()));
            missing.push_back(UnembeddedEvent{parsed.value(), std::move(content).value()});
        }
        return missing;
    });
}

// Writes the given vectors in one transaction and returns how many were written. Ids naming no
// event are skipped and not counted.
Result<std::uint64_t> SqliteRuntime::store_vectors(std::string_view model, std::span<const EventVector> given) const {
    return conn_->with([&](Connection& conn) -> Result<std::uint64_t> {
        auto transaction = Transaction::begin(conn.db());
        if (!transaction) return fail(std::move(transaction).error());
        // The highest rowid that already has a vector. It decides whether any copy in memory has
        // to reload.
        auto highest = vectors::highest(conn.db());
        if (!highest) return fail(std::move(highest).error());
        std::uint64_t stored = 0;
        bool older = false;
        for (const EventVector& vector : given) {
            auto rowid = event_rowid(conn, vector.id.to_hyphenated());
            if (!rowid) return fail(std::move(rowid).error());
            if (rowid.value() == 0) continue;
            // For example, with highest 100, vectors for rowids 50 and 120 set `older` because 50
            // ≤ 100. Rowid 120 alone would not.
            older = older || rowid.value() <= highest.value();
            auto admitted = vectors::admit(conn.db(), model, vector.values);
            // Each vector is admitted under the model before it is written.
            if (!admitted) return fail(std::move(admitted).error());
            if (auto written = vectors::write(conn.db(), rowid.value(), admitted.value()); !written) {
                return fail(std::move(written).error());
            }
            // Only vectors actually written are counted.
            ++stored;
        }
        // Vectors of events below the highest that had one: every copy in
        // memory loads anew. Those above it are read as new ones are.
        if (older) {
            // The generation moves on inside the same transaction, so it commits together with the
            // vectors it covers.
            if (auto moved = vectors::next_generation(conn.db()); !moved) return fail(std::move(moved).error());
        }
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        // The count excludes skipped ids. It equals given.size() only when every id names an
        // event.
        return stored;
    });
}

}  // namespace quenlith_sqlite::runtime
