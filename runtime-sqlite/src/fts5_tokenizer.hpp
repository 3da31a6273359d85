#pragma once
// SQLite's FTS5 from C++: the connection's fts5_api, and one of its
// tokenizers created with given arguments, owned until destroyed. The word
// index (search_index.cpp) reads questions with it, and the posting store
// (posting_store.cpp) reads texts exactly as the index does.

#include <memory>
#include <span>
#include <string_view>

#include <sqlite3.h>

#include "error.hpp"

namespace quenlith_sqlite::fts5 {

using quenlith_core::error::Result;

// The FTS5 interface of `db`; fails with a clear message when the SQLite
// library was built without FTS5 or its FTS5 is too old.
[[nodiscard]] Result<fts5_api*> api_of(sqlite3* db);

class Tokenizer {
public:
    // The tokenizer registered on `db` as `name`, created with `arguments`.
    [[nodiscard]] static Result<Tokenizer> create(sqlite3* db, const char* name, std::span<const char* const> arguments);

    // Calls on_token(std::string_view) for each token of `text`; it returns
    // SQLITE_OK to go on, anything else to stop, which is then returned.
    template <class OnToken>
    [[nodiscard]] int tokenize(std::string_view text, int flags, OnToken& on_token) const {
        return methods_.xTokenize(
            instance_.get(), &on_token, flags, text.data(), static_cast<int>(text.size()),
            [](void* context, int /*flags*/, const char* token, int size, int /*start*/, int /*end*/) -> int {
                return (*static_cast<OnToken*>(context))(std::string_view(token, static_cast<std::size_t>(size)));
            });
    }

private:
    using Instance = std::unique_ptr<Fts5Tokenizer, void (*)(Fts5Tokenizer*)>;
    Tokenizer() = default;

    fts5_tokenizer methods_{};
    Instance instance_{nullptr, nullptr};
};

}  // namespace quenlith_sqlite::fts5
