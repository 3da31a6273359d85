#pragma once
// A search as callers see it, over a store's ranked word (and meaning)
// search: what is written once for every store.
//
// - Corrections carry what they correct. The store is asked for overridden
//   memories too; a match on an overridden memory is answered by the current
//   correction of its chain (the newest one nothing corrects), ranked by the
//   match's relevance and the correction's own salience, with the memories
//   it corrects in `corrects`. So the words of an error find its fix, and the
//   agent sees both. A correction found by its own words carries them too.
//   With `include_overridden` the history is listed as it is, each memory
//   for itself.
// - The final order: score, then salience, then id.

#include <vector>

#include "error.hpp"
#include "quenlith_types.hpp"
#include "store.hpp"

namespace quenlith_core::search_pipeline {

// The search `query` asks for; `question`, when given, is the vector of
// its text, and the memories are ranked by words and meaning fused.
[[nodiscard]] error::Result<std::vector<quenlith_types::SearchHit>> run(const store::Store& store,
                                                                       const quenlith_types::SearchQuery& query,
                                                                       const store::Embedding* question);

}  // namespace quenlith_core::search_pipeline
