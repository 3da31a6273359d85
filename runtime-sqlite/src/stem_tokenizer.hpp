#pragma once
// An FTS5 tokenizer that stems English words with the Snowball English
// stemmer (libstemmer's "english", the algorithm PostgreSQL's English text
// search uses), so that "deploy", "deployment" and "deployments" meet.
//
// It wraps another tokenizer, as FTS5's own "porter" does: the table names it
// as `tokenize='quenlith_english unicode61 remove_diacritics 2'`, unicode61
// breaks the text into words and folds their case and diacritics, and each
// word is then stemmed. The same tokenizer reads the query's strings when a
// MATCH runs against the table, so the stored words and the asked ones are
// stemmed alike.

#include <string_view>

#include <sqlite3.h>

#include "error.hpp"

namespace quenlith_sqlite::stem_tokenizer {

// The tokenizer's name in FTS5; a table names the tokenizer it wraps after it.
inline constexpr std::string_view kName = "quenlith_english";

// Words longer than this many bytes are kept as they are: no English word is
// that long, and stemming a pathological run of letters costs time for
// nothing. (FTS5's porter keeps the same bound.)
inline constexpr int kMaxStemmedBytes = 64;

// Registers the tokenizer with the FTS5 of the connection `api` belongs to.
// Each tokenizer instance (one per table a connection opens) owns its
// stemmer, which is not safe to share between threads; a connection is used
// by one thread at a time.
[[nodiscard]] quenlith_core::error::Result<void> register_tokenizer(fts5_api* api);

}  // namespace quenlith_sqlite::stem_tokenizer
