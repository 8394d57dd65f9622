// kestrune.storage.redis: Redis client, JSON and search-result cache, lock
// primitives with fencing tokens, and the repository lock IndexLock.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>

#include <vector>

#include "kestrune/core/aio/nb_task.hpp"
#include "kestrune/core/py/leaks.hpp"
#include "kestrune/storage/redis/cache.hpp"
#include "kestrune/storage/redis/client.hpp"
#include "kestrune/storage/redis/index_lock.hpp"
#include "kestrune/storage/redis/json_codec.hpp"
#include "kestrune/storage/redis/keys.hpp"
#include "kestrune/storage/redis/module.hpp"
#include "kestrune/storage/redis/pyerrors.hpp"
#include "kestrune/storage/redis/scripts.hpp"

namespace nb = nanobind;
namespace aio = kestrune::aio;
namespace r = kestrune::redis;

namespace {

// The bound lambdas get self as a borrowed handle, which is only guaranteed for the length of the
// call. Taking a strong reference here lets a coroutine keep the client, cache or lock alive while
// it is suspended.
nb::object obj(nb::handle h) { return nb::borrow(h); }

// A command of the client with its reply passed through `shape`.
template <class Shape>
aio::Task<nb::object> run(nb::object self, std::vector<std::string> args, Shape shape) {
  // All three parameters are taken by value, so they live in the coroutine frame: self holds the
  // client across the co_await, and args is moved on because it is not needed again. The shape is
  // applied only after a reply has come back, so an exception from command skips it and reaches
  // the awaiting caller.
  nb::object reply = co_await r::as_client(self).command(std::move(args));
  co_return shape(reply);
}

// The shape for commands whose reply goes to Python unchanged.
nb::object same(nb::object reply) { return reply; }

// Builds the argument list for commands that take any number of names, so delete("a", "b") gives
// DEL, a, b. With no names the list holds the command alone, and nothing here refuses that.
// Encoding happens while the Python call is still running, so an argument that encode_arg rejects
// raises at the call and not at the await.
std::vector<std::string> with_args(std::string name, const nb::args& rest) {
  std::vector<std::string> out{std::move(name)};
  for (nb::handle a : rest) out.push_back(r::encode_arg(a));
  return out;
}

// Garbage-collection support for the classes that hold Python objects, so
// that cycles through them (a guard, its heartbeat task, an exception kept by
// that task whose traceback reaches the guard again) can be collected.
template <class T, class Visit>
int traverse_with(PyObject* self, visitproc visit, void* arg, Visit fields) {
  // Instances of heap types own a reference to their type, so the type is visited too, and before
  // the readiness check, since that reference exists from allocation on.
  Py_VISIT(Py_TYPE(self));
  // The collector can reach an instance that is allocated but whose __init__ has not finished. Its
  // C++ fields are not constructed then and must not be read.
  if (!nb::inst_ready(self)) return 0;
  // Py_VISIT skips null pointers, so an empty handle is allowed in the list. It also returns from
  // this function at once when visit gives a nonzero result, and it relies on the parameters being
  // named visit and arg.
  for (nb::handle h : fields(*nb::inst_ptr<T>(self))) Py_VISIT(h.ptr());
  return 0;
}

// Lists the Python objects an IndexLock holds. A new field that owns a Python object has to be
// added here, or the collector cannot account for its reference and cycles through it are never
// found.
int lock_traverse(PyObject* self, visitproc visit, void* arg) {
  return traverse_with<r::IndexLock>(self, visit, arg, [](r::IndexLock& l) {
    return std::vector<nb::handle>{l.redis, l.repo_name, l.wait_timeout, l.owner_id,
                                   l.fencing_token, l.heartbeat_task};
  });
}

// Breaks cycles by dropping the cache and the heartbeat task, the two links to larger objects. The
// other visited fields stay until the instance is destroyed.
int lock_clear(PyObject* self) {
  r::IndexLock& l = *nb::inst_ptr<r::IndexLock>(self);
  // None is stored instead of an empty handle, so the _redis and _heartbeat_task properties still
  // have a Python object to return if the lock is reached after clearing.
  l.redis = nb::none();
  l.heartbeat_task = nb::none();
  return 0;
}

// The raw client is visited without a check because it may be empty, which Py_VISIT ignores; the
// _client property makes the same allowance by giving None.
int cache_traverse(PyObject* self, visitproc visit, void* arg) {
  return traverse_with<r::RedisCache>(self, visit, arg, [](r::RedisCache& c) {
    return std::vector<nb::handle>{c.raw_client(), c.default_ttl()};
  });
}

// Only the client is dropped here, as the link through which a cycle can run; the default TTL is
// visited but left in place.
int cache_clear(PyObject* self) {
  nb::inst_ptr<r::RedisCache>(self)->drop_client();
  return 0;
}

// The entry with slot 0 ends the table. Passing a traverse slot to nanobind is what makes
// instances of the class take part in garbage collection.
PyType_Slot lock_slots[] = {{Py_tp_traverse, (void*)lock_traverse}, {Py_tp_clear, (void*)lock_clear}, {0, nullptr}};
PyType_Slot cache_slots[] = {{Py_tp_traverse, (void*)cache_traverse}, {Py_tp_clear, (void*)cache_clear}, {0, nullptr}};

// Most commands follow one path: the arguments are encoded to strings at once, run sends them
// through command, and a shape turns the reply into the Python result. The coroutine therefore
// holds no borrowed argument handles, only strings and a strong reference to the client.
void bind_client(nb::module_& m) {
  nb::class_<r::Client>(m, "RedisClient",
                        "Asynchronous Redis client: pipelined connections per event loop.")
      .def("__init__", [](r::Client* self, const std::string& url) { new (self) r::Client(url); },
           nb::arg("url"))
      .def("get", [](nb::handle self, nb::handle name) {
        return run(obj(self), {"GET", r::encode_arg(name)}, same);
      }, nb::arg("name").none())
      .def("set", [](nb::handle self, nb::handle name, nb::handle value, nb::handle ex, bool nx) {
        // For set("k", "v", ex=60, nx=True) the list becomes SET, k, v, NX, EX, 60. Redis accepts
        // these options in either order, but the number has to follow EX directly.
        std::vector<std::string> args{"SET", r::encode_arg(name), r::encode_arg(value)};
        if (nx) args.push_back("NX");
        // The test is against None and not for truth, so ex=0 still sends EX with a zero, which
        // Redis answers with an error instead of storing a key without expiry.
        if (!ex.is_none()) {
          args.push_back("EX");
          args.push_back(r::encode_arg(ex));
        }
        return run(obj(self), std::move(args), [](nb::object reply) -> nb::object {
          // With NX, Redis answers nil when the key already exists. That stays None, and any other
          // reply becomes True, so the result can be tested for truth to see whether the value was
          // written.
          if (reply.is_none()) return nb::none();
          return nb::bool_(true);
        });
      }, nb::arg("name").none(), nb::arg("value").none(), nb::arg("ex").none() = nb::none(),
         nb::arg("nx") = false)
      .def("delete", [](nb::handle self, nb::args names) {
        // The caller gets the number of keys Redis removed; names that did not exist are not
        // counted.
        return run(obj(self), with_args("DEL", names), same);
      })
      .def("exists", [](nb::handle self, nb::args names) {
        // The reply is a count and not a flag: Redis counts a repeated name each time, so
        // exists("a", "a") gives 2 when a is present.
        return run(obj(self), with_args("EXISTS", names), same);
      })
      .def("ttl", [](nb::handle self, nb::handle name) {
        // Redis's special replies pass through as they are: -1 for a key without expiry and -2 for
        // a missing key.
        return run(obj(self), {"TTL", r::encode_arg(name)}, same);
      }, nb::arg("name").none())
      .def("ping", [](nb::handle self) {
        // The reply text is not looked at. True means that command returned, and a failure can
        // show only as an exception.
        return run(obj(self), {"PING"}, [](nb::object) -> nb::object { return nb::bool_(true); });
      })
      .def("eval", [](nb::handle self, nb::handle script, nb::handle numkeys, nb::args rest) {
        // Redis splits what follows numkeys itself: eval(s, 1, "lock", "me") sends EVAL, s, 1,
        // lock, me, and the script sees lock in KEYS and me in ARGV. The count is not compared
        // with the number of values given.
        std::vector<std::string> args{"EVAL", r::encode_arg(script), r::encode_arg(numkeys)};
        for (nb::handle a : rest) args.push_back(r::encode_arg(a));
        return run(obj(self), std::move(args), same);
      }, nb::arg("script").none(), nb::arg("numkeys").none(), nb::arg("keys_and_args"))
      .def("scan_iter", [](nb::handle self, nb::object match, nb::object count) {
        // Returns the iterator directly and not a coroutine, so it is used with async for and not
        // awaited first.
        return r::ScanIterator(obj(self), std::move(match), std::move(count));
      }, nb::arg("match").none() = nb::none(), nb::arg("count").none() = nb::none())
      .def("aclose", [](r::Client& c) -> aio::Task<void> {
        // The close itself is synchronous; co_return makes the lambda a coroutine, so the
        // connections are closed when the task runs and Python can await it.
        c.close();
        co_return;
      })
      .def("__repr__", &r::Client::repr);

  // __aiter__ returns the object itself, so a second async for over it works on the same iterator
  // and its state instead of a fresh scan. Call scan_iter again for a new one.
  nb::class_<r::ScanIterator>(m, "ScanIterator")
      .def("__aiter__", [](nb::handle self) { return obj(self); })
      .def("__anext__", [](nb::handle self) { return r::ScanIterator::next(obj(self)); });
}

void bind_cache(nb::module_& m) {
  using C = r::RedisCache;
  // The class object is kept in a variable because the script texts are set on it as class
  // attributes. The operations are static functions of C that take the cache as an owning object,
  // which is why the lambdas wrap self with obj and move their other arguments.
  auto cls = nb::class_<C>(m, "RedisCache", "Async Redis client for caching and locking.",
                           nb::type_slots(cache_slots));
  // The lock scripts, as sent with EVAL (one text each, never registered).
  cls.attr("ACQUIRE_WITH_TOKEN_SCRIPT") = r::ACQUIRE_WITH_TOKEN_SCRIPT;
  cls.attr("EXTEND_IF_OWNER_SCRIPT") = r::EXTEND_IF_OWNER_SCRIPT;
  cls.attr("RELEASE_IF_OWNER_SCRIPT") = r::RELEASE_IF_OWNER_SCRIPT;
  cls.def(nb::init<>())
      .def_prop_ro("client", &C::client)
      .def_prop_ro("_client", [](const C& c) { return c.raw_client().is_valid() ? c.raw_client() : nb::none(); })
      .def_prop_ro("_ttl", &C::default_ttl)
      .def("connect", [](nb::handle s) { return C::connect(obj(s)); })
      .def("close", [](nb::handle s) { return C::close(obj(s)); })
      .def("get", [](nb::handle s, std::string key) { return C::get(obj(s), std::move(key)); },
           nb::arg("key"))
      .def("set", [](nb::handle s, std::string key, nb::object value, nb::object ttl) {
        // A ttl of None is handed on as None; this layer fills in no default, so that choice
        // belongs to C::set.
        return C::set(obj(s), std::move(key), std::move(value), std::move(ttl));
      }, nb::arg("key"), nb::arg("value").none(), nb::arg("ttl").none() = nb::none())
      .def("delete", [](nb::handle s, std::string key) { return C::remove(obj(s), std::move(key)); },
           nb::arg("key"))
      .def("delete_pattern", [](nb::handle s, std::string p) { return C::delete_pattern(obj(s), std::move(p)); },
           nb::arg("pattern"))
      .def("count_pattern", [](nb::handle s, std::string p) { return C::count_pattern(obj(s), std::move(p)); },
           nb::arg("pattern"))
      .def("invalidate_file", [](nb::handle s, std::string path) {
        return C::invalidate_file(obj(s), std::move(path));
      }, nb::arg("file_path"))
      .def("clear_all_runtime_state", [](nb::handle s) { return C::clear_all_runtime_state(obj(s)); })
      .def("_make_search_key", [](nb::handle, nb::handle query, nb::handle search_type, nb::kwargs kw) {
        // The instance is ignored: the key function receives only the query, the search type and
        // the keyword arguments.
        return C::make_search_key(query, search_type, kw);
      }, nb::arg("query").none(), nb::arg("search_type").none(), nb::arg("kwargs"))
      .def("get_search_results", [](nb::handle s, nb::object query, nb::object search_type, nb::kwargs kw) {
        return C::get_search_results(obj(s), std::move(query), std::move(search_type), kw);
      }, nb::arg("query").none(), nb::arg("search_type").none(), nb::arg("kwargs"))
      .def("cache_search_results", [](nb::handle s, nb::object query, nb::object search_type,
                                      nb::object results, nb::kwargs kw) {
        return C::cache_search_results(obj(s), std::move(query), std::move(search_type),
                                       std::move(results), kw);
      }, nb::arg("query").none(), nb::arg("search_type").none(), nb::arg("results").none(),
         nb::arg("kwargs"))
      .def("invalidate_search_cache", [](nb::handle s, nb::object repo) {
        return C::invalidate_search_cache(obj(s), std::move(repo));
      }, nb::arg("repo").none() = nb::none())
      .def("acquire_lock", [](nb::handle s, std::string name, nb::object ttl, nb::object owner) {
        // Both acquire methods take the same optional TTL and owner and pass None through
        // unchanged. A caller that leaves the owner out has to take it from the result, as
        // extend_lock and release_lock require one.
        return C::acquire_lock(obj(s), std::move(name), std::move(ttl), std::move(owner));
      }, nb::arg("lock_name"), nb::arg("ttl_seconds").none() = nb::none(),
         nb::arg("owner_id").none() = nb::none())
      .def("acquire_lock_with_token", [](nb::handle s, std::string name, nb::object ttl, nb::object owner) {
        return C::acquire_lock_with_token(obj(s), std::move(name), std::move(ttl), std::move(owner));
      }, nb::arg("lock_name"), nb::arg("ttl_seconds").none() = nb::none(),
         nb::arg("owner_id").none() = nb::none())
      .def("extend_lock", [](nb::handle s, std::string name, std::string owner, nb::object ttl) {
        // The owner is a string here and in release_lock, so None is refused with a TypeError
        // before a command is sent.
        return C::extend_lock(obj(s), std::move(name), std::move(owner), std::move(ttl));
      }, nb::arg("lock_name"), nb::arg("owner_id"), nb::arg("ttl_seconds").none() = nb::none())
      .def("release_lock", [](nb::handle s, std::string name, std::string owner) {
        return C::release_lock(obj(s), std::move(name), std::move(owner));
      }, nb::arg("lock_name"), nb::arg("owner_id"))
      .def("force_release_lock", [](nb::handle s, std::string name) {
        // Takes no owner, unlike release_lock, so the caller has no way to state whose lock it
        // means to remove.
        return C::force_release_lock(obj(s), std::move(name));
      }, nb::arg("lock_name"))
      .def("is_locked", [](nb::handle s, std::string name) { return C::is_locked(obj(s), std::move(name)); },
           nb::arg("lock_name"))
      .def("is_lock_owner", [](nb::handle s, std::string name, nb::object owner) {
        // None is accepted as owner here, so the result of a failed acquire can be passed on
        // without a check first.
        return C::is_lock_owner(obj(s), std::move(name), std::move(owner));
      }, nb::arg("lock_name"), nb::arg("owner_id").none())
      .def("get_lock_info", [](nb::handle s, nb::object name) {
        return C::get_lock_info(obj(s), std::move(name));
      }, nb::arg("lock_name"))
      .def("list_locks", [](nb::handle s, std::string pattern) {
        return C::list_locks(obj(s), std::move(pattern));
      }, nb::arg("pattern") = std::string(r::kDefaultLockPattern));
}

void bind_index_lock(nb::module_& m) {
  using L = r::IndexLock;
  // The properties have no setters, so Python can watch the lock's state but not change it, and
  // each read takes the field's current value. The names with and without an underscore read the
  // same fields. Waiting is off unless asked for, and the wait argument reaches the constructor as
  // a Python object, not converted to bool here.
  nb::class_<L>(m, "IndexLock", "Async context manager for the repository indexing lock.",
                nb::type_slots(lock_slots))
      .def(nb::init<nb::object, nb::object, nb::object, nb::object>(), nb::arg("redis_cache"),
           nb::arg("repo_name"), nb::arg("wait") = false, nb::arg("wait_timeout").none() = nb::none())
      .def_prop_ro("lock_lost", [](const L& l) { return l.lock_lost; })
      .def_prop_ro("owner_id", [](const L& l) { return l.owner_id; })
      .def_prop_ro("fencing_token", [](const L& l) { return l.fencing_token; })
      .def_prop_ro("_redis", [](const L& l) { return l.redis; })
      .def_prop_ro("_repo_name", [](const L& l) { return l.repo_name; })
      .def_prop_ro("_lock_name", [](const L& l) { return l.lock_name; })
      .def_prop_ro("_wait", [](const L& l) { return l.wait; })
      .def_prop_ro("_wait_timeout", [](const L& l) { return l.wait_timeout; })
      .def_prop_ro("_owner_id", [](const L& l) { return l.owner_id; })
      .def_prop_ro("_fencing_token", [](const L& l) { return l.fencing_token; })
      .def_prop_ro("_heartbeat_task", [](const L& l) { return l.heartbeat_task; })
      .def_prop_ro("_lock_lost", [](const L& l) { return l.lock_lost; })
      .def_prop_ro("_last_verified_monotonic", [](const L& l) { return l.last_verified_monotonic; })
      .def_prop_ro("_enforcement", [](const L& l) { return l.enforcement; })
      .def_prop_ro("_verify_interval_seconds", [](const L& l) { return l.verify_interval_seconds; })
      .def("__aenter__", [](nb::handle s) { return L::enter(obj(s)); })
      .def("__aexit__", [](nb::handle s, nb::object exc_type, nb::object, nb::object) {
        // The async with statement passes three values, all None when the body ended normally,
        // hence the none() marks. Only the exception type is forwarded; the value and traceback
        // are dropped at this point.
        return L::exit(obj(s), std::move(exc_type));
      }, nb::arg("exc_type").none(), nb::arg("exc_val").none(), nb::arg("exc_tb").none())
      .def("_wait_for_lock", [](nb::handle s) { return L::wait_for_lock(obj(s)); })
      .def("_heartbeat_loop", [](nb::handle s) { return L::heartbeat_loop(obj(s)); })
      .def("raise_token_past", [](nb::handle s, nb::object floor) { return L::raise_token_past(obj(s), floor); },
           nb::arg("floor"))
      .def("assert_held", [](nb::handle s, bool force) { return L::assert_held(obj(s), force); },
           nb::arg("force") = false);
}

}  // namespace

// The module's own state and error types are set up before the classes are bound.
NB_MODULE(redis, m) {
  kestrune::py::configure_leak_report();
  r::init_module(m);
  r::register_error_types(m);
  bind_client(m);
  bind_cache(m);
  bind_index_lock(m);
  // The attribute exists from import on, so reading it before a cache has been stored gives None
  // instead of an AttributeError.
  m.attr("_redis_cache") = nb::none();
  m.def("get_redis", &r::get_redis);
  m.def("_resolve_redis_result", &r::resolve_redis_result, nb::arg("value").none());
}
