// The word search of a PostgreSQL store: the pruned top-k walk of
// runtime-core (topk.hpp) over the store's posting blocks (word_postings.hpp),
// caught up first, with the memories it offers read by key in batches with
// the query's filters. The relevance is ranking.hpp's, bm25 x coverage, as a
// SQLite file computes it; every memory whose score could reach the results
// is weighed, so they are those of weighing every match, in the documented
// order.

#include <charconv>
#include <map>
#include <utility>

#include "candidates.hpp"
#include "limit_rule.hpp"
#include "postgres_store.hpp"
#include "ranking.hpp"
#include "search_parts.hpp"
#include "topk.hpp"
#include "word_postings.hpp"

namespace quenlith_postgres {

using quenlith_core::error::fail;
using quenlith_types::SearchHit;
using quenlith_types::SearchQuery;

namespace {

constexpr const char* kReadOnly = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
constexpr std::string_view kTexts = "SELECT seq, source, content FROM events WHERE seq = ANY($1::bigint[])";

// A memory weighed: what the order needs, its row read only if it is kept.
struct Candidate {
    std::int64_t key = 0;
    std::string id;
    double salience = 0.0;
    double relevance = 0.0;
    double score = 0.0;
};

using CandidateCollector =
    quenlith_core::ranking::BestCandidates<Candidate, quenlith_core::ranking::candidate_ranks_before<Candidate>>;

std::string key_array(const std::vector<std::int64_t>& keys) {
    std::string out = "{";
    for (const std::int64_t key : keys) {
        if (out.size() > 1) out.push_back(',');
        out.append(std::to_string(key));
    }
    out.push_back('}');
    return out;
}

std::int64_t key_at(const Rows& rows, int row, int column) {
    std::int64_t key = 0;
    const std::string_view text = rows.text(row, column);
    std::from_chars(text.data(), text.data() + text.size(), key);
    return key;
}

// The walk's sink. A memory offered waits in a batch, weighed with the
// others in one statement that reads only its id and salience with the
// query's filters (and, for a distinct search, a second one the texts of
// those that may enter the results); until then the
// collector's threshold stays where the last batch left it, lower than it
// would be, so the walk offers a few more memories than it must and skips
// none it should not.
class BatchedSink final : public quenlith_core::topk::MatchSink {
public:
    BatchedSink(Connection& conn, const SearchQuery& query, const quenlith_core::policy::RuntimePolicy& policy,
                CandidateCollector& collector)
        : conn_(conn), query_(query), policy_(policy), collector_(collector) {
        // The first batch as soon as there can be results: the threshold
        // means something from then on.
        batch_ = std::clamp<std::uint64_t>(query.limit, 8, 64);
    }

    [[nodiscard]] double relevance_needed() const noexcept override { return collector_.relevance_needed(); }

    [[nodiscard]] Result<void> offer(std::int64_t key, double relevance) override {
        waiting_.emplace(key, relevance);
        if (waiting_.size() < batch_) return {};
        batch_ = std::min<std::uint64_t>(batch_ * 2, 1024);
        return flush();
    }

    Result<void> flush() {
        if (waiting_.empty()) return {};
        std::vector<std::int64_t> keys;
        keys.reserve(waiting_.size());
        for (const auto& [key, relevance] : waiting_) keys.push_back(key);
        Params params;
        params.text(key_array(keys));
        auto rows = conn_.run_once(weighing_sql(params), params, Kind::Search);
        if (!rows) return fail(std::move(rows).error());
        // A memory scoring below the `limit`-th best kept so far cannot
        // enter the results (nor change which of its copies is kept): it is
        // not offered, and a distinct search reads the texts of the others
        // only.
        const double entry = collector_.relevance_needed() * quenlith_core::ranking::kMaxSalienceFactor * (1.0 - 1e-9);
        std::vector<Candidate> weighed;
        for (int row = 0; row < rows->size(); ++row) {
            const auto found = waiting_.find(key_at(*rows, row, 0));
            if (found == waiting_.end()) continue;
            auto salience = codec::parse_double(rows->text(row, 2));
            if (!salience) return fail(RuntimeError::search(std::move(salience).error()));
            Candidate candidate;
            candidate.key = found->first;
            candidate.id = std::string(rows->text(row, 1));
            candidate.salience = salience.value();
            candidate.relevance = found->second;
            candidate.score = quenlith_core::ranking::search_score(found->second, salience.value(), policy_);
            if (!(candidate.score < entry)) weighed.push_back(std::move(candidate));
        }
        waiting_.clear();
        if (!query_.distinct) {
            for (Candidate& candidate : weighed) collector_.offer(std::move(candidate), {}, {});
            return {};
        }
        return offer_with_texts(std::move(weighed));
    }

private:
    // The statement that reads the offered memories' ids and saliences with
    // the query's filters. Without a filter on the events' own columns it
    // reads the memories' states alone, one probe each by key; `e.id` is
    // the event's id either way, as the filters expect.
    std::string weighing_sql(Params& params) const {
        const bool on_events = query_.source || query_.since || query_.until || !query_.metadata.empty();
        std::string sql;
        if (on_events) {
            // Each memory one probe of each index: given many keys the
            // planner would rather scan every memory's state (a hash join),
            // which costs what the whole store holds. OFFSET 0 keeps the
            // lateral a loop.
            sql = "SELECT e.seq, e.id, m.salience\n  FROM events e\n"
                  "  CROSS JOIN LATERAL (SELECT m0.salience, m0.tier FROM memory_state m0\n"
                  "                      WHERE m0.event_id = e.id OFFSET 0) AS m\n"
                  " WHERE e.seq = ANY($1::bigint[])";
        } else {
            sql = "SELECT m.seq, e.id, m.salience\n  FROM memory_state m\n"
                  "  CROSS JOIN LATERAL (SELECT m.event_id AS id) AS e\n"
                  " WHERE m.seq = ANY($1::bigint[])";
        }
        search_parts::append_filters(sql, params, query_);
        return sql;
    }

