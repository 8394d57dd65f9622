/*
 * Drives one socket through connecting, ready and broken by means of callbacks registered with an
 * event loop. start() queues the handshake and tries the addresses in turn; submit() appends bytes
 * to the write buffer and a future to the pending queue, and flush() sends what the socket takes.
 * Incoming bytes go through the parser, and deliver() matches each reply with the oldest pending
 * entry, so bytes and entries must be queued in the same order. A watchdog measures the time since
 * the last progress. Failures of the connection itself end in fail(), which settles whatever is
 * still waiting.
 */
#include "kestrune/storage/redis/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kestrune/storage/redis/errors.hpp"
#include "kestrune/storage/redis/pyerrors.hpp"

namespace kestrune::redis {
namespace {

nb::object decode(const std::string& s) {
  // Bytes that are not valid UTF-8 raise here; deliver() turns that into the failure of the one
  // command concerned.
  PyObject* text = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
  if (!text) throw nb::python_error();
  return nb::steal(text);
}

// Method names, interned once: these calls run for every command.
struct Names {
  PyObject* done = PyUnicode_InternFromString("done");
  PyObject* set_result = PyUnicode_InternFromString("set_result");
  PyObject* set_exception = PyUnicode_InternFromString("set_exception");
  PyObject* create_future = PyUnicode_InternFromString("create_future");
};

const Names& names() {
  static const Names* n = new Names();  // kept for the process
  return *n;
}

nb::object call0(nb::handle target, PyObject* name) {
  PyObject* r = PyObject_CallMethodNoArgs(target.ptr(), name);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

void call1(nb::handle target, PyObject* name, nb::handle arg) {
  PyObject* r = PyObject_CallMethodOneArg(target.ptr(), name, arg.ptr());
  if (!r) throw nb::python_error();
  Py_DECREF(r);
}

bool future_done(nb::handle future) { return call0(future, names().done).ptr() == Py_True; }

std::string errno_text(int err) {
  return "Error " + std::to_string(err) + " " + std::strerror(err);
}

}  // namespace

nb::object reply_to_python(const Reply& reply) {
  switch (reply.type) {
    case Reply::Type::kStatus:
    case Reply::Type::kBulk:
      return decode(reply.str);
    case Reply::Type::kInteger:
      return nb::steal(PyLong_FromLongLong(reply.integer));
    case Reply::Type::kNil:
      return nb::none();
    case Reply::Type::kError:
      // The exception is returned, not raised, so an error inside an array leaves the other
      // elements readable. deliver() handles a top-level error before it gets here.
      return make_error(error_types().response_error, reply.str);
    case Reply::Type::kArray: {
      nb::list out;
      for (const auto& element : reply.elements) out.append(reply_to_python(element));
      return out;
    }
  }
  return nb::none();
}

Connection::Connection(const RedisUrl& url, std::vector<Address> addresses, nb::object loop)
    : url_(url), addresses_(std::move(addresses)), loop_(std::move(loop)) {}

Connection::~Connection() {
  // Covers a connection dropped without close(). After close_socket() the descriptor is -1, so it
  // is not closed twice.
  if (fd_ >= 0) ::close(fd_);
}

void Connection::start() {
  // weak_from_this() needs an owning shared_ptr, which is why this is not done in the constructor.
  // The callbacks are held by this object and by the loop; a strong reference in them would keep
  // the connection alive through itself.
  std::weak_ptr<Connection> weak = weak_from_this();
  read_cb_ = nb::cpp_function([weak]() {
    if (auto c = weak.lock()) c->on_readable();
  });
  write_cb_ = nb::cpp_function([weak]() {
    if (auto c = weak.lock()) c->on_writable();
  });
  flush_cb_ = nb::cpp_function([weak]() {
    if (auto c = weak.lock()) c->flush();
  });
  watchdog_cb_ = nb::cpp_function([weak](uint64_t generation) {
    if (auto c = weak.lock()) c->on_watchdog(generation);
  });
  int count = 0;
  wbuf_ = handshake_commands(url_, count);
  // Each handshake command gets an entry without a future, so that its reply is not taken for a
  // command's. With two of them, the third reply belongs to the first submitted command.
  for (int i = 0; i < count; ++i) pending_.push_back(Pending{});
  progress_ = Clock::now();
  // Armed before the first attempt, because a connect that succeeds at once arms the socket
  // timeout, and the later arming must win.
  arm_watchdog(url_.connect_timeout);
  try_next_address();
}

void Connection::try_next_address() {
  while (next_address_ < addresses_.size()) {
    bool in_progress = false;
    int err = 0;
    // The index moves on before the outcome is known, so each address is tried once. A failed
    // attempt does not restart the clock, so the addresses share one connect timeout.
    int fd = start_connect(addresses_[next_address_++], in_progress, err);
    if (fd < 0) {
      last_errno_ = err;
      continue;
    }
    fd_ = fd;
    if (in_progress) {
      set_writing(true);
    } else {
      on_connected();
    }
    return;
  }
  // With an empty address list no error number was recorded, and connection refused is reported
  // instead.
  int err = last_errno_ ? last_errno_ : ECONNREFUSED;
  fail(error_types().connection_error, "Error " + std::to_string(err) + " connecting to " +
                                           url_.address() + ". " + std::strerror(err) + ".");
}

void Connection::on_connected() {
  // This must come before the flush below, which sends nothing unless the state is ready. That
  // flush carries the handshake and any commands queued while connecting.
  state_ = State::kReady;
  // From here on replies are due within the socket timeout.
  progress_ = Clock::now();
  if (url_.socket_timeout > 0) arm_watchdog(url_.socket_timeout);
  set_reading(true);
  if (wpos_ < wbuf_.size()) flush();
}

nb::object Connection::submit(std::string_view wire) {
  if (state_ == State::kBroken) throw ConnectionError("Connection to " + url_.address() + " is closed.");
  nb::object future = call0(loop_, names().create_future);
  // Taken before the append, as it tells whether earlier bytes are still waiting to be sent.
  bool was_empty = wpos_ == wbuf_.size();
  if (pending_.empty()) {
    // The wait for a reply starts now; make sure the watchdog looks by then.
    progress_ = Clock::now();
    if (url_.socket_timeout > 0 && state_ == State::kReady &&
        (!watchdog_armed_ ||
         watchdog_due_ > progress_ + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(url_.socket_timeout)))) {
      arm_watchdog(url_.socket_timeout);
    }
  }
  // The entry is queued before any byte leaves, so if the flush below breaks the connection, this
  // future fails with the rest and the caller gets it already settled.
  pending_.push_back(Pending{future});
  wbuf_.append(wire);
  // In the other cases someone else will send the bytes: on_connected() while connecting,
  // on_writable() while the socket is full, or the flush already scheduled.
  if (state_ == State::kReady && !writing_ && !flush_scheduled_) {
    // The first command of a loop iteration leaves at once; the ones that
    // follow in the same iteration gather behind it and leave together.
    if (was_empty) flush();
    // Scheduling even after a direct flush sets the flag that makes later commands only append. Of
    // three commands in one iteration, the first is sent alone and the other two together.
    schedule_flush();
  }
  return future;
}

void Connection::schedule_flush() {
  if (flush_scheduled_ || state_ == State::kBroken) return;
  flush_scheduled_ = true;
  loop_.attr("call_soon")(flush_cb_);
}

void Connection::flush() {
  flush_scheduled_ = false;
  if (state_ != State::kReady) return;
  while (wpos_ < wbuf_.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer return EPIPE instead of raising SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(fd_, wbuf_.data() + wpos_, wbuf_.size() - wpos_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      wpos_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // wpos_ remembers how far the buffer was sent. If 60 of 100 bytes went out, the next call,
      // made when the socket is writable, starts at byte 60. The buffer is cleared only once all
      // of it is gone.
      set_writing(true);
      return;
    }
    int err = n < 0 ? errno : EPIPE;
    fail(error_types().connection_error,
         errno_text(err) + " while writing to " + url_.address() + ".");
    return;
  }
  wbuf_.clear();
  wpos_ = 0;
  if (writing_) set_writing(false);
}

void Connection::on_writable() {
  if (state_ == State::kConnecting) {
    // While connecting, writability only means that the attempt has ended, well or badly. This
    // registration is dropped first; the next address or a full socket asks for a new one.
    set_writing(false);
    int err = connect_outcome(fd_);
    if (err != 0) {
      close_socket();
      last_errno_ = err;
      try_next_address();
      return;
    }
    on_connected();
    return;
  }
  flush();
}

void Connection::on_readable() {
  if (state_ != State::kReady) return;
  // Settling futures runs Python code that may drop other references to this connection, so one is
  // held until the function returns.
  auto keep = shared_from_this();
  char buf[65536];
  bool eof = false;
  int err = 0;
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      parser_.feed(buf, static_cast<size_t>(n));
      // A read that does not fill the buffer has most likely drained the socket, which saves a
      // further call. Later data or the end of the stream triggers the reader again.
      if (static_cast<size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) err = errno;
    break;
  }
  // Replies that arrived before a close still count.
  try {
    Reply reply;
    while (state_ != State::kBroken && parser_.next(reply)) deliver(reply);
  } catch (const ConnectionError& e) {
    fail(error_types().connection_error, e.what());
    return;
  }
  // A refused handshake breaks the connection inside deliver(), and its message must stand rather
  // than one about the closed stream.
  if (state_ == State::kBroken) return;
  if (eof) {
    fail(error_types().connection_error, "Connection closed by server " + url_.address() + ".");
  } else if (err) {
    fail(error_types().connection_error,
         errno_text(err) + " while reading from " + url_.address() + ".");
  }
}

