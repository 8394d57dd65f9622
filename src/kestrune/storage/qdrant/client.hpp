// AsyncQdrantClient: the asynchronous Qdrant client that Python code sees.
//
// Every operation is a coroutine: its request is built from the arguments
// (models or plain values) on the event loop, sent on the I/O pool with the
// GIL released, and the reply is turned into models back on the loop.
// Coroutine parameters are taken by value: a frame outlives the call that
// made it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "kestrune/core/aio/task.hpp"
#include "kestrune/core/api.hpp"
#include "kestrune/storage/qdrant/rest.hpp"

namespace kestrune::qdrant {

namespace nb = nanobind;

class KESTRUNE_API Client {
 public:
  Client(std::string url, std::optional<std::string> api_key, std::optional<double> timeout);

  const std::shared_ptr<RestClient>& rest() const { return rest_; }

 private:
  std::shared_ptr<RestClient> rest_;
};

// The exceptions of the client, created by the binding: UnexpectedResponse
// (a reply outside 2xx) and ResponseHandlingException (no usable reply).
KESTRUNE_API void set_error_types(nb::handle unexpected_response, nb::handle response_handling);

// Sends one request off the event loop and returns the reply's "result".
// Server and transport errors are raised as the Python exceptions above.
KESTRUNE_API aio::Task<Json> send(std::shared_ptr<RestClient> rest, RestRequest req);

// The same with the "result" built as Python values straight from the reply
// bytes (None when the reply has none).
KESTRUNE_API aio::Task<nb::object> send_python(std::shared_ptr<RestClient> rest, RestRequest req);

// "?wait=true|false", plus "&ordering=..." when `ordering` (a WriteOrdering,
// a WriteOrderingType or its text) is not None.
KESTRUNE_API std::string write_params(bool wait, nb::handle ordering);

// The operations, in the client library's shape; `rest` is the client's.
namespace client_ops {

using Rest = std::shared_ptr<RestClient>;

KESTRUNE_API aio::Task<nb::object> get_collections(Rest rest);
KESTRUNE_API aio::Task<nb::object> get_collection(Rest rest, std::string collection_name);
KESTRUNE_API aio::Task<bool> create_collection(Rest rest, std::string collection_name,
                                               nb::object vectors_config, nb::object sparse_vectors_config,
                                               nb::object hnsw_config, nb::object optimizers_config,
                                               nb::object wal_config, nb::object quantization_config,
                                               nb::object on_disk_payload, nb::object timeout);
KESTRUNE_API aio::Task<bool> delete_collection(Rest rest, std::string collection_name, nb::object timeout);
KESTRUNE_API aio::Task<nb::object> create_payload_index(Rest rest, std::string collection_name,
                                                        std::string field_name, nb::object field_schema,
                                                        bool wait, nb::object ordering);
KESTRUNE_API aio::Task<nb::object> upsert(Rest rest, std::string collection_name, nb::object points,
                                          bool wait, nb::object ordering, nb::object update_filter);
KESTRUNE_API aio::Task<nb::object> delete_points(Rest rest, std::string collection_name,
                                                 nb::object points_selector, bool wait, nb::object ordering);
KESTRUNE_API aio::Task<nb::object> set_payload(Rest rest, std::string collection_name, nb::object payload,
                                               nb::object points, nb::object key, bool wait,
                                               nb::object ordering);
KESTRUNE_API aio::Task<nb::object> scroll(Rest rest, std::string collection_name, nb::object scroll_filter,
                                          nb::object limit, nb::object offset, nb::object with_payload,
                                          nb::object with_vectors);
// The points matching `count_filter` (all without one); `exact` false lets
// the server estimate.
KESTRUNE_API aio::Task<nb::object> count(Rest rest, std::string collection_name, nb::object count_filter,
                                         bool exact);
KESTRUNE_API aio::Task<nb::object> query_points(Rest rest, std::string collection_name, nb::object query,
                                                nb::object using_, nb::object prefetch,
                                                nb::object query_filter, nb::object limit,
                                                nb::object offset, nb::object with_payload,
                                                nb::object with_vectors, nb::object score_threshold);
KESTRUNE_API aio::Task<void> close(Rest rest);

}  // namespace client_ops

}  // namespace kestrune::qdrant
