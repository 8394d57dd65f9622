// HybridSearch: the constructor, the search pipeline and hybrid_search.
//
// search() opens the span and owns its error policy; answer() runs the steps
// inside it. The two cache steps are best-effort and each has its own guard.
#include <nanobind/stl/string.h>

#include "kestrune/core/net/redact.hpp"
#include "kestrune/core/py/errors.hpp"
#include "kestrune/core/tracing/span.hpp"
#include "kestrune/embeddings/local_service.hpp"
#include "kestrune/search/hybrid_search.hpp"
#include "kestrune/search/rules.hpp"
#include "kestrune/search/support.hpp"
#include "kestrune/sparse/sparse_service.hpp"
#include "kestrune/storage/redis/cache.hpp"
#include "kestrune/storage/redis/module.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune::search {
namespace {

using tracing::TracedSpan;
using namespace nb::literals;

// The query type as text for plan_query; nullopt when it is no str.
std::optional<std::string_view> text_of(nb::handle value) {
  if (!PyUnicode_Check(value.ptr())) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) {
    PyErr_Clear();  // unencodable text equals none of the known types
    return std::nullopt;
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

// Whether the query text is one name (rules.hpp), its words told as the
// sparse tokenizer tells them: Unicode letters, digits and "_".
bool names_one_name(nb::handle query) {
  if (!PyUnicode_Check(query.ptr())) return false;
  Py_ssize_t length = PyUnicode_GetLength(query.ptr());
  if (length < 0) throw nb::python_error();
  std::u32string text(static_cast<std::size_t>(length), U'\0');
  for (Py_ssize_t i = 0; i < length; ++i) text[static_cast<std::size_t>(i)] = PyUnicode_ReadChar(query.ptr(), i);
  return is_name_query(text, [](char32_t c) { return c == U'_' || Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)); });
}

nb::dict as_dict(nb::handle mapping) {
  if (PyDict_Check(mapping.ptr())) return nb::borrow<nb::dict>(mapping);
  PyObject* made = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping.ptr());
  if (!made) throw nb::python_error();
  return nb::steal<nb::dict>(made);
}

// The named values of a cache call: "top_k", then one per filter. A filter
// may neither be named like one of the call's own arguments nor carry a
// name that is no str, so it can never take an argument's place.
//
// Hits come from one vector collection of one store, so both are named too
// ("collection", "database": the store's address without credentials): a
// search of another collection or store never meets these hits.
nb::dict cache_arguments(const char* call, nb::handle top_k, nb::handle filters) {
  nb::dict named;
  if (PyDict_SetItem(named.ptr(), names().top_k.ptr(), top_k.ptr()) < 0) throw nb::python_error();
  nb::object settings = bound(names().settings);
  named[names().collection] = nb::str(settings.attr(names().qdrant_collection));
  std::string store = nb::cast<std::string>(nb::str(settings.attr(names().qdrant_url)));
  named[names().database] = nb::str(net::redact(store).c_str());
  if (filters.is_none() || !truthy(filters)) return named;
  nb::dict given = as_dict(filters);
  Py_ssize_t pos = 0;
  PyObject *name, *value;
  while (PyDict_Next(given.ptr(), &pos, &name, &value)) {
    if (!PyUnicode_Check(name)) throw nb::type_error("keywords must be strings");
    std::optional<std::string_view> text = text_of(name);
    if (text && is_reserved_cache_argument(*text)) {
      std::string shown = nb::cast<std::string>(nb::repr(name));
      throw nb::type_error(("filter " + shown + " collides with an argument of " + call + "()").c_str());
    }
    if (PyDict_SetItem(named.ptr(), name, value) < 0) throw nb::python_error();
  }
  return named;
}

// A caught cache error: logged at debug and skipped, unless it is no
// ordinary error (cancellation), which goes on.
void skip_cache_failure(const char* message, std::exception_ptr failure) {
  nb::python_error error = as_python_error(failure);
  if (!py::is_ordinary_error(error)) throw error;
  logger().debug(message, error.value());
}

