#pragma once
// Vectors made after the fact: the backfill that gives events without a
// vector theirs, batch by batch, and the backlog of a Runtime that records
// without waiting for its model.
//
// Recording without waiting stores each event at once, without calling the
// embedder; until its vector is made, the event is found by its words only.
// The next search by meaning embeds up to kBeforeSearch of the events
// without a vector, in one call of the embedder and one transaction, before
// it embeds its question and answers: one search pays for at most that many
// texts, and a backlog larger than that is worked off over the following
// searches (or at once by embed_missing). The first such search after
// opening looks over the whole file for events without a vector; later ones
// only past the last event the previous one embedded, so a search without a
// backlog costs nothing extra.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "quenlith_types.hpp"
#include "store.hpp"

namespace quenlith_core::vector_backlog {

// The texts of one batch in, one vector per text out; nothing when the
// embedder failed, which stops the backfill (the caller keeps the reason).
using EmbedBatch =
    std::function<std::optional<std::vector<std::vector<float>>>(std::span<const std::string_view> texts)>;

struct Filled {
    std::uint64_t embedded = 0;
    bool stopped = false;                 // the embedder failed
    std::optional<quenlith_types::Uuid> last;  // the last event given its vector
};

// Embeds events without a vector in the order they were recorded, after the
// event `after` when given: `batch` texts per call of `embed` and per
// transaction, at most `limit` of them (every one when absent).
[[nodiscard]] error::Result<Filled> fill(const store::Store& store, std::string_view model, std::uint64_t batch,
                                         std::optional<std::uint64_t> limit,
                                         std::optional<quenlith_types::Uuid> after, const EmbedBatch& embed);

// The most events a search by meaning embeds before it answers: one run of
// the shipped model, which embeds 32 texts per run (about 0.2 s on one idle
// core; BENCHMARKS.md, "Search by meaning").
inline constexpr std::uint64_t kBeforeSearch = 32;

// What a Runtime that records without waiting knows of the events it left
// without a vector. Not synchronised: its owner serialises the calls (the
// binding holds the interpreter lock whenever it touches it), and two
// searches catching up at once only embed some texts twice.
class Backlog {
public:
    // An event (or a batch) was recorded without its vector.
    void deferred() noexcept { ++deferred_; }
    // Whether a search by meaning has something to embed first.
    [[nodiscard]] bool pending() const noexcept { return deferred_ != settled_; }
    // Embeds up to kBeforeSearch events without a vector, from where the
    // last catch-up ended.
    [[nodiscard]] error::Result<Filled> catch_up(const store::Store& store, std::string_view model,
                                                 const EmbedBatch& embed);

private:
    // Counts of deferrals: settled_ is the count at the start of the last
    // catch-up that left nothing behind. What an earlier session left is
    // unknown at open, so the first search looks.
    std::uint64_t deferred_ = 1;
    std::uint64_t settled_ = 0;
    std::optional<quenlith_types::Uuid> after_;
};

}  // namespace quenlith_core::vector_backlog
