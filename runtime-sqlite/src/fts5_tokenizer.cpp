/*
 * Gets the connection's FTS5 interface by having SQLite's fts5() function write its pointer into a
 * bound variable. It then looks up a tokenizer registered under a given name and creates an
 * instance of it with the caller's arguments. Tokenizer::create calls api_of first, and a failure
 * at any step becomes a storage error that names what was missing. The created instance is held
 * together with the tokenizer's method table, and the table's xDelete destroys it.
 */
#include "fts5_tokenizer.hpp"

#include <string>
#include <utility>

#include "statement.hpp"

namespace quenlith_sqlite::fts5 {

using quenlith_core::error::fail;
using quenlith_core::error::RuntimeError;
using Kind = RuntimeError::Kind;

Result<fts5_api*> api_of(sqlite3* db) {
    // A library built without FTS5 has no fts5() function, so preparing this statement fails; that
    // is the case the message below reports.
    auto statement = Statement::prepare(db, "SELECT fts5(?1)", Kind::Storage);
    if (!statement) {
        return fail(RuntimeError::storage("this SQLite library has no FTS5 full-text search, which quenlith needs (" +
                                          statement.error().detail() + ")"));
    }
    fts5_api* api = nullptr;
    // FTS5 writes its interface only into a pointer bound under the type tag "fts5_api_ptr". No
    // destructor is passed because `api` is a local that SQLite must not free.
    if (sqlite3_bind_pointer(statement->get(), 1, &api, "fts5_api_ptr", nullptr) != SQLITE_OK) {
        return fail(last_error(db, Kind::Storage));
    }
    // Stepping runs fts5(), which fills `api` as a side effect; any step error is passed on
    // unchanged.
    if (auto row = statement->step(); !row) return fail(std::move(row).error());
    // A null pointer means nothing was written. Interfaces below version 2 are refused as well.
    if (api == nullptr || api->iVersion < 2) return fail(RuntimeError::storage("this SQLite library's FTS5 is too old"));
    return api;
}

Result<Tokenizer> Tokenizer::create(sqlite3* db, const char* name, std::span<const char* const> arguments) {
    auto api = api_of(db);
    if (!api) return fail(std::move(api).error());
    Tokenizer tokenizer;
    void* context = nullptr;
    // `context` receives the tokenizer's own user data, which xCreate needs back.
    if ((*api)->xFindTokenizer(*api, name, &context, &tokenizer.methods_) != SQLITE_OK) {
        return fail(RuntimeError::storage(std::string("the ") + name + " tokenizer is not registered on this connection"));
    }
    // xCreate takes the arguments as a mutable array of pointers it only reads.
    const char** given = const_cast<const char**>(arguments.data());
    Fts5Tokenizer* created = nullptr;
    if (tokenizer.methods_.xCreate(context, given, static_cast<int>(arguments.size()), &created) != SQLITE_OK ||
        created == nullptr) {
        return fail(RuntimeError::storage(std::string("the ") + name + " tokenizer could not be created"));
    }
    // The instance is deleted through the same method table's xDelete when the Tokenizer is
    // destroyed.
    tokenizer.instance_ = Instance(created, tokenizer.methods_.xDelete);
    return tokenizer;
}

}  // namespace quenlith_sqlite::fts5
