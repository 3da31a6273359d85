// The Runtime's method table. The core seven come first, in their published
// order; the methods added since follow, each from the header of its
// subject, with the doc string and parameter table kept there beside it.

#include "forgetting.hpp"
#include "glance.hpp"
#include "meaning.hpp"
#include "methods.hpp"
#include "records.hpp"
#include "runtime_type.hpp"
#include "search.hpp"
#include "tiers.hpp"
#include "transfer.hpp"

namespace quenlith_runtime {

// The entries must end with the all-null sentinel, because Python reads the table up to it. Each
// flag must match the shape of its wrapper: `plain_method` and `plain_embedding_method` go with
// METH_NOARGS, while `vector_method` and `embedding_method` take a parameter table and go with
// METH_FASTCALL | METH_KEYWORDS. The embedding wrappers serve functions that take an `Embedder`
// pointer, as `embed_missing` and `embedding_status` do. `_sweep_pausing` alone takes one
// positional object through METH_O and has no doc string. Reordering the first seven entries
// changes the order in which the methods are listed.
PyMethodDef g_runtime_methods[] = {
    // The core seven, first and in this order.
    {"record", as_method(&embedding_method<records::kRecordParameters, records::record>), 
     METH_FASTCALL | METH_KEYWORDS, records::kRecordDoc},
    {"query", as_method(&vector_method<records::kQueryParameters, records::query>), 
     METH_FASTCALL | METH_KEYWORDS, records::kQueryDoc},
    {"sweep", as_method(&plain_method<tiers::sweep>), METH_NOARGS, tiers::kSweepDoc},
    {"count", as_method(&plain_method<records::count>), METH_NOARGS, records::kCountDoc},
    {"inspect", as_method(&plain_method<tiers::inspect>), METH_NOARGS, tiers::kInspectDoc},
    {"get_snapshots", as_method(&vector_method<tiers::kGetSnapshotsParameters, tiers::get_snapshots>),
     METH_FASTCALL | METH_KEYWORDS, tiers::kGetSnapshotsDoc},
    {"get_salience_distribution", as_method(&plain_method<tiers::get_salience_distribution>), METH_NOARGS,
     tiers::kGetSalienceDistributionDoc},
    // The rest, by subject as their headers group them.
    {"search", as_method(&searching::search_method), METH_FASTCALL | METH_KEYWORDS, searching::kSearchDoc},
    {"reindex", as_method(&plain_method<searching::reindex>), METH_NOARGS, searching::kReindexDoc},
    {"rescore", as_method(&vector_method<tiers::kRescoreParameters, tiers::rescore>), 
     METH_FASTCALL | METH_KEYWORDS, tiers::kRescoreDoc},
    {"replay_to", as_method(&vector_method<tiers::kReplayToParameters, tiers::replay_to>),
     METH_FASTCALL | METH_KEYWORDS, tiers::kReplayToDoc},
    {"record_many", as_method(&embedding_method<records::kRecordManyParameters, records::record_many>),
     METH_FASTCALL | METH_KEYWORDS, records::kRecordManyDoc},
    {"get", as_method(&vector_method<records::kGetParameters, records::get>), METH_FASTCALL | METH_KEYWORDS,
     records::kGetDoc},
    {"lineage", as_method(&vector_method<records::kLineageParameters, records::lineage>),
     METH_FASTCALL | METH_KEYWORDS, records::kLineageDoc},
    {"pin", as_method(&vector_method<tiers::kPinParameters, tiers::pin>), METH_FASTCALL | METH_KEYWORDS,
     tiers::kPinDoc},
    {"unpin", as_method(&vector_method<tiers::kUnpinParameters, tiers::unpin>),
     METH_FASTCALL | METH_KEYWORDS, tiers::kUnpinDoc},
    {"query_page", as_method(&vector_method<records::kQueryPageParameters, records::query_page>),
     METH_FASTCALL | METH_KEYWORDS, records::kQueryPageDoc},
    {"restore", as_method(&vector_method<transfer::kRestoreParameters, transfer::restore>),
     METH_FASTCALL | METH_KEYWORDS, transfer::kRestoreDoc},
    {"recorded_policy", as_method(&plain_method<transfer::recorded_policy>), METH_NOARGS,
     transfer::kRecordedPolicyDoc},
    {"read_all", as_method(&plain_method<transfer::read_all>), METH_NOARGS, transfer::kReadAllDoc},
    {"embed_missing", as_method(&embedding_method<meaning::kEmbedMissingParameters, meaning::embed_missing>),
     METH_FASTCALL | METH_KEYWORDS, meaning::kEmbedMissingDoc},
    {"embedding_status", as_method(&plain_embedding_method<meaning::embedding_status>), METH_NOARGS,
     meaning::kEmbeddingStatusDoc},
    {"drop_vectors", as_method(&plain_method<meaning::drop_vectors>), METH_NOARGS, meaning::kDropVectorsDoc},
    {"delete", as_method(&vector_method<forgetting::kDeleteParameters, forgetting::delete_one>),
     METH_FASTCALL | METH_KEYWORDS, forgetting::kDeleteDoc},
    {"delete_many", as_method(&vector_method<forgetting::kDeleteManyParameters, forgetting::delete_many>),
     METH_FASTCALL | METH_KEYWORDS, forgetting::kDeleteManyDoc},
    {"redact", as_method(&vector_method<forgetting::kRedactParameters, forgetting::redact>),
     METH_FASTCALL | METH_KEYWORDS, forgetting::kRedactDoc},
    {"purge", as_method(&vector_method<forgetting::kPurgeParameters, forgetting::purge>),
     METH_FASTCALL | METH_KEYWORDS, forgetting::kPurgeDoc},
    // The store at a glance (glance.hpp).
    {"live_saliences", as_method(&vector_method<glance::kLiveSaliencesParameters, glance::live_saliences>),
     METH_FASTCALL | METH_KEYWORDS, glance::kLiveSaliencesDoc},
    {"sources", as_method(&vector_method<glance::kSourcesParameters, glance::sources>), METH_FASTCALL | METH_KEYWORDS,
     glance::kSourcesDoc},
    {"count_copies", as_method(&vector_method<glance::kCountCopiesParameters, glance::count_copies>),
     METH_FASTCALL | METH_KEYWORDS, glance::kCountCopiesDoc},
    {"_sweep_pausing", as_method(&tiers::sweep_pausing_method), METH_O, nullptr},
    {"close", as_method(&lifetime::close_method), METH_NOARGS, lifetime::kCloseDoc},
    {"__enter__", as_method(&lifetime::enter_method), METH_NOARGS, lifetime::kEnterDoc},
    {"__exit__", as_method(&lifetime::exit_method), METH_VARARGS, lifetime::kExitDoc},
    {nullptr, nullptr, 0, nullptr},
};


}  // namespace quenlith_runtime
