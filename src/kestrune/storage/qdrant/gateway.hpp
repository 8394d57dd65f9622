// How QdrantStorage reaches the client held in its `_client`.
//
// The store calls through the object it holds: a subclass of
// AsyncQdrantClient that overrides a method, or any other object offering the
// client's coroutine methods (taking and returning the models), is what runs.
// Only a client that is exactly the native AsyncQdrantClient is bypassed, its
// REST transport used directly (bodies written straight from the caller's
// values, no models built). Either way the store reads the reply as the REST
// API's JSON, so what it does with an answer is written once.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "kestrune/core/aio/task.hpp"
#include "kestrune/storage/qdrant/rest.hpp"

namespace kestrune::qdrant {

namespace nb = nanobind;

class Storage;

// The transport of the store's client when that client is exactly the
// native AsyncQdrantClient; null for any other client object. Raises the
// not-connected error of the `client` property when there is none.
std::shared_ptr<RestClient> native_rest(const Storage& store);

// Whether requests go straight to the transport: the store holds exactly a
// native AsyncQdrantClient, or no client yet (the transport's read then
// raises the not-connected error at the point where the request is sent).
bool direct_path(const Storage& store);

// Awaits client.<method>(*args, **kwargs) and gives its reply as JSON in the
// REST API's shape (models become their wire JSON; a scroll's pair
// (records, next offset) becomes {"points", "next_page_offset"}).
aio::Task<Json> call_client(nb::object client, const char* method, nb::tuple args,
                            nb::dict kwargs);

// The requests several operations share, each in both forms.
// get_collections() / GET /collections.
aio::Task<Json> list_collections(nb::object store);
// get_collection(<_collection>) / GET /collections/<name>.
aio::Task<Json> get_collection(nb::object store);
// scroll(collection_name, scroll_filter, limit[, offset], with_payload,
// with_vectors) / POST .../points/scroll. `offset` is passed only when
// `with_offset`; the REST body leaves out a None filter or offset.
aio::Task<Json> scroll(nb::object store, nb::object filter, nb::object limit, nb::object offset,
                       bool with_offset, nb::object with_payload, bool with_vectors);

// The model Filter {"must": [FieldCondition(key, MatchValue(value)), ...]}.
using Conditions = std::vector<std::pair<const char*, nb::object>>;
nb::object must_match(const Conditions& conditions);

}  // namespace kestrune::qdrant
