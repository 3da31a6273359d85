#include "stem_tokenizer.hpp"

#include <memory>
#include <new>
#include <string>

#include <libstemmer.h>

namespace quenlith_sqlite::stem_tokenizer {

using quenlith_core::error::fail;
using quenlith_core::error::RuntimeError;

namespace {

struct StemmerDeleter {
    void operator()(sb_stemmer* stemmer) const noexcept { sb_stemmer_delete(stemmer); }
};
using Stemmer = std::unique_ptr<sb_stemmer, StemmerDeleter>;

// The wrapped tokenizer's instance, deleted through its own methods.
class Parent {
public:
    Parent(const fts5_tokenizer& methods, Fts5Tokenizer* instance) : methods_(methods), instance_(instance) {}
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;
    ~Parent() {
        if (instance_ != nullptr) methods_.xDelete(instance_);
    }

    template <class Callback>
    int tokenize(void* context, int flags, const char* text, int size, Callback callback) const {
        return methods_.xTokenize(instance_, context, flags, text, size, callback);
    }

private:
    fts5_tokenizer methods_;
    Fts5Tokenizer* instance_;
};

// One tokenizer instance: the wrapped tokenizer and a stemmer of its own.
struct Instance {
    std::unique_ptr<Parent> parent;
    Stemmer stemmer;
};

// What one xTokenize call passes through the wrapped tokenizer to each word.
struct Call {
    sb_stemmer* stemmer;
    void* context;
    int (*on_token)(void*, int, const char*, int, int, int);
};

Instance* instance_of(Fts5Tokenizer* tokenizer) { return reinterpret_cast<Instance*>(tokenizer); }

int create_parent(fts5_api* api, const char** arguments, int count, std::unique_ptr<Parent>& parent) {
    // Without arguments the words are read as FTS5 reads them by default.
    const char* name = count > 0 ? arguments[0] : "unicode61";
    void* context = nullptr;
    fts5_tokenizer methods{};
    int rc = api->xFindTokenizer(api, name, &context, &methods);
    if (rc != SQLITE_OK) return rc;
    Fts5Tokenizer* created = nullptr;
    rc = methods.xCreate(context, count > 0 ? arguments + 1 : arguments, count > 0 ? count - 1 : 0, &created);
    if (rc != SQLITE_OK) return rc;
    parent = std::make_unique<Parent>(methods, created);
    return SQLITE_OK;
}

int create(void* user_data, const char** arguments, int count, Fts5Tokenizer** out) noexcept {
    *out = nullptr;
    try {
        auto instance = std::make_unique<Instance>();
        const int rc = create_parent(static_cast<fts5_api*>(user_data), arguments, count, instance->parent);
        if (rc != SQLITE_OK) return rc;
        // libstemmer returns no stemmer only when out of memory: the
        // algorithm and encoding are its own built-in ones.
        instance->stemmer.reset(sb_stemmer_new("english", "UTF_8"));
        if (!instance->stemmer) return SQLITE_NOMEM;
        *out = reinterpret_cast<Fts5Tokenizer*>(instance.release());
        return SQLITE_OK;
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    } catch (...) {
        return SQLITE_ERROR;
    }
}

void destroy(Fts5Tokenizer* tokenizer) noexcept { delete instance_of(tokenizer); }

int stem_token(void* context, int flags, const char* token, int size, int start, int end) noexcept {
    const auto& call = *static_cast<const Call*>(context);
    if (size <= 0 || size > kMaxStemmedBytes) return call.on_token(call.context, flags, token, size, start, end);
    const sb_symbol* stem = sb_stemmer_stem(call.stemmer, reinterpret_cast<const sb_symbol*>(token), size);
    if (stem == nullptr) return SQLITE_NOMEM;
    // The stem lives in the stemmer until its next call; FTS5 copies it here.
    return call.on_token(call.context, flags, reinterpret_cast<const char*>(stem), sb_stemmer_length(call.stemmer),
                         start, end);
}

int tokenize(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text, int size,
             int (*on_token)(void*, int, const char*, int, int, int)) noexcept {
    Instance& instance = *instance_of(tokenizer);
    Call call{instance.stemmer.get(), context, on_token};
    return instance.parent->tokenize(&call, flags, text, size, stem_token);
}

}  // namespace

quenlith_core::error::Result<void> register_tokenizer(fts5_api* api) {
    fts5_tokenizer methods{create, destroy, tokenize};
    const std::string name(kName);
    // The wrapped tokenizer is looked up when a table creates an instance,
    // through the connection's FTS5, which outlives every table it serves.
    if (api->xCreateTokenizer(api, name.c_str(), api, &methods, nullptr) != SQLITE_OK) {
        return fail(RuntimeError::storage("the English stemming tokenizer could not be registered"));
    }
    return {};
}

}  // namespace quenlith_sqlite::stem_tokenizer