// The closing attributes and the retrieved documents, through the tracing
// calls as bound.
void trace_result(TracedSpan& span, nb::handle hits, bool cache_hit) {
  const Names& n = names();
  Py_ssize_t count = PyObject_Length(hits.ptr());
  if (count < 0) throw nb::python_error();
  nb::dict results;
  results[n.results_count] = count;
  nb::dict closing;
  closing[n.cache_hit_attribute] = nb::bool_(cache_hit);
  closing[n.output_value] = bound(n.serialize_for_span)(results);
  span.set_attributes(closing);
  tracing::attach_retrieval_documents(span, hits);
}

// The span's opening attributes; "metadata.search.filters" shows the
// caller's filters, before the profile filter is added.
nb::dict opening_attributes(nb::handle query, nb::handle query_type, nb::handle top_k, nb::handle use_cache,
                            nb::handle do_rerank, nb::handle filters) {
  const Names& n = names();
  bool any = !filters.is_none() && truthy(filters);
  nb::dict opening;
  opening[n.input_value] = query;
  opening[n.input_mime_type] = n.text_plain;
  opening[n.search_type_attribute] = query_type;
  opening[n.top_k_attribute] = top_k;
  opening[n.use_cache_attribute] = use_cache;
  opening[n.rerank_attribute] = do_rerank;
  opening[n.filters_attribute] = bound(n.serialize_for_span)(any ? nb::borrow(filters) : nb::dict());
  return opening;
}

// Records an ordinary error on the span, leaves the span with the error
// passing through and raises it unchanged.
[[noreturn]] void fail_span(TracedSpan& span, std::exception_ptr failure) {
  nb::python_error error = as_python_error(failure);
  if (py::is_ordinary_error(error)) {
    try {
      span.record_error(error);
    } catch (nb::python_error& other) {
      span.close(other);
      throw;
    }
  }
  span.close(error);
  throw error;
}

// The process-wide cache, from get_redis as bound now: the Redis module's
// own get_redis is awaited here directly, without a coroutine object.
aio::Task<nb::object> cache_client() {
  nb::object get_redis = bound(names().get_redis);
  if (get_redis.is(own_getters().get_redis)) co_return co_await redis::get_redis();
  nb::object pending = get_redis();
  co_return co_await aio::awaitable(pending);
}

// The process-wide cache, without awaiting, when the Redis module's own
// get_redis is bound and has one stored; an invalid object otherwise.
nb::object ready_cache_client() {
  return bound(names().get_redis).is(own_getters().get_redis) ? redis::stored_redis() : nb::object();
}

// Whether `cache` is a RedisCache of the Redis module (whose methods no
// Python subclass can have replaced): its coroutines are then awaited here.
bool own_cache(nb::handle cache) {
  static PyObject* type = nb::type<redis::RedisCache>().ptr();  // registered for the process
  return type && Py_TYPE(cache.ptr()) == reinterpret_cast<PyTypeObject*>(type);
}

// A cache lookup (guarded): the cached list on a hit, traced; an invalid
// object on a miss or after a failure.
aio::Task<nb::object> cached_hits(TracedSpan& span, nb::object cache_query, nb::object query_type,
                                  nb::object top_k, nb::object filters) {
  try {
    nb::object cache = ready_cache_client();
    if (!cache.is_valid()) cache = co_await cache_client();
    nb::dict named = cache_arguments("get_search_results", top_k, filters);
    nb::object cached;
    if (own_cache(cache)) {
      cached = co_await redis::RedisCache::get_search_results(cache, cache_query, query_type, named);
    } else {
      nb::object lookup = cache.attr(names().get_search_results)(cache_query, query_type, **named);
      cached = co_await aio::awaitable(lookup);
    }
    if (!cached.is_none() && truthy(cached)) {
      trace_result(span, cached, true);
      co_return cached;
    }
  } catch (...) {
    skip_cache_failure("Cache lookup failed: %s", std::current_exception());
  }
  co_return nb::object();
}

