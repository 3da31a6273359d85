#include "search_pipeline.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "candidates.hpp"
#include "limit_rule.hpp"
#include "metadata.hpp"
#include "ranking.hpp"
#include "stop_words.hpp"

namespace quenlith_core::search_pipeline {

namespace {

using error::Result;
using quenlith_types::MemoryTier;
using quenlith_types::ScoredMemory;
using quenlith_types::SearchHit;
using quenlith_types::SearchQuery;
using store::MemoryDetail;
using store::Store;

// Whether a memory is one the caller asked for. A correction reached
// through what it corrects is checked here, as the answer; the match itself
// was checked by the store.
bool wanted(const SearchQuery& query, const ScoredMemory& memory) {
    if (memory.tier == MemoryTier::Forgotten && !query.include_forgotten) return false;
    if (query.source && memory.event.source != *query.source) return false;
    if (query.tier && memory.tier != *query.tier) return false;
    if (query.min_salience && !(memory.salience >= *query.min_salience)) return false;
    // Like the source, the metadata filter holds for the match and for the
    // correction that answers for it.
    return metadata::matches(memory.event.metadata, query.metadata);
}

bool ranks_before(const SearchHit& a, const SearchHit& b) {
    return ranking::ranks_before(a.score, a.memory.salience, a.memory.event.id.to_hyphenated(), b.score,
                                 b.memory.salience, b.memory.event.id.to_hyphenated());
}

// The position of `id` in a chain, or the chain's size.
std::size_t position(const std::vector<MemoryDetail>& chain, const quenlith_types::Uuid& id) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (chain[i].memory.event.id == id) return i;
    }
    return chain.size();
}

// The overridden memories of the chain before `end`, oldest first.
std::vector<ScoredMemory> corrected_before(const std::vector<MemoryDetail>& chain, std::size_t end) {
    std::vector<ScoredMemory> corrected;
    for (std::size_t i = 0; i < end && i < chain.size(); ++i) {
        if (chain[i].memory.is_overridden) corrected.push_back(chain[i].memory);
    }
    return corrected;
}

constexpr std::uint64_t kWeighedPerResult = 3;

// The weight the query gives the memory's source.
double source_weight(const SearchQuery& query, const ScoredMemory& memory) {
    for (const auto& [source, weight] : query.source_weights) {
        if (source == memory.event.source) return weight;
    }
    return 1.0;
}

// The results so far, one per memory, each at its best score, weighted by
// its source.
class Answers {
public:
    explicit Answers(const SearchQuery& query) : query_(query) {}
    void add(SearchHit hit) {
        hit.score *= source_weight(query_, hit.memory);
        const std::string key = hit.memory.event.id.to_hyphenated();
        const auto found = index_.find(key);
        if (found == index_.end()) {
            index_.emplace(key, hits_.size());
            hits_.push_back(std::move(hit));
        } else if (ranks_before(hit, hits_[found->second])) {
            hits_[found->second] = std::move(hit);
        }
    }
    [[nodiscard]] std::size_t size() const noexcept { return hits_.size(); }
    [[nodiscard]] std::vector<SearchHit> best(std::uint64_t limit) && {
        std::sort(hits_.begin(), hits_.end(), ranks_before);
        if (hits_.size() > limit) hits_.resize(static_cast<std::size_t>(limit));
        return std::move(hits_);
    }

private:
    const SearchQuery& query_;
    std::vector<SearchHit> hits_;
    std::map<std::string, std::size_t> index_;
};

// A match on an overridden memory, answered by the current correction of
// its chain; nothing when the chain has none the caller wants.
Result<std::optional<SearchHit>> answer_by_correction(const Store& store, const SearchQuery& query, SearchHit match) {
    auto chain = store.lineage(match.memory.event.id);
    if (!chain) return quenlith_types::fail(std::move(chain).error());
    if (!chain.value()) return std::optional<SearchHit>();
    const std::vector<MemoryDetail>& members = *chain.value();
    const std::size_t matched = position(members, match.memory.event.id);
    for (std::size_t i = members.size(); i-- > matched + 1;) {
        const MemoryDetail& current = members[i];
        if (current.memory.is_overridden) continue;
        if (!wanted(query, current.memory)) return std::optional<SearchHit>();
        SearchHit answer;
        answer.score = ranking::rescaled_score(match.score, match.memory.salience, current.memory.salience,
                                               store.policy());
        answer.relevance = match.relevance;
        answer.similarity = match.similarity;
        answer.ranking = match.ranking;
        answer.memory = current.memory;
        answer.overrides_another = true;
        answer.overridden_by = current.overridden_by;
        answer.corrects = corrected_before(members, i);
        return std::optional<SearchHit>(std::move(answer));
    }
    return std::optional<SearchHit>();
}

// What each result corrects, for those found by their own words. `known`:
// the store said which results override another (a listing does not).
Result<void> fill_corrects(const Store& store, std::vector<SearchHit>& hits, bool known) {
    for (SearchHit& hit : hits) {
        if (!hit.corrects.empty() || (known && !hit.overrides_another)) continue;
        auto chain = store.lineage(hit.memory.event.id);
        if (!chain) return quenlith_types::fail(std::move(chain).error());
        if (!chain.value()) continue;
        hit.corrects = corrected_before(*chain.value(), position(*chain.value(), hit.memory.event.id));
    }
    return {};
}

