/*
 * Turns Redis commands into bytes queued on a connection that belongs to the running event loop. A
 * command resolves the server's address if that is still open, encodes its arguments, lets pick()
 * choose or open a connection, and awaits the future that the connection returns. The pool is one
 * list shared by all loops, so choosing and closing both compare a connection's loop with the
 * caller's. ScanIterator sits on top of command() and buffers one page of keys at a time.
 */
#include "kestrune/storage/redis/client.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>

#include "kestrune/core/aio/offload.hpp"
#include "kestrune/storage/redis/errors.hpp"
#include "kestrune/storage/redis/resp.hpp"
#include "kestrune/storage/redis/socket.hpp"

namespace kestrune::redis {

nb::object running_loop() {
  // The function is looked up once and its reference is deliberately never dropped, so no Python
  // object has to be released when statics are destroyed at exit.
  static PyObject* get_running_loop =
      nb::object(nb::module_::import_("asyncio").attr("get_running_loop")).release().ptr();
  return nb::handle(get_running_loop)();
}

std::string encode_arg(nb::handle value) {
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!data) throw nb::python_error();
    // The explicit size keeps null characters inside the text.
    return std::string(data, static_cast<size_t>(size));
  }
  if (PyBytes_Check(value.ptr())) {
    return std::string(PyBytes_AS_STRING(value.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(value.ptr())));
  }
  // Python's bool is a subclass of int, so without the second test True would be sent as the text
  // "True" instead of raising TypeError.
  if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
    return nb::cast<std::string>(nb::str(value));
  }
  if (PyFloat_Check(value.ptr())) return nb::cast<std::string>(nb::repr(value));
  std::string type = nb::cast<std::string>(nb::handle(value.type()).attr("__name__"));
  throw nb::type_error(("Invalid input of type: '" + type +
                        "'. Convert to a bytes, string, int or float first.").c_str());
}

Client::Client(std::string_view url) : url_(parse_url(url)) {
  // An address that needs no lookup is resolved at once. Otherwise the first command does it off
  // the loop, so that the constructor does not wait for name resolution.
  if (!needs_lookup(url_)) {
    addresses_ = resolve(url_);
    resolved_ = true;
  }
}

Client::~Client() {
  // Runs with the GIL (the Python object is being freed), possibly while the
  // interpreter shuts down: nothing may escape.
  try {
    close();
  } catch (...) {
    PyErr_Clear();
  }
}

std::string Client::repr() const { return "RedisClient<" + url_.display() + ">"; }

void Client::prune() {
  std::vector<std::shared_ptr<Connection>> keep;
  for (auto& c : connections_) {
    if (c->broken()) continue;
    if (nb::cast<bool>(c->loop().attr("is_closed")())) {
      c->close("Event loop closed.");
      continue;
    }
    keep.push_back(c);
  }
  // The list is replaced only after the whole pass, so the loop above never walks a vector that is
  // changing.
  connections_.swap(keep);
}

std::shared_ptr<Connection> Client::pick(nb::handle loop) {
  std::shared_ptr<Connection> best;
  int count = 0;
  for (const auto& c : connections_) {
    if (c->broken() || c->loop().ptr() != loop.ptr()) continue;
    ++count;
    if (!best || c->load() < best->load()) best = c;
  }
  // An idle connection is reused, a busy one only when this loop has reached its limit. With a
  // limit of 2, one connection of load 3 leads to a second being opened; with loads 3 and 1, the
  // one with load 1 is taken.
  if (best && (best->load() == 0 || count >= url_.max_connections)) return best;
  prune();
  auto fresh = std::make_shared<Connection>(url_, addresses_, nb::borrow(loop));
  connections_.push_back(fresh);
  fresh->start();
  // start() can fail before it returns, for example when no address accepts. The broken entry
  // stays listed, is skipped by the search above and goes with the next prune().
  if (fresh->broken()) throw ConnectionError(fresh->failure());
  return fresh;
}

aio::Task<nb::object> Client::command(std::vector<std::string> args) {
  if (!resolved_) {
    RedisUrl url = url_;
    auto lookup = [url] { return resolve(url); };
    std::vector<Address> found = co_await aio::offload(lookup);
    // Another command may have finished the lookup during the await, and its addresses are then
    // kept.
    if (!resolved_) {
      addresses_ = std::move(found);
      resolved_ = true;
    }
  }
  nb::object loop = running_loop();
  std::string wire;
  append_command(wire, args);
  // No await separates choosing from queueing, so no other coroutine of this loop can change the
  // load in between.
  nb::object future = pick(loop)->submit(wire);
  co_return co_await aio::awaitable(future);
}

void Client::close() {
  if (connections_.empty()) return;
  std::vector<std::shared_ptr<Connection>> all;
  // The pool is emptied first, so anything that issues a command while the old connections fail
  // finds no connection that is about to close.
  all.swap(connections_);
  nb::object current;
  {
    // The loop of the caller, when there is one.
    PyObject* loop = nullptr;
    // The underscored function returns None outside a loop instead of raising, which lets close()
    // run from the destructor or plain synchronous code.
    static PyObject* get_running_loop =
        nb::object(nb::module_::import_("asyncio").attr("_get_running_loop")).release().ptr();
    loop = PyObject_CallNoArgs(get_running_loop);
    if (!loop) throw nb::python_error();
    current = nb::steal(loop);
  }
  for (auto& c : all) {
    if (c->broken()) continue;
    const nb::object& loop = c->loop();
    bool same = current.ptr() == loop.ptr();
    if (!same && !nb::cast<bool>(loop.attr("is_closed")()) &&
        nb::cast<bool>(loop.attr("is_running")())) {
      // A loop running elsewhere owns this connection: close it there.
      std::shared_ptr<Connection> conn = c;
      // The callback holds a shared pointer, so the connection lives until its own loop has closed
      // it.
      loop.attr("call_soon_threadsafe")(
          nb::cpp_function([conn]() { conn->close("Connection closed by client."); }));
      continue;
    }
    c->close("Connection closed by client.");
  }
}

aio::Task<nb::object> ScanIterator::next(nb::object self) {
  ScanIterator& it = nb::cast<ScanIterator&>(self);
  // A page may be empty while the cursor is not "0", so requests go on until a key arrives or the
  // scan is done.
  while (it.keys_.empty()) {
    if (it.done_) {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      throw nb::python_error();
    }
    std::vector<std::string> args{"SCAN", it.cursor_};
    if (!it.match_.is_none()) {
      args.push_back("MATCH");
      args.push_back(encode_arg(it.match_));
    }
    if (!it.count_.is_none()) {
      args.push_back("COUNT");
      args.push_back(encode_arg(it.count_));
    }
    Client& client = nb::cast<Client&>(it.client_);
    nb::object reply = co_await client.command(std::move(args));
    nb::list page = nb::cast<nb::list>(reply);
    if (nb::len(page) != 2) throw ConnectionError("Protocol error: unexpected SCAN reply");
    it.cursor_ = nb::cast<std::string>(page[0]);
    for (nb::handle key : nb::cast<nb::list>(page[1])) it.keys_.push_back(nb::borrow(key));
    // Keys of the last page are still handed out; the end is raised by the first call that finds
    // the buffer empty.
    if (it.cursor_ == "0") it.done_ = true;
  }
  nb::object key = std::move(it.keys_.front());
  it.keys_.pop_front();
  co_return key;
}

}  // namespace kestrune::redis