// A cache store (guarded) under the lookup's key; returns None.
aio::Task<nb::object> store_hits(nb::object cache_query, nb::object query_type, nb::object hits, nb::object top_k,
                           nb::object filters) {
  try {
    nb::object cache = ready_cache_client();
    if (!cache.is_valid()) cache = co_await cache_client();
    nb::dict named = cache_arguments("cache_search_results", top_k, filters);
    if (own_cache(cache)) {
      co_await redis::RedisCache::cache_search_results(cache, cache_query, query_type, hits, named);
    } else {
      nb::object store = cache.attr(names().cache_search_results)(cache_query, query_type, hits, **named);
      co_await aio::awaitable(store);
    }
  } catch (...) {
    skip_cache_failure("Cache store failed: %s", std::current_exception());
  }
  co_return nb::none();
}

// `a, b = value`, with Python's messages.
std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    PyErr_Clear();
    throw nb::type_error(("cannot unpack non-iterable " + std::string(Py_TYPE(value.ptr())->tp_name) +
                          " object").c_str());
  }
  nb::object iterator = nb::steal(it);
  nb::object items[3];
  int got = 0;
  for (; got < 3; ++got) {
    PyObject* next = PyIter_Next(it);
    if (!next) break;
    items[got] = nb::steal(next);
  }
  if (PyErr_Occurred()) throw nb::python_error();
  if (got < 2)
    throw nb::value_error(("not enough values to unpack (expected 2, got " + std::to_string(got) + ")").c_str());
  if (got > 2) throw nb::value_error("too many values to unpack (expected 2)");
  return {std::move(items[0]), std::move(items[1])};
}

// The vector query of `mode`; store calls pass their arguments by name.
aio::Task<nb::object> query_store(nb::object self, nb::object store, QueryMode mode, nb::object query,
                                  nb::object fetch_limit, nb::object filters) {
  HybridSearch& hs = nb::cast<HybridSearch&>(self);
  nb::object pending;
  switch (mode) {
    case QueryMode::kDense: {
      nb::object embedding = hs.embedder_.attr("encode_single_async")(query);
      nb::object vector = co_await aio::awaitable(embedding);
      pending = store.attr("search")("query_vector"_a = vector, "top_k"_a = fetch_limit, "filters"_a = filters);
      break;
    }
    case QueryMode::kSparse: {
      nb::object sparse = sparse_vector(hs.sparse_service_.attr("embed_single")(query));
      pending = store.attr("sparse_search")("sparse_query"_a = sparse, "top_k"_a = fetch_limit,
                                            "filters"_a = filters);
      break;
    }
    case QueryMode::kHybrid: {
      nb::object embedding = self.attr("_embed_query")(query);
      nb::object pair = co_await aio::awaitable(embedding);
      auto [dense, sparse_result] = unpack_pair(pair);
      nb::object sparse = sparse_vector(sparse_result);
      nb::dict kwargs;
      kwargs["dense_query"] = dense;
      kwargs["sparse_query"] = sparse;
      kwargs["top_k"] = fetch_limit;
      kwargs["filters"] = filters;
      // Only a name's query names a weight; every other one is the plain two-list fusion.
      if (names_one_name(query)) kwargs["sparse_weight"] = kNameQuerySparseWeight;
      pending = store.attr("hybrid_search")(**kwargs);
      break;
    }
  }
  co_return co_await aio::awaitable(pending);
}

// The steps inside the span's error guard.
aio::Task<nb::object> answer(nb::object self, TracedSpan& span, nb::object query, nb::object top_k,
                             nb::object filters, nb::object use_cache, nb::object do_rerank,
                             nb::object query_type) {
  HybridSearch& hs = nb::cast<HybridSearch&>(self);
  const bool reranking = truthy(do_rerank);
  const QueryPlan plan = plan_query(text_of(query_type));
  if (plan.profile_filter) filters = profiled_filters(filters, hs.sparse_service_);
  std::string suffix = cache_key_suffix(nb::cast<std::string>(nb::str(query_type)), reranking);
  nb::object cache_query = nb::steal(PyUnicode_Concat(nb::str(query).ptr(), nb::str(suffix.data(), suffix.size()).ptr()));
  if (!cache_query.is_valid()) throw nb::python_error();

  const bool caching = truthy(use_cache);
  if (caching) {
    nb::object cached = co_await cached_hits(span, cache_query, query_type, top_k, filters);
    if (cached.is_valid()) co_return cached;
  }
  nb::object fetch_limit = top_k;
  if (fetch_size(reranking) == FetchSize::kRerankTopK) fetch_limit = bound(names().settings).attr(names().rerank_top_k);
  nb::object pending = bound(names().get_qdrant)();
  nb::object store = co_await aio::awaitable(pending);
  nb::object hits = co_await query_store(self, store, plan.mode, query, fetch_limit, filters);
  if (reranking) {
    nb::object reranked = self.attr("_rerank")(query, hits, top_k);
    hits = co_await aio::awaitable(reranked);
  } else {
    hits = leading(hits, top_k);
  }
  if (caching && truthy(hits)) co_await store_hits(cache_query, query_type, hits, top_k, filters);
  trace_result(span, hits, false);
  co_return hits;
}

}  // namespace