    // Offers `weighed` (in key order) with their texts, by which a distinct
    // search keeps one memory per source and content.
    Result<void> offer_with_texts(std::vector<Candidate> weighed) {
        if (weighed.empty()) return {};
        std::vector<std::int64_t> keys;
        for (const Candidate& candidate : weighed) keys.push_back(candidate.key);
        auto rows = conn_.run(kTexts, Params().text(key_array(keys)), Kind::Search);
        if (!rows) return fail(std::move(rows).error());
        std::map<std::int64_t, int> row_of;
        for (int row = 0; row < rows->size(); ++row) row_of.emplace(key_at(*rows, row, 0), row);
        for (Candidate& candidate : weighed) {
            const auto found = row_of.find(candidate.key);
            if (found == row_of.end()) return fail(RuntimeError::search("a memory found went missing during the search"));
            collector_.offer(std::move(candidate), codec::decode_text(rows->text(found->second, 1)),
                             codec::decode_text(rows->text(found->second, 2)));
        }
        return {};
    }

private:
    Connection& conn_;
    const SearchQuery& query_;
    const quenlith_core::policy::RuntimePolicy& policy_;
    CandidateCollector& collector_;
    std::map<std::int64_t, double> waiting_;
    std::uint64_t batch_ = 64;
};

// Every memory that could enter the results, offered to `collector`.
Result<void> walk(Connection& conn, const SearchQuery& query, const quenlith_core::policy::RuntimePolicy& policy,
                  const search_parts::QuestionWords& words, CandidateCollector& collector) {
    BatchedSink sink(conn, query, policy, collector);
    if (auto walked = postings::walk(conn, words.lexemes, words.asked, sink, nullptr); !walked) {
        return fail(std::move(walked).error());
    }
    return sink.flush();
}

// The rows of the memories kept, in their order, with what they correct.
Result<std::vector<SearchHit>> read_hits(Connection& conn, std::vector<Candidate> chosen) {
    std::vector<SearchHit> hits;
    if (chosen.empty()) return hits;
    std::vector<std::int64_t> keys;
    for (const Candidate& candidate : chosen) keys.push_back(candidate.key);
    auto rows = conn.run_once(search_parts::memory_select() + "\n WHERE e.seq = ANY($1::bigint[])",
                              Params().text(key_array(keys)), Kind::Search);
    if (!rows) return fail(std::move(rows).error());
    std::map<std::int64_t, int> row_of;
    for (int row = 0; row < rows->size(); ++row) row_of.emplace(key_at(*rows, row, search_parts::kSeqColumn), row);
    for (Candidate& candidate : chosen) {
        const auto found = row_of.find(candidate.key);
        if (found == row_of.end()) return fail(RuntimeError::search("a memory found went missing during the search"));
        auto memory = search_parts::read_memory(*rows, found->second);
        if (!memory) return fail(RuntimeError::search(memory.error().detail()));
        SearchHit hit;
        if (memory->is_overridden) {
            auto by = search_parts::corrections_of(conn, candidate.id);
            if (!by) return fail(std::move(by).error());
            hit.overridden_by = std::move(by).value();
        }
        hit.overrides_another = rows->flag(found->second, search_parts::kOverridesColumn);
        hit.memory = std::move(memory).value();
        hit.relevance = candidate.relevance;
        hit.score = candidate.score;
        hits.push_back(std::move(hit));
    }
    return hits;
}

}  // namespace

Result<std::vector<SearchHit>> PostgresStore::search(const SearchQuery& query) const {
    if (auto fits = quenlith_core::limits::check_limit(query.limit, RuntimeError::Kind::Search); !fits) {
        return fail(std::move(fits).error());
    }
    return conn_->with([&](Connection& conn) -> Result<std::vector<SearchHit>> {
        auto words = search_parts::question_words(conn, query.text);
        if (!words) return fail(std::move(words).error());
        if (query.limit == 0) return std::vector<SearchHit>();
        if (auto caught_up = postings::catch_up(conn); !caught_up) {
            return fail(std::move(caught_up).error());
        }
        // One state of the store for the index and the rows.
        auto transaction = Transaction::begin(conn, kReadOnly);
        if (!transaction) return fail(std::move(transaction).error());
        CandidateCollector collector(query.distinct, query.limit);
        if (auto found = walk(conn, query, policy_, words.value(), collector); !found) {
            return fail(std::move(found).error());
        }
        auto hits = read_hits(conn, std::move(collector).best());
        if (!hits) return fail(std::move(hits).error());
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        return std::move(hits).value();
    });
}

}  // namespace quenlith_postgres
