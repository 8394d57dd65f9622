/*
 * Carries one encode call from its texts to a list of Python float lists, and takes failed
 * requests through the retry rule. open() snapshots the texts and settings, prepare() converts the
 * settings into call_, and batch(k) refills that same call_ with one slice of the texts.
 * call_blocking or call_async sends it until an attempt succeeds or RetryWalk::next raises, and
 * add() appends the vectors. Texts are copied into std::string first because the requests run
 * without the GIL.
 */
#include "kestrune/embeddings/encode_run.hpp"

#include <nanobind/stl/string.h>

#include <chrono>
#include <string>
#include <thread>

#include "kestrune/core/aio/offload.hpp"
#include "kestrune/core/py/errors.hpp"
#include "kestrune/core/py/gil.hpp"
#include "kestrune/core/py/log.hpp"
#include "kestrune/embeddings/dense_service.hpp"
#include "kestrune/embeddings/errors.hpp"

namespace kestrune::embeddings {

namespace py = kestrune::py;

namespace {

constexpr Py_ssize_t kPreviewChars = 200;
constexpr double kDefaultTimeout = 600.0;

py::Logger& logger() {
  static py::Logger log("kestrune.embeddings");
  return log;
}

py::Logger& http_logger() {
  static py::Logger log("kestrune.embeddings.http");
  return log;
}

// Returns a copy, since the buffer belongs to the str object. A str that has no UTF-8 form, such
// as one with a lone surrogate, raises UnicodeEncodeError.
std::string utf8(nb::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr())) {
    py::raise(PyExc_TypeError, std::string(what) + " must be str, not " +
                                   Py_TYPE(value.ptr())->tp_name);
  }
  Py_ssize_t size;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) throw nb::python_error();
  return std::string(data, static_cast<size_t>(size));
}

// operator.index(value), as range() would take it.
long long as_index(nb::handle value) {
  nb::object i = nb::steal(PyNumber_Index(value.ptr()));
  if (!i.is_valid()) throw nb::python_error();
  long long v = PyLong_AsLongLong(i.ptr());
  // -1 is also a valid result, so only the pending Python error tells a failure (here, overflow)
  // from the number.
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

nb::list float_list(const double* first, size_t n) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (!list) throw nb::python_error();
  // Owned before it is filled: if a float cannot be allocated, the partly filled list is freed on
  // the way out. PyList_SET_ITEM takes over the reference to each float.
  nb::list out = nb::steal<nb::list>(list);
  for (size_t i = 0; i < n; ++i) {
    PyObject* f = PyFloat_FromDouble(first[i]);
    if (!f) throw nb::python_error();
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), f);
  }
  return out;
}

}  // namespace

std::unique_ptr<EncodeRun> EncodeRun::open(const EmbeddingService& service, nb::handle texts,
                                           nb::handle task, const char* span_name) {
  // The truth test can itself raise, which gives -1.
  int truthy = texts.is_none() ? 0 : PyObject_IsTrue(texts.ptr());
  if (truthy < 0) throw nb::python_error();
  if (!truthy) return nullptr;

  std::unique_ptr<EncodeRun> run(new EncodeRun());
  run->task_type_ = utf8(service.resolve_task_type(task), "task type");
  // A snapshot: the caller's list may change while the requests are out
  // (another thread, or another coroutine at an await).
  run->texts_ = nb::steal(PySequence_Tuple(texts.ptr()));
  // Any iterable is accepted, so a bare str "abc" becomes the three texts "a", "b" and "c".
  if (!run->texts_.is_valid()) throw nb::python_error();
  run->count_ = PyTuple_GET_SIZE(run->texts_.ptr());
  // A truthy object may still yield no items, for example a generator. Past this point count_ is
  // at least 1, which the first item and the batch arithmetic rely on.
  if (run->count_ == 0) return nullptr;
  nb::handle first = PyTuple_GET_ITEM(run->texts_.ptr(), 0);
  nb::object preview = nb::steal(PySequence_GetSlice(first.ptr(), 0, kPreviewChars));
  if (!preview.is_valid()) throw nb::python_error();

  run->model_ = service.model();
  run->batch_size_ = service.batch_size();
  run->dimension_ = service.dimension();
  run->timeout_ = service.timeout();
  run->max_retries_ = service.max_retries();
  run->client_ = service.client();

  nb::handle module = embeddings_module();
  nb::dict span_input;
  span_input["task"] = task;
  span_input["text_preview"] = preview;
  nb::dict attributes;
  attributes["embedding.model_name"] = run->model_;
  attributes["metadata.embedding.task"] = task;
  attributes["metadata.embedding.text_count"] = nb::int_(run->count_);
  attributes["input.value"] = module.attr("serialize_for_span")(span_input);
  // Opened last, so an error in any step above leaves no span to close.
  run->span_.emplace(module, span_name, "EMBEDDING", attributes, "kestrune.embeddings");
  return run;
}

