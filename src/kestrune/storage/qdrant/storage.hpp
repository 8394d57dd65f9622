// QdrantStorage: the vector store of the code index, one Qdrant collection
// with a named dense and a named sparse vector per point.
//
// Coroutines are static and take the Python instance (`self`) by value, so a
// running frame keeps its store alive. They reach the server only through
// the client in `_client` (gateway.hpp: its own methods, or the transport
// directly when it is exactly the native AsyncQdrantClient), name the
// collection by `_collection` and learn its layout from detect_schema(),
// which caches the answer.
#pragma once

#include <memory>
#include <string>

#include <nanobind/nanobind.h>

#include "kestrune/core/aio/task.hpp"
#include "kestrune/core/api.hpp"
#include "kestrune/core/py/log.hpp"
#include "kestrune/storage/qdrant/rest.hpp"

namespace kestrune::qdrant {

namespace nb = nanobind;

inline constexpr const char* kDenseVectorName = "dense";
inline constexpr const char* kSparseVectorName = "sparse";

// The module's logger, "kestrune.storage.qdrant".
KESTRUNE_API py::Logger& logger();

class KESTRUNE_API Storage {
 public:
  // Reads `qdrant_collection` and the dense size (the embedding service's
  // `dimension`, else `embedding_dimension`); contacts no server.
  Storage();

  // Python-visible state (`_client`, `_collection`, `_dimension`, `_schema_type`).
  nb::object client_ = nb::none();
  nb::object collection_;
  nb::object dimension_;
  nb::object schema_type_ = nb::none();

  // get_qdrant's bookkeeping: whether it built this instance and has not yet
  // connected it successfully, and the future other callers wait on while it
  // connects (None otherwise). An instance stored by anyone else is returned
  // as it is.
  bool accessor_unconnected_ = false;
  nb::object accessor_pending_ = nb::none();

  // The `client` property: the client, or RuntimeError when there is none.
  nb::object client() const;
  // The transport of `client`, for the direct path only (the client is
  // exactly AsyncQdrantClient); raises as client() does.
  std::shared_ptr<RestClient> rest() const;
  std::string collection() const;

  // Schema and connection.
  static aio::Task<void> connect(nb::object self);
  static aio::Task<void> close(nb::object self);
  static aio::Task<nb::object> detect_schema(nb::object self);
  static aio::Task<void> ensure_collection(nb::object self);
  static aio::Task<void> create_payload_indices(nb::object self);
  static aio::Task<void> recreate_collection_hybrid(nb::object self);

  // Records sent to the server.
  nb::object build_filter(nb::handle filters) const;
  nb::object build_payload(nb::handle entity) const;
  nb::object build_lock_update_filter(nb::handle lock_token) const;

  // Writes.
  static aio::Task<void> upsert_hybrid(nb::object self, nb::object entities, nb::object dense_vectors,
                                       nb::object sparse_vectors, nb::object update_filter,
                                       nb::object ordering);
  static aio::Task<void> upsert_entities(nb::object self, nb::object entities, nb::object embeddings);
  static aio::Task<void> delete_by_file(nb::object self, nb::object file_path, nb::object repo_name);
  static aio::Task<nb::object> delete_by_ids(nb::object self, nb::object point_ids);
  static aio::Task<void> delete_by_repo(nb::object self, nb::object repo_name);
  static aio::Task<nb::object> update_file_path(nb::object self, nb::object old_path, nb::object new_path,
                                                nb::object repo_name);

  // Queries.
  // `sparse_weight`: how many times the sparse ranking counts in the fusion
  // (its prefetch is sent that many times; 1 is the plain two-list query).
  static aio::Task<nb::object> hybrid_search(nb::object self, nb::object dense_query, nb::object sparse_query,
                                             nb::object top_k, nb::object filters, int sparse_weight = 1);
  static aio::Task<nb::object> search(nb::object self, nb::object query_vector, nb::object top_k,
                                      nb::object filters);
  static aio::Task<nb::object> sparse_search(nb::object self, nb::object sparse_query, nb::object top_k,
                                             nb::object filters);

  // Scans, counts and statistics. scroll_all_points returns an asynchronous
  // iterator of pages (lists of Record models).
  nb::object scroll_all_points(nb::object self, nb::object repo_name, nb::object batch_size);
  static aio::Task<nb::object> count_points(nb::object self, nb::object repo_name, nb::object batch_size);
  static aio::Task<nb::object> count_points_by_repo(nb::object self, nb::object repo_name,
                                                    nb::object batch_size);
  static aio::Task<nb::object> get_stats(nb::object self);
};

// The page-by-page scan behind scroll_all_points: `async for` over it yields
// one list of Records per request; a request is sent only when the consumer
// asks for the next page.
class KESTRUNE_API PointPages {
 public:
  PointPages(nb::object store, nb::object filter, nb::object limit);

  static aio::Task<nb::object> next(nb::object self);  // __anext__
  static aio::Task<void> aclose(nb::object self);       // ends the scan

 private:
  nb::object store_;
  nb::object filter_;
  nb::object limit_;
  nb::object offset_ = nb::none();
  bool started_ = false;
  bool done_ = false;
};

// The repository filter of the scans: "repo" equal to `repo_name`, or None
// when the name is falsy.
nb::object repo_filter(nb::handle repo_name);

// Module-level accessor and reset; `module` holds `_qdrant_storage`.
KESTRUNE_API aio::Task<nb::object> get_qdrant(nb::object module);
KESTRUNE_API aio::Task<void> reset_qdrant(nb::object module);

}  // namespace kestrune::qdrant