namespace {

// A service from the getter bound to `name` now; the neighbour's own getter
// is called directly.
nb::object service(nb::handle name, nb::handle own, nb::object (*direct)()) {
  nb::object getter = bound(name);
  return getter.is(own) ? direct() : getter();
}

}  // namespace

HybridSearch::HybridSearch() {
  const OwnGetters& own = own_getters();
  embedder_ = service(names().get_embedding_service, own.get_embedding_service, &embeddings::get_embedding_service);
  sparse_service_ = service(names().get_sparse_service, own.get_sparse_service, &sparse::get_sparse_service);
}

aio::Task<nb::object> HybridSearch::search(nb::object self, nb::object query, nb::object top_k,
                                           nb::object filters, nb::object use_cache, nb::object rerank,
                                           nb::object query_type) {
  nb::object do_rerank = rerank;
  if (rerank.is_none()) do_rerank = bound(names().settings).attr(names().rerank_enabled);
  nb::dict opening = opening_attributes(query, query_type, top_k, use_cache, do_rerank, filters);
  const Names& n = names();
  TracedSpan span(module(), n.span_name, n.span_kind, opening, n.tracer_name);
  std::exception_ptr failure;
  nb::object hits;
  try {
    hits = co_await answer(self, span, query, top_k, filters, use_cache, do_rerank, query_type);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) fail_span(span, failure);
  span.close();
  co_return hits;
}

namespace {

// The class as defined, its `search` method and its `__init__`, kept for the process.
nb::handle g_search_class;
nb::handle g_search_method;
nb::handle g_search_init;

}  // namespace

void remember_search_class(nb::handle cls) {
  g_search_class = nb::borrow(cls).release();
  g_search_method = nb::object(cls.attr(names().search)).release();
  g_search_init = nb::object(cls.attr("__init__")).release();
}

namespace {

// cls(): an instance of the class as defined, with its own __init__, is made
// here as that __init__ makes it (without parsing arguments).
nb::object new_searcher(nb::handle cls) {
  static nb::handle init_name = PyUnicode_InternFromString("__init__");  // kept for the process
  if (!cls.is(g_search_class) || !cls.attr(init_name).is(g_search_init)) return cls();
  nb::object searcher = nb::inst_alloc(cls);
  new (nb::inst_ptr<HybridSearch>(searcher)) HybridSearch();  // on a throw the instance is freed unready
  nb::inst_mark_ready(searcher);
  return searcher;
}

}  // namespace

aio::Task<nb::object> HybridSearch::hybrid_search(nb::object query, nb::object top_k, nb::object filters,
                                                  nb::object rerank, nb::object query_type) {
  nb::object cls = bound(names().hybrid_search_class);
  nb::object searcher = new_searcher(cls);
  // The class as defined, with its own search: run that search directly
  // rather than through a method call and a coroutine object. (A fresh
  // instance has nothing of its own that could hide the method.)
  if (cls.is(g_search_class) && Py_TYPE(searcher.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr()) &&
      cls.attr(names().search).is(g_search_method))
    co_return co_await search(searcher, query, top_k, filters, nb::bool_(true), rerank, query_type);
  nb::dict named;
  named[names().rerank] = rerank;
  named[names().query_type] = query_type;
  nb::object pending = searcher.attr(names().search)(query, top_k, filters, **named);
  co_return co_await aio::awaitable(pending);
}

}  // namespace kestrune::search