Result<std::vector<SearchHit>> ask(const Store& store, const SearchQuery& query, const store::Embedding* question) {
    return question != nullptr ? store.search_with_vector(query, *question) : store.search(query);
}

// The store's question when corrections answer for what they correct: the
// caller's, overridden memories included. The filters apply to the match
// there and to the answer here. Most searches match no overridden memory,
// so the first question asks for no more than the caller; a search left
// short by its folded matches asks again for more.
SearchQuery folding_query(const SearchQuery& query) {
    SearchQuery wide = query;
    wide.include_overridden = true;
    // Source weights reorder the best matches the words give, this many
    // per result asked for; the widened limit stays one the store takes
    // (limit_rule.hpp).
    if (!query.source_weights.empty()) {
        wide.limit = std::min(ranking::saturated_product(query.limit, kWeighedPerResult), limits::kMaxLimit);
    }
    return wide;
}

Result<std::vector<SearchHit>> folded(const Store& store, const SearchQuery& query, const store::Embedding* question) {
    SearchQuery wide = folding_query(query);
    for (;;) {
        auto matches = ask(store, wide, question);
        if (!matches) return matches;
        const bool exhausted = matches->size() < wide.limit;
        Answers answers(query);
        for (SearchHit& match : matches.value()) {
            if (!match.memory.is_overridden || query.include_overridden) {
                if (wanted(query, match.memory)) answers.add(std::move(match));
                continue;
            }
            auto answer = answer_by_correction(store, query, std::move(match));
            if (!answer) return quenlith_types::fail(std::move(answer).error());
            if (answer.value()) answers.add(std::move(*answer.value()));
        }
        if (exhausted || answers.size() >= query.limit || wide.limit == limits::kMaxLimit) {
            return std::move(answers).best(query.limit);
        }
        wide.limit =
            std::min(ranking::saturated_product(std::max<std::uint64_t>(wide.limit, 8), 4), limits::kMaxLimit);
    }
}

// Words that, beside a time, ask what happened rather than about what:
// "what happened yesterday?", "anything new since Monday?". Sorted.
constexpr std::array<std::string_view, 16> kHappeningWords = {
    "anything", "changed", "done", "event",  "events",    "everything", "going", "happen",
    "happened", "happening", "new",    "occurred", "something", "thing",   "things", "went"};
static_assert(std::is_sorted(kHappeningWords.begin(), kHappeningWords.end()));

bool is_word_byte(unsigned char byte) { return std::isalnum(byte) != 0 || byte >= 0x80; }

// Calls `visit` with each word of `text`, ASCII letters lower-cased.
template <class Visit>
void for_each_word(std::string_view text, Visit&& visit) {
    std::string word;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const auto byte = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
        if (i < text.size() && is_word_byte(byte)) {
            word.push_back(static_cast<char>(std::tolower(byte)));
        } else if (!word.empty()) {
            visit(word);
            word.clear();
        }
    }
}

// Whether a text asks about something besides a time.
bool asks_about_something(std::string_view text) {
    bool something = false;
    for_each_word(text, [&](const std::string& word) {
        if (!stop_words::is_stop_word(word) &&
            !std::binary_search(kHappeningWords.begin(), kHappeningWords.end(), word)) {
            something = true;
        }
    });
    return something;
}

const std::string& later(const std::string& a, const std::string& b) { return a < b ? b : a; }
const std::string& earlier(const std::string& a, const std::string& b) { return a < b ? a : b; }

// Narrows the query's window to `since`/`until` as well.
void narrow(SearchQuery& query, const std::optional<std::string>& since, const std::optional<std::string>& until) {
    if (since) query.since = query.since ? later(*query.since, *since) : *since;
    if (until) query.until = query.until ? earlier(*query.until, *until) : *until;
}

bool empty_window(const SearchQuery& query) { return query.since && query.until && !(*query.since < *query.until); }

std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Whether a memory says the very phrase "before/after <anchor>": then the
// phrase is what the question looks for, not a time.
bool says_the_phrase(const ScoredMemory& memory, const time_words::AnchorRequest& anchor) {
    const std::string side = anchor.side == time_words::AnchorRequest::Side::Before ? "before " : "after ";
    return folded(memory.event.content).find(side + folded(anchor.anchor)) != std::string::npos;
}

// Whether the anchor names an event of the shared work ("the release", "the
// outage"). "after her recent move" or "before my exam" speak of a person's
// own affairs, which a conversation tells as content, not as a milestone.
bool names_an_event(const time_words::AnchorRequest& anchor) { return folded(anchor.anchor).starts_with("the "); }

void search_as_words(const time_words::AnchorRequest& anchor, SearchQuery& query) {
    query.text = query.text.empty() ? anchor.anchor : query.text + " " + anchor.anchor;
}

