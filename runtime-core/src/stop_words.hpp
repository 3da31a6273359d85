#pragma once
// Words too common in English questions to say what a question is about
// ("what did we decide about the cache?"). A search leaves them out unless
// the question has nothing else, which also keeps it from reading the
// longest lists of the index.

#include <string_view>

namespace quenlith_core::stop_words {

// `word` as the search tokenizer gives it: case and diacritics folded.
[[nodiscard]] bool is_stop_word(std::string_view word);

}  // namespace quenlith_core::stop_words