void EncodeRun::prepare() {
  batch_ = as_index(batch_size_);
  if (batch_ < 1) {
    py::raise(PyExc_ValueError,
              "embedding_batch_size must be at least 1, got " + std::to_string(batch_));
  }
  // Rounds up without adding count_ and batch_, which could overflow for a huge batch size: 5
  // texts by 2 give (5 - 1) / 2 + 1 = 3 batches, and 4 texts give 2.
  batches_ = (count_ - 1) / batch_ + 1;
  call_.model = utf8(model_, "embedding_model");
  if (!dimension_.is_none()) call_.dimensions = as_index(dimension_);
  call_.task_type = task_type_;
  if (timeout_.is_none()) {
    call_.timeout = kDefaultTimeout;
  } else {
    call_.timeout = PyFloat_AsDouble(timeout_.ptr());
    if (call_.timeout == -1.0 && PyErr_Occurred()) throw nb::python_error();
  }
  // None and negative values both mean no retries.
  call_.max_retries = max_retries_.is_none() ? 0 : static_cast<int>(std::max(0LL, as_index(max_retries_)));
}

// For 5 texts by 2, k = 2 gives begin 4 and end min(5, 6) = 5, so the last batch holds one text.
// The returned reference is to call_, which the next batch() overwrites.
const EmbeddingCall& EncodeRun::batch(long long k) {
  Py_ssize_t begin = static_cast<Py_ssize_t>(k * batch_);
  Py_ssize_t end = std::min<Py_ssize_t>(count_, begin + static_cast<Py_ssize_t>(batch_));
  call_.input.clear();
  call_.input.reserve(static_cast<size_t>(end - begin));
  for (Py_ssize_t i = begin; i < end; ++i)
    call_.input.push_back(utf8(PyTuple_GET_ITEM(texts_.ptr(), i), "embedding input"));
  return call_;
}

// Vector i spans offsets[i] to offsets[i + 1] in the flat values: offsets 0, 3, 6 give two vectors
// of 3 numbers. Vectors are only appended, so batches must be added in the order of k; k itself
// serves just the log line.
void EncodeRun::add(const EmbeddingReply& reply, long long k) {
  for (size_t i = 0; i < reply.size(); ++i) {
    size_t begin = reply.offsets[i];
    result_.append(float_list(reply.values.data() + begin, reply.offsets[i + 1] - begin));
  }
  if (count_ > batch_) logger().debug("Embedded batch %d/%d", k + 1, batches_);
}

void EncodeRun::set_output() {
  nb::handle module = embeddings_module();
  nb::dict output;
  output["vectors_count"] = nb::int_(nb::len(result_));
  // The count is taken from the vectors received, while the dimension is the configured setting,
  // None when unset.
  output["vector_dimension"] = dimension_;
  nb::dict attributes;
  attributes["output.value"] = module.attr("serialize_for_span")(output);
  span_->set_attributes(attributes);
}

nb::list EncodeRun::close() {
  span_->close();
  // The vectors are moved out, so a run can be closed only once.
  return std::move(result_);
}

void EncodeRun::fail() {
  try {
    // Turns any C++ exception into a Python one first, so the handler below has a single type to
    // deal with.
    rethrow_as_python();
  } catch (nb::python_error& e) {
    if (py::is_ordinary_error(e)) {
      try {
        span_->record_error(e);
      } catch (nb::python_error& recording) {
        // When recording fails, that new error closes the span and replaces the original one.
        span_->close(recording);
        throw;
      }
    }
    span_->close(e);
    throw;
  }
}

double RetryWalk::next(const Attempt& a) {
  if (a.outcome == Attempt::Outcome::kTaskTypeRejected) return 0.0;  // resend, not a retry
  // A 2xx that is not kOk has an unreadable reply. It must be caught before raise_failure, which
  // would report the status as an API error.
  if (a.status >= 200 && a.status < 300) raise_bad_reply(a.reply);
  std::optional<double> delay;
  // With max_retries = 2, failures one and two get delays for retries 0 and 1; the third leaves
  // `delay` empty and raises with "after 2 retries".
  if (retries_ < call_.max_retries) delay = EmbeddingApiClient::retry_delay(a, retries_);
  if (!delay) raise_failure(a, retries_, call_.timeout, api_);
  ++retries_;
  if (a.status) {
    http_logger().debug("%s request got status %d; retry %d of %d in %.3f s", api_,
                        a.status, retries_, call_.max_retries, *delay);
  } else {
    http_logger().debug("%s request failed (%s); retry %d of %d in %.3f s", api_,
                        a.message, retries_, call_.max_retries, *delay);
  }
  return *delay;
}

EmbeddingReply call_blocking(EmbeddingApiClient& client, const EmbeddingCall& call) {
  RetryWalk walk(call);
  for (;;) {
    Attempt a;
    {
      // The inner scope ends before walk.next, which needs the GIL back to log or raise.
      py::ReleaseGil nogil;
      a = client.attempt(call);
    }
    if (a.outcome == Attempt::Outcome::kOk) return std::move(a.reply);
    double pause = walk.next(a);
    if (pause > 0) {
      py::ReleaseGil nogil;
      std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    }
  }
}

aio::Task<EmbeddingReply> call_async(std::shared_ptr<EmbeddingApiClient> client,
                                     EmbeddingCall call) {
  // The walk keeps a reference to `call`, which is valid across the awaits because a by-value
  // parameter lives in the coroutine frame.
  RetryWalk walk(call);
  for (;;) {
    auto work = [client, call] { return client->attempt(call); };
    Attempt a = co_await aio::offload(work);
    if (a.outcome == Attempt::Outcome::kOk) co_return std::move(a.reply);
    double pause = walk.next(a);
    if (pause > 0) co_await aio::sleep(pause);
  }
}

}  // namespace kestrune::embeddings