// Narrows the window to before or after the event the anchor names; when
// it names none, no memory matches its words, or the best match says the
// whole phrase, they are searched for with the rest.
Result<void> resolve_anchor(const Store& store, const time_words::AnchorRequest& anchor, SearchQuery& query) {
    if (!names_an_event(anchor)) {
        search_as_words(anchor, query);
        return {};
    }
    SearchQuery lookup;
    lookup.text = anchor.anchor;
    lookup.limit = 1;
    lookup.include_forgotten = true;
    lookup.source = query.source;
    auto found = store.search(lookup);
    if (!found) return quenlith_types::fail(std::move(found).error());
    if (found->empty() || says_the_phrase(found->front().memory, anchor)) {
        search_as_words(anchor, query);
        return {};
    }
    const std::string when = quenlith_types::format_rfc3339(found->front().memory.event.timestamp);
    if (anchor.side == time_words::AnchorRequest::Side::Before) {
        narrow(query, std::nullopt, when);
    } else {
        narrow(query, when, std::nullopt);
    }
    return {};
}

constexpr std::uint64_t kListingPage = 500;

// The window's strongest memories, as results of no relevance.
Result<std::vector<SearchHit>> list_window(const Store& store, const SearchQuery& query) {
    store::PageQuery listing;
    listing.filter.source = query.source;
    listing.filter.tier = query.tier;
    listing.filter.min_salience = query.min_salience;
    listing.filter.limit = std::min<std::uint64_t>(query.limit, kListingPage);
    listing.since = query.since;
    listing.until = query.until;
    listing.include_forgotten = query.include_forgotten;
    listing.metadata = query.metadata;
    std::vector<SearchHit> hits;
    while (hits.size() < query.limit) {
        auto page = store.query_page(listing);
        if (!page) return quenlith_types::fail(std::move(page).error());
        for (store::MemoryDetail& detail : page->memories) {
            if (detail.memory.is_overridden && !query.include_overridden) continue;
            if (hits.size() == query.limit) break;
            SearchHit hit;
            hit.memory = std::move(detail.memory);
            hit.overridden_by = std::move(detail.overridden_by);
            hits.push_back(std::move(hit));
        }
        if (!page->next) break;
        listing.after = page->next;
    }
    return hits;
}

Result<std::vector<SearchHit>> ranked(const Store& store, const SearchQuery& query, const store::Embedding* question) {
    const bool as_stored = query.include_overridden && query.source_weights.empty();
    return as_stored ? ask(store, query, question) : folded(store, query, question);
}

}  // namespace

bool has_words(std::string_view text) {
    bool any = false;
    for_each_word(text, [&](const std::string&) { any = true; });
    return any;
}

PreparedSearch prepare(const SearchQuery& query, quenlith_types::UtcDateTime now) {
    PreparedSearch prepared{query, std::nullopt, false};
    time_words::TimeReading reading = time_words::read_time(query.text, now);
    if (reading.expressions.empty() && !reading.anchor) return prepared;
    prepared.timed = true;
    prepared.query.text = std::move(reading.rest);
    prepared.anchor = std::move(reading.anchor);
    if (reading.window) narrow(prepared.query, reading.window->since, reading.window->until);
    return prepared;
}

std::uint64_t rerank_candidates(std::uint64_t limit) noexcept {
    return limit == 0 ? 0 : std::max(limit, kRerankDepth);
}

std::size_t reranked_count(std::size_t results) noexcept {
    return std::min(results, static_cast<std::size_t>(kRerankDepth));
}

void rerank(std::vector<SearchHit>& hits, std::span<const double> scores, std::uint64_t limit) {
    const std::size_t scored = std::min(scores.size(), hits.size());
    for (std::size_t i = 0; i < scored; ++i) hits[i].reranked = scores[i];
    const auto end = hits.begin() + static_cast<std::ptrdiff_t>(scored);
    std::stable_sort(hits.begin(), end,
                     [](const SearchHit& a, const SearchHit& b) { return *a.reranked > *b.reranked; });
    if (hits.size() > limit) hits.resize(static_cast<std::size_t>(limit));
}

Result<std::vector<SearchHit>> run(const Store& store, const PreparedSearch& search, const store::Embedding* question) {
    if (auto fits = limits::check_limit(search.query.limit, error::RuntimeError::Kind::Search); !fits) {
        return quenlith_types::fail(std::move(fits).error());
    }
    SearchQuery query = search.query;
    if (search.anchor) {
        if (auto resolved = resolve_anchor(store, *search.anchor, query); !resolved) {
            return quenlith_types::fail(std::move(resolved).error());
        }
    }
    if (search.timed && empty_window(query)) return std::vector<SearchHit>();
    const bool words = !search.timed || asks_about_something(query.text);
    std::vector<SearchHit> hits;
    if (words) {
        auto found = ranked(store, query, has_words(query.text) ? question : nullptr);
        if (!found) return found;
        hits = std::move(found).value();
    }
    if (search.timed && hits.empty()) {
        auto listed = list_window(store, query);
        if (!listed) return listed;
        hits = std::move(listed).value();
    }
    if (auto filled = fill_corrects(store, hits, words); !filled) return quenlith_types::fail(std::move(filled).error());
    return hits;
}

}  // namespace quenlith_core::search_pipeline