void Connection::deliver(Reply& reply) {
  if (pending_.empty()) throw ConnectionError("Protocol error: a reply that no command asked for");
  // The entry leaves the queue before it is handled, so a failure from here on does not settle it
  // a second time.
  Pending p = std::move(pending_.front());
  pending_.pop_front();
  progress_ = Clock::now();
  if (!p.future.is_valid()) {
    // An error reply to a handshake command breaks the whole connection, whereas an error reply to
    // an ordinary command fails only that command's future.
    if (reply.is_error()) {
      fail(error_types().connection_error,
           "Redis handshake with " + url_.address() + " failed: " + reply.str);
    }
    return;
  }
  if (future_done(p.future)) return;  // its caller was cancelled
  if (reply.is_error()) {
    call1(p.future, names().set_exception, make_error(error_types().response_error, reply.str));
    return;
  }
  nb::object value;
  try {
    value = reply_to_python(reply);
  } catch (nb::python_error& e) {
    call1(p.future, names().set_exception, e.value());
    return;
  }
  call1(p.future, names().set_result, value);
}

void Connection::arm_watchdog(double delay) {
  watchdog_armed_ = true;
  watchdog_due_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(delay));
  // Earlier timers are not cancelled. Each arming raises the generation, so after a second one the
  // callback carrying 1 returns at once and only the one carrying 2 acts.
  loop_.attr("call_later")(delay, watchdog_cb_, ++watchdog_generation_);
}

