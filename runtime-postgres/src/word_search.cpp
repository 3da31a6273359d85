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
using quenlith_types::ScoredMemory;
using quenlith_types::SearchHit;
using quenlith_types::SearchQuery;

namespace {

constexpr const char* kReadOnly = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

struct Candidate {
    ScoredMemory memory;
    std::string id;
    double relevance = 0.0;
    double score = 0.0;
    bool overrides_another = false;
};

bool ranks_before(const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.memory.salience != b.memory.salience) return a.memory.salience > b.memory.salience;
    return a.id < b.id;
}

using CandidateCollector = quenlith_core::ranking::BestCandidates<Candidate, ranks_before>;

// The walk's sink. A memory offered waits in a batch, read with the others
// in one statement; until then the collector's threshold stays where the
// last batch left it, lower than it would be, so the walk offers a few more
// memories than it must and skips none it should not.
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
        waiting_.emplace_back(key, relevance);
        if (waiting_.size() < batch_) return {};
        batch_ = std::min<std::uint64_t>(batch_ * 2, 1024);
        return flush();
    }

    Result<void> flush() {
        if (waiting_.empty()) return {};
        std::string keys = "{";
        std::map<std::int64_t, double> relevance;
        for (const auto& [key, value] : waiting_) {
            if (keys.size() > 1) keys.push_back(',');
            keys.append(std::to_string(key));
            relevance.emplace(key, value);
        }
        keys.push_back('}');
        waiting_.clear();
        Params params;
        params.text(keys);
        std::string sql = search_parts::memory_select() + "\n WHERE e.seq = ANY($1::bigint[])";
        search_parts::append_filters(sql, params, query_);
        sql.append(" ORDER BY e.seq");
        auto rows = conn_.run_once(sql, params, Kind::Search);
        if (!rows) return fail(std::move(rows).error());
        for (int row = 0; row < rows->size(); ++row) {
            std::int64_t seq = 0;
            const std::string_view text = rows->text(row, search_parts::kSeqColumn);
            std::from_chars(text.data(), text.data() + text.size(), seq);
            auto found = relevance.find(seq);
            if (found == relevance.end()) continue;
            auto memory = search_parts::read_memory(*rows, row);
            if (!memory) return fail(RuntimeError::search(memory.error().detail()));
            Candidate candidate;
            candidate.id = memory->event.id.to_hyphenated();
            candidate.relevance = found->second;
            candidate.overrides_another = rows->flag(row, search_parts::kOverridesColumn);
            candidate.score = quenlith_core::ranking::search_score(found->second, memory->salience, policy_);
            // The group key is copied: the candidate that holds the texts moves.
            const std::string source = memory->event.source;
            const std::string content = memory->event.content;
            candidate.memory = std::move(memory).value();
            collector_.offer(std::move(candidate), source, content);
        }
        return {};
    }

private:
    Connection& conn_;
    const SearchQuery& query_;
    const quenlith_core::policy::RuntimePolicy& policy_;
    CandidateCollector& collector_;
    std::vector<std::pair<std::int64_t, double>> waiting_;
    std::uint64_t batch_ = 64;
};

// Every memory that could enter the results, offered to `collector`.
Result<void> walk(Connection& conn, const SearchQuery& query, const quenlith_core::policy::RuntimePolicy& policy,
                  const search_parts::QuestionWords& words, CandidateCollector& collector) {
    if (words.lexemes.empty()) return {};  // words too long to be indexed match nothing
    auto totals = postings::totals(conn);
    if (!totals) return fail(std::move(totals).error());
    auto index = postings::Index::open(conn, words.lexemes);
    if (!index) return fail(std::move(index).error());
    // One term per word of the question (two words of one stem are two
    // terms), as a SQLite file reads a question.
    std::vector<std::unique_ptr<postings::Cursor>> cursors;
    std::vector<quenlith_core::topk::QueryTerm> terms;
    for (std::size_t at = 0; at < words.lexemes.size(); ++at) {
        auto cursor = (*index)->cursor(at);
        if (!cursor) return fail(std::move(cursor).error());
        const double idf = quenlith_core::ranking::inverse_document_frequency(
            static_cast<double>(totals->documents), static_cast<double>((*cursor)->documents()));
        terms.push_back(quenlith_core::topk::QueryTerm{cursor->get(), idf});
        cursors.push_back(std::move(cursor).value());
    }
    const double average = totals->documents > 0
                               ? static_cast<double>(totals->tokens) / static_cast<double>(totals->documents)
                               : 0.0;
    BatchedSink sink(conn, query, policy, collector);
    auto walked = quenlith_core::topk::find_matches(std::move(terms), words.asked, average, sink);
    if (!walked) return fail(std::move(walked).error());
    return sink.flush();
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
        std::vector<SearchHit> hits;
        for (Candidate& candidate : std::move(collector).best()) {
            SearchHit hit;
            if (candidate.memory.is_overridden) {
                auto by = search_parts::corrections_of(conn, candidate.id);
                if (!by) return fail(std::move(by).error());
                hit.overridden_by = std::move(by).value();
            }
            hit.memory = std::move(candidate.memory);
            hit.relevance = candidate.relevance;
            hit.score = candidate.score;
            hit.overrides_another = candidate.overrides_another;
            hits.push_back(std::move(hit));
        }
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        return hits;
    });
}

}  // namespace quenlith_postgres
