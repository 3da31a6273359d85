/*
 * Declares the search and reindex entry points of Runtime for the Python binding, with each doc
 * string written in CPython's text-signature form and a parameter table for the one method that
 * takes arguments. search_method receives the raw vectorcall arguments and the Runtime object
 * itself, not a Store. That lets it reach the embedder and the Runtime's own reranker, and it uses
 * kSearchParameters and kSearchReranker to find the reranker among the bound arguments. reindex
 * works on the Store alone. reranker_argument turns a Python value into a callable or nothing, and
 * is shared with the constructor.
 */
#pragma once
// Search: by the words of a free text, and with an embedder by meaning too,
// fused and ordered by core's search pipeline, optionally re-ordered by a
// reranker; and rebuilding the word index. Doc strings and parameter tables
// side by side.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>

#include "arguments.hpp"
#include "binder.hpp"
#include "failure.hpp"
#include "py_ref.hpp"
#include "store.hpp"

namespace quenlith_runtime::searching {

using quenlith_core::store::Store;

// The part before "\n--\n\n" is the signature CPython shows through __text_signature__ and
// inspect. The `*` there makes every parameter after text keyword-only. Keep this signature in
// step with kSearchNames and kSearchParameters.
inline constexpr char kSearchDoc[] =
    "search($self, text, *, limit=10, source=None, tier=None, min_salience=None, include_forgotten=True, "
    "include_overridden=False, distinct=True, since=None, until=None, source_weights=None, metadata=None, "
    "reranker=None)\n--\n\n"
    "Search memories by the words of a free text, best match first. Returns list of dicts.\n\n"
    "Each dict has the keys of `query` plus kind, importance, overridden_by, relevance,\n"
    "score (relevance blended with salience; the list is sorted by it) and corrects.\n"
    "The whole history is searched, forgotten memories too: salience weighs in the score,\n"
    "so among equal matches the live win, but a clear match comes back whatever its tier\n"
    "(`include_forgotten=False` searches live memories only). A match on an overridden\n"
    "memory is answered by the current correction of its chain, whose `corrects` lists\n"
    "the memories it corrects; `include_overridden=True` lists the history as it is.\n"
    "Repeats of one content from one source come back once, as their strongest copy,\n"
    "unless `distinct` is false. Any text is valid: it is read as words, never as a syntax.\n"
    "`since` (inclusive) and `until` (exclusive), RFC 3339 texts or aware datetimes,\n"
    "keep the events recorded in that window. `source_weights` ({source: weight}, each\n"
    "weight a positive finite number) multiplies the scores of those sources' memories.\n\n"
    "With an embedder, memories are also ranked by closeness of meaning (the key\n"
    "`similarity`, a cosine) and the two are fused; `ranking` says what ranked each\n"
    "result: \"words\", \"meaning\" or \"hybrid\". A memory that shares no word with\n"
    "the text is returned only when its similarity is at least 0.3.\n\n"
    "`metadata`, a dict, keeps the memories whose metadata holds each of its keys with an\n"
    "equal value (top-level keys; values str, int, float, bool or None; numbers by value).\n"
    "Each dict also has the memory's `metadata`.\n\n"
    "`reranker`, a callable (question, texts) -> one number per text, re-orders the best 20\n"
    "results by its scores, highest first (the rest stay below them in their order), before\n"
    "the list is cut to `limit`; each result it scored has the key `reranked`, its score.\n"
    "Without it, the Runtime's reranker, if it was opened with one, re-orders them.";
// Names are in signature order, so each one's position is its index in the bound arguments: text
// is 0 and reranker is 12. Reordering them shifts every index, kSearchReranker included.
inline constexpr std::array<const char*, 13> kSearchNames = {"text",   "limit",        "source",
                                                      "tier",   "min_salience", "include_forgotten",
                                                      "include_overridden", "distinct", "since", "until",
                                                      "source_weights", "metadata", "reranker"};
// One slot per name, starting as null pointers. constinit means the array needs no dynamic
// initialisation, so its start-up order does not matter.
inline constinit std::array<PyObject*, 13> g_search_interned{};
// The index of "reranker" in kSearchNames. It must move whenever that array changes order or
// length.
inline constexpr std::size_t kSearchReranker = 12;
// Its numbers match kSearchDoc's signature: text alone is required, and text alone comes before
// the `*`. Change them together with the signature.
inline constexpr Parameters kSearchParameters{"Runtime", "search", kSearchNames, 1, g_search_interned, 1};

// reindex takes only self, so it has no names, no interned array and no entry in kParameters.
inline constexpr char kReindexDoc[] =
    "reindex($self)\n--\n\nRebuild the full-text search index from the events. Returns how many it holds.";

// Only methods that take parameters have a table here. reindex and the raw-argument search_method
// path share nothing else in it.
inline constexpr std::array<const Parameters*, 1> kParameters = {&kSearchParameters};
// Checked at compile time, so a table the binder cannot handle stops the build rather than failing
// at call time.
static_assert(all_fit_binder(kParameters));

// search: the embedder, and the reranker of the call or else the Runtime's.
PyObject* search_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

// Rebuilds the word index from the stored events and answers with the count it holds. It needs no
// Python arguments, only the Store.
[[nodiscard]] CallResult<PyRef> reindex(const Store& store);

// A reranker given to the constructor or to search: a callable, or nothing for None.
[[nodiscard]] CallResult<PyRef> reranker_argument(const Argument& argument);

}  // namespace quenlith_runtime::searching