void Connection::on_watchdog(uint64_t generation) {
  if (generation != watchdog_generation_) return;  // superseded by a sooner one
  watchdog_armed_ = false;
  if (state_ == State::kBroken) return;
  double elapsed = std::chrono::duration<double>(Clock::now() - progress_).count();
  if (state_ == State::kConnecting) {
    if (elapsed >= url_.connect_timeout) {
      fail(error_types().timeout_error, "Timeout connecting to server " + url_.address() + ".");
    } else {
      arm_watchdog(url_.connect_timeout - elapsed);
    }
    return;
  }
  // With nothing pending the watchdog lapses, and submit() arms it again when a command starts to
  // wait.
  if (pending_.empty() || url_.socket_timeout <= 0) return;
  if (elapsed >= url_.socket_timeout) {
    fail(error_types().timeout_error, "Timeout reading from " + url_.address() + ".");
  } else {
    // Progress since the arming only postpones the deadline. With a timeout of 5 seconds and the
    // last reply 2 seconds ago, the watchdog looks again in 3.
    arm_watchdog(url_.socket_timeout - elapsed);
  }
}

void Connection::set_reading(bool on) {
  // Repeated requests do nothing, and the flag changes only after the loop has accepted the call,
  // so it mirrors the real registration.
  if (on == reading_ || fd_ < 0) return;
  if (on) {
    loop_.attr("add_reader")(fd_, read_cb_);
  } else {
    loop_.attr("remove_reader")(fd_);
  }
  reading_ = on;
}

void Connection::set_writing(bool on) {
  if (on == writing_ || fd_ < 0) return;
  if (on) {
    loop_.attr("add_writer")(fd_, write_cb_);
  } else {
    loop_.attr("remove_writer")(fd_);
  }
  writing_ = on;
}

void Connection::close_socket() {
  if (fd_ < 0) return;
  // A closed loop has dropped its selector, and with it our registrations.
  bool loop_open = !nb::cast<bool>(loop_.attr("is_closed")());
  // Unregistering comes before the close, because the system may give the same descriptor number
  // to the next socket while the loop still ties it to these callbacks.
  if (loop_open) {
    try {
      if (reading_) loop_.attr("remove_reader")(fd_);
      if (writing_) loop_.attr("remove_writer")(fd_);
    } catch (nb::python_error&) {
      // Nothing to undo: the socket is closed just below either way.
    }
  }
  reading_ = writing_ = false;
  ::close(fd_);
  fd_ = -1;
}

void Connection::fail(nb::handle type, const std::string& message) {
  if (state_ == State::kBroken) return;
  // Set first, so that a nested call to fail() returns at once and submit() refuses new commands
  // while the old ones are being failed.
  state_ = State::kBroken;
  failure_ = message;
  close_socket();
  wbuf_.clear();
  wpos_ = 0;
  parser_.clear();
  std::deque<Pending> failed;
  // The futures are moved to a local queue, so the member is already empty when Python code runs
  // below.
  failed.swap(pending_);
  for (auto& p : failed) {
    // Handshake entries have nobody to tell, and setting an exception on a finished or cancelled
    // future would itself raise.
    if (!p.future.is_valid() || future_done(p.future)) continue;
    call1(p.future, names().set_exception, make_error(type, message));
  }
}

void Connection::close(const std::string& reason) {
  fail(error_types().connection_error, reason);
}

}  // namespace kestrune::redis
