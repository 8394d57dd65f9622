#include "http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "loopback_names.hpp"
#include "stack_thread.hpp"

namespace local_http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

bool is_bodiless(const HttpResponse& resp) { return resp.status == 204 || resp.status == 304 || resp.status < 200; }

// The status line and headers, up to and including the empty line.
std::string response_head(const HttpResponse& resp, bool keep_alive, std::string_view server_name) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(resp.status);
  out += ' ';
  out += reason_phrase(resp.status);
  out += "\r\n";
  if (!is_bodiless(resp)) {
    out += "Content-Type: ";
    out += resp.content_type;
    out += "\r\nContent-Length: ";
    out += std::to_string(resp.body.size());
    out += "\r\n";
  }
  for (const auto& [k, v] : resp.headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += keep_alive ? "Connection: Keep-Alive\r\n" : "Connection: Close\r\n";
  out += "Server: ";
  out += server_name;
  out += "\r\n\r\n";
  return out;
}

}  // namespace

std::string serialize_response(const HttpResponse& resp, bool head, bool keep_alive,
                               std::string_view server_name) {
  std::string out = response_head(resp, keep_alive, server_name);
  if (!head && !is_bodiless(resp)) out += resp.body;
  return out;
}

namespace {

class Session;

// An event loop with its thread. `connections` and `busy` let the acceptor
// put new connections where nothing holds the thread.
struct Loop {
  net::io_context ioc{1};
  std::atomic<int> connections{0};
  std::atomic<bool> busy{false};  // answering a request that may take long
};

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool is_served_method(http::verb v) {
  switch (v) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::post:
    case http::verb::put:
    case http::verb::patch:
    case http::verb::delete_:
    case http::verb::options:
      return true;
    default:
      return false;
  }
}

// Beast's parser, refusing a header or trailer field that Beast 1.74's
// fields cannot hold (name or value of 64 KiB or more) as over the header
// limit; Beast itself would throw std::length_error out of the read.
class RequestParser : public http::request_parser<http::string_body> {
 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    constexpr size_t kMost = std::numeric_limits<std::uint16_t>::max() - 2;
    if (name_string.size() > kMost || value.size() > kMost) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

// The Transfer-Encoding of a request is absent or exactly "chunked": any
// other coding could not be undone, and a body whose end cannot be found
// would be read as the next request.
bool transfer_coding_supported(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name != "transfer-encoding") continue;
    std::string_view v(value);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!beast::iequals(beast::string_view(v.data(), v.size()), "chunked")) return false;
  }
  return true;
}

// Requests with bodies up to this size are read before anything is decided.
constexpr uint64_t kScreenAbove = 64 * 1024;
constexpr size_t kBodyStep = 1 << 20;
// The read buffer holds at most a header (or a chunked body's trailer
// fields, which Beast keeps whole until their end) and one read more.
constexpr size_t kReadAhead = 64 * 1024;

// What every connection shares: the callbacks, the limits and the count of
// open connections that paces the acceptor.
struct Shared {
  HttpServer::Handler handler;
  HttpServer::Screen screen;
  HttpServer::RunsLong runs_long;
  HttpIdentity identity;
  HttpLimits limits;
  bool loopback_only = false;  // bound to a loopback address: see loopback_names.hpp
  net::io_context* pool = nullptr;  // runs requests that may take long
  std::atomic<bool> stopping{false};
  std::function<void()> on_session_closed;  // set by the server

  std::mutex mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
};

// One connection. Its I/O completions run on its strand, on the thread of
// its loop; while a long request runs on the pool, no I/O of it is pending.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Shared& shared, Loop& loop)
      : socket_(std::move(socket)), loop_(loop), shared_(shared) {
    loop_.connections.fetch_add(1);
    buffer_.max_size(shared_.limits.max_header_bytes + kReadAhead);
  }

  ~Session() {
    loop_.connections.fetch_sub(1);
    {
      std::lock_guard lk(shared_.mu);
      shared_.sessions.erase(this);
    }
    shared_.on_session_closed();
  }

  void start() {
    {
      std::lock_guard lk(shared_.mu);
      shared_.sessions.emplace(this, weak_from_this());
    }
    // A new connection owes its first request within read_timeout; the
    // idle timeout only applies between requests.
    request_deadline_ = expires_after(shared_.limits.read_timeout);
    error_code ignored;
    socket_.non_blocking(true, ignored);  // replies written from the pool never block it
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->wait_for_request(); });
  }

  // Closes the connection unless a request is being answered; that one
  // finishes and then closes, since the server is stopping.
  void stop() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      if (!self->answering_) self->socket_.close(ignored);
    });
  }

  // Closes the connection when its current step ran past its deadline
  // (the sweeper calls this for sessions it saw overdue).
  void expire(int64_t now) {
    net::dispatch(socket_.get_executor(), [self = shared_from_this(), now] {
      error_code ignored;
      if (self->deadline_.load(std::memory_order_relaxed) < now) self->socket_.close(ignored);
    });
  }

  bool overdue(int64_t now) const { return deadline_.load(std::memory_order_relaxed) < now; }

 private:
  // A kept-alive connection may wait `idle_timeout` for its next request.
  void wait_for_request() {
    if (shared_.stopping.load()) return close();
    if (buffer_.size() > 0) return read_header();
    if (served_) expires_after(shared_.limits.idle_timeout);
    socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->read_header();
    });
  }

  void read_header() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(shared_.limits.max_header_bytes, UINT32_MAX)));
    // Checked after the screen, which may refuse first. (Not boost::none:
    // Beast 1.74 then refuses every Content-Length.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (served_) request_deadline_ = expires_after(shared_.limits.read_timeout);
    http::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->on_header(ec);
    });
  }

  void on_header(error_code ec) {
    if (ec) return refuse(ec);
    const auto& head = parser_->get();
    request_ = HttpRequest{};
    // Only the methods the servers answer get further: nothing a client
    // makes up (a method text of any length) reaches handlers or counters.
    if (!is_served_method(head.method())) {
      keep_alive_ = false;
      parser_.reset();
      return respond(shared_.identity.error(405, "method not supported"));
    }
    request_.method = std::string(head.method_string());
    std::string_view target(head.target().data(), head.target().size());
    size_t q = target.find('?');
    request_.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) request_.query = std::string(target.substr(q + 1));
    request_.headers.reserve(std::distance(head.begin(), head.end()));
    for (const auto& field : head) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request_.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    keep_alive_ = head.keep_alive();
    if (shared_.loopback_only && !from_loopback_page()) {
      keep_alive_ = false;
      parser_.reset();
      return respond(shared_.identity.error(403, "this server answers only requests addressed to localhost, and none from other sites' pages"));
    }
    if (!transfer_coding_supported(request_)) {
      keep_alive_ = false;
      parser_.reset();
      return respond(shared_.identity.error(501, "unsupported Transfer-Encoding"));
    }
    // Only a body worth refusing unread goes through the screen first.
    auto announced = parser_->content_length();
    bool big_body = !parser_->is_done() && (!announced || *announced > kScreenAbove);
    if (big_body) {
      if (auto early = shared_.screen(request_)) {
        keep_alive_ = false;  // its body stays unread
        parser_.reset();
        return respond(std::move(*early));
      }
    }
    if (parser_->is_done()) return answer();
    if (announced && *announced > shared_.limits.max_body_bytes)
      return refuse(http::error::body_limit);
    parser_->body_limit(shared_.limits.max_body_bytes);
    const std::string* expect = request_.header("expect");
    if (expect && beast::iequals(*expect, "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      expires_after(shared_.limits.write_timeout);
      net::async_write(socket_, net::buffer(kContinue), [self = shared_from_this(), announced](error_code ec, size_t) {
        if (ec) return self->close();
        self->start_body(announced);
      });
      return;
    }
    start_body(announced);
  }

  // A body of announced length (at most max_body_bytes, checked above) is
  // read straight into the request's string: reserved once, so it never
  // moves, and no copy through the parser. Its size grows ahead of the
  // reads by at most kBodyStep, so an announced length that never arrives
  // commits no memory. Chunked bodies go through the parser.
  void start_body(const boost::optional<std::uint64_t>& announced) {
    if (!announced || parser_->chunked()) return read_body();
    parser_.reset();
    body_length_ = static_cast<size_t>(*announced);
    request_.body.reserve(body_length_);
    size_t have = std::min(body_length_, buffer_.size());
    request_.body.resize(have);
    net::buffer_copy(net::buffer(request_.body.data(), have), buffer_.data());
    buffer_.consume(have);
    read_sized_body(have);
  }

  // Whether every Host names the loopback and every Origin is a loopback
  // page. A request without Host (HTTP/1.0, raw sockets) comes from no
  // browser; a browser's request always has one.
  bool from_loopback_page() const {
    for (const auto& [name, value] : request_.headers) {
      if (name == "host" && !is_loopback_host(value)) return false;
      if (name == "origin" && !is_loopback_origin(value)) return false;
    }
    return true;
  }

  // Like read_body: due by the request's deadline.
  void read_sized_body(size_t done) {
    if (done == body_length_) return answer();
    request_.body.resize(std::min(body_length_, done + kBodyStep));
    deadline_.store(request_deadline_, std::memory_order_relaxed);
    socket_.async_read_some(net::buffer(request_.body.data() + done, request_.body.size() - done),
                            [self = shared_from_this(), done](error_code ec, size_t n) {
                              if (ec) return self->refuse(ec);
                              self->read_sized_body(done + n);
                            });
  }

  // The body may arrive in any pieces, but the whole request (header and
  // body) is due `read_timeout` after it began: a body dripped a byte at a
  // time holds the connection no longer than one sent at once.
  void read_body() {
    deadline_.store(request_deadline_, std::memory_order_relaxed);
    http::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->refuse(ec);
      if (self->parser_->is_done()) return self->answer();
      self->read_body();
    });
  }

  // Short requests are answered right here on the connection's loop, and so
  // are long ones when the connection has the loop to itself; otherwise
  // they go to the pool, so that they never hold up other connections.
  void answer() {
    if (parser_) {
      request_.body = parser_->release().body();
      parser_.reset();
    }
    answering_ = true;
    deadline_.store(std::numeric_limits<int64_t>::max(), std::memory_order_relaxed);
    bool long_one = request_.body.size() > kScreenAbove || shared_.runs_long(request_);
    if (!long_one) return respond(handle());
    if (loop_.connections.load() == 1) {
      loop_.busy.store(true);
      HttpResponse resp = handle();
      loop_.busy.store(false);
      return respond(std::move(resp));
    }
    net::post(*shared_.pool, [self = shared_from_this(), work = net::make_work_guard(socket_.get_executor())] {
      // The reply goes out from here when the socket takes it whole (no I/O
      // of this connection is pending, and nothing closes it meanwhile);
      // the loop then only continues with the next request.
      self->prepare_reply(self->handle());
      error_code ec;
      size_t sent = self->socket_.write_some(self->unsent(0), ec);
      if (ec == net::error::would_block) ec = {};
      net::post(work.get_executor(), [self, ec, sent] {
        if (ec || sent == self->out_.size() + self->out_body_.size()) return self->written(ec);
        self->write_rest(sent);
      });
    });
  }

  // Never throws: whatever the handler throws (std::bad_alloc included)
  // becomes an error reply.
  HttpResponse handle() {
    HttpResponse resp;
    try {
      resp = shared_.handler(request_);
    } catch (...) {
      resp = internal_error();
    }
    request_.body = std::string();
    release_unused_stack();
    return resp;
  }

  HttpResponse internal_error() noexcept {
    try {
      return shared_.identity.error(500, "internal error");
    } catch (...) {
      HttpResponse bare;  // no memory left for the protocol's envelope
      bare.status = 500;
      return bare;
    }
  }

  void respond(HttpResponse resp) {
    prepare_reply(std::move(resp));
    write_rest(0);
  }

  // The body goes out as it is, after the head: a large reply is never
  // copied once more for sending.
  void prepare_reply(HttpResponse resp) {
    answering_ = true;
    if (shared_.stopping.load()) keep_alive_ = false;
    try {
      out_ = response_head(resp, keep_alive_, shared_.identity.server_name);
    } catch (const std::bad_alloc&) {
      keep_alive_ = false;
      out_ = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: Close\r\n\r\n";
      return;
    }
    if (request_.method != "HEAD" && !is_bodiless(resp)) out_body_ = std::move(resp.body);
  }

  // What is left to send after the first `sent` bytes of head and body.
  std::array<net::const_buffer, 2> unsent(size_t sent) const {
    size_t in_head = std::min(sent, out_.size());
    size_t in_body = sent - in_head;
    return {net::buffer(out_.data() + in_head, out_.size() - in_head),
            net::buffer(out_body_.data() + in_body, out_body_.size() - in_body)};
  }

  void write_rest(size_t sent) {
    expires_after(shared_.limits.write_timeout);
    net::async_write(socket_, unsent(sent), [self = shared_from_this()](error_code ec, size_t) { self->written(ec); });
  }

  void written(error_code ec) {
    answering_ = false;
    served_ = true;
    answered_ = !keep_alive_;
    out_ = std::string();
    out_body_ = std::string();
    if (ec || !keep_alive_) return close();
    wait_for_request();
  }

  // A request that cannot be read: answer when there is something to say,
  // then close (the rest of the stream can no longer be framed).
  void refuse(error_code ec) {
    keep_alive_ = false;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return respond(shared_.identity.error(431, "request header too large"));
    if (ec == http::error::body_limit) return respond(shared_.identity.error(413, "request body too large"));
    if (ec == http::error::bad_content_length)
      return respond(shared_.identity.error(400, "conflicting or invalid Content-Length"));
    if (ec == http::error::bad_transfer_encoding)
      return respond(shared_.identity.error(400, "invalid Transfer-Encoding"));
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return respond(shared_.identity.error(400, "malformed request"));
    close();
  }

  // After a reply that leaves part of a request unread, the rest is read
  // and dropped for a moment before closing: closing with unread data makes
  // the kernel reset the connection, and the client could lose the reply.
  void close() {
    error_code ignored;
    if (!socket_.is_open()) return;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (answered_ && !shared_.stopping.load()) {
      answered_ = false;
      expires_after(std::chrono::seconds(2));
      return drain();
    }
    socket_.close(ignored);
  }

  void drain() {
    socket_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) {
        error_code ignored;
        self->socket_.close(ignored);
        return;
      }
      self->drain();
    });
  }

  // The current step (waiting, reading, writing) must end by this time
  // (steady clock, milliseconds); none while the handler runs.
  int64_t expires_after(std::chrono::milliseconds d) {
    int64_t at = now_ms() + d.count();
    deadline_.store(at, std::memory_order_relaxed);
    return at;
  }

  tcp::socket socket_;
  Loop& loop_;
  std::atomic<int64_t> deadline_{std::numeric_limits<int64_t>::max()};
  int64_t request_deadline_ = 0;  // when the request being read is due whole
  Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  HttpRequest request_;
  size_t body_length_ = 0;  // announced length of the body being read
  std::string out_;       // head of the reply being sent
  std::string out_body_;  // and its body
  bool keep_alive_ = true;
  bool answering_ = false;
  bool answered_ = false;  // a closing reply went out: drain before closing
  bool served_ = false;    // a reply went out: the connection is kept alive
  std::array<char, 16384> scratch_{};
};

}  // namespace

struct HttpServer::Impl {
  net::io_context ioc{1};  // accepting, deadlines, stopping
  std::vector<std::unique_ptr<Loop>> loops;  // one thread each; connections spread over them
  net::io_context pool;  // requests that may take long
  net::strand<net::io_context::executor_type> accept_strand{net::make_strand(ioc)};
  int threads = 1;
  Shared shared;
  std::optional<tcp::acceptor> acceptor;
  net::steady_timer backoff{accept_strand};
  net::steady_timer sweep_timer{accept_strand};
  std::chrono::milliseconds delay{0};
  std::mutex accept_mu;
  size_t open_connections = 0;  // guarded by accept_mu
  bool accept_paused = false;   // guarded by accept_mu: at max_connections
  int stop_fd = -1;
  std::optional<net::posix::stream_descriptor> stop_watch;
  uint64_t stop_word = 0;

  void accept() {
    Loop& loop = quietest_loop();
    acceptor->async_accept(net::make_strand(loop.ioc), [this, &loop](error_code ec, tcp::socket socket) {
      on_accept(ec, std::move(socket), loop);
    });
  }

  // The loop with the fewest connections among those not busy with a long
  // request (among all, when every one is).
  Loop& quietest_loop() {
    Loop* best = nullptr;
    for (auto& l : loops) {
      auto rank = [](const Loop& x) { return std::pair(x.busy.load(), x.connections.load()); };
      if (!best || rank(*l) < rank(*best)) best = l.get();
    }
    return *best;
  }

  void on_accept(error_code ec, tcp::socket socket, Loop& loop) {
    if (shared.stopping.load() || ec == net::error::operation_aborted) return;
    if (ec) {
      int e = ec.value();
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: retry later, not at once.
        delay = std::min<std::chrono::milliseconds>(std::chrono::seconds(1),
                                                    std::max<std::chrono::milliseconds>(delay * 2, std::chrono::milliseconds(10)));
        backoff.expires_after(delay);
        backoff.async_wait([this](error_code wait_ec) {
          if (!wait_ec && !shared.stopping.load()) accept();
        });
        return;
      }
      return accept();  // the peer gave up before we took it (ECONNABORTED...)
    }
    delay = std::chrono::milliseconds(0);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    bool more;
    {
      std::lock_guard lk(accept_mu);
      ++open_connections;
      more = open_connections < shared.limits.max_connections;
      accept_paused = !more;
    }
    std::make_shared<Session>(std::move(socket), shared, loop)->start();
    if (more) accept();
  }

  void session_closed() {
    bool resume = false;
    {
      std::lock_guard lk(accept_mu);
      --open_connections;
      if (accept_paused && !shared.stopping.load()) {
        accept_paused = false;
        resume = true;
      }
    }
    if (resume) net::post(accept_strand, [this] { accept(); });
  }

  // Deadlines are checked by one sweep a few times per timeout rather than
  // by a timer per connection and step.
  void sweep() {
    using std::chrono::milliseconds;
    const HttpLimits& l = shared.limits;
    milliseconds every = std::min({l.idle_timeout, l.read_timeout, l.write_timeout}) / 4;
    sweep_timer.expires_after(std::clamp(every, milliseconds(50), milliseconds(1000)));
    sweep_timer.async_wait([this](error_code ec) {
      if (ec || shared.stopping.load()) return;
      int64_t now = now_ms();
      std::vector<std::shared_ptr<Session>> due;
      {
        std::lock_guard lk(shared.mu);
        for (auto& [raw, weak] : shared.sessions)
          if (raw->overdue(now))
            if (auto s = weak.lock()) due.push_back(std::move(s));
      }
      for (auto& s : due) s->expire(now);
      sweep();
    });
  }

  void watch_stop() {
    stop_watch->async_read_some(net::buffer(&stop_word, sizeof stop_word),
                                [this](error_code ec, size_t) {
                                  if (ec == net::error::operation_aborted) return;
                                  net::post(accept_strand, [this] { begin_stop(); });
                                });
  }

  void begin_stop() {
    shared.stopping.store(true);
    error_code ignored;
    acceptor->close(ignored);
    backoff.cancel();
    sweep_timer.cancel();
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lk(shared.mu);
      for (auto& [raw, weak] : shared.sessions)
        if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->stop();
  }
};

HttpServer::HttpServer(Handler handler, Screen screen, RunsLong runs_long, HttpIdentity identity, int threads,
                       HttpLimits limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->threads = std::max(1, threads);
  impl_->shared.runs_long = std::move(runs_long);
  impl_->shared.pool = &impl_->pool;
  for (int i = 0; i < impl_->threads; ++i) impl_->loops.push_back(std::make_unique<Loop>());
  impl_->shared.handler = std::move(handler);
  impl_->shared.screen = std::move(screen);
  impl_->shared.identity = std::move(identity);
  impl_->shared.limits = limits;
  impl_->shared.on_session_closed = [im = impl_.get()] { im->session_closed(); };
}

HttpServer::~HttpServer() = default;

int HttpServer::listen(const std::string& host, int port) {
  Impl& im = *impl_;
  error_code ec;
  tcp::resolver resolver(im.ioc);
  auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) throw std::runtime_error("cannot resolve bind address " + host + ": " + ec.message());
  std::string last_error = "no address";
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(im.accept_strand);
    if (acceptor.open(entry.endpoint().protocol(), ec) ||
        acceptor.set_option(net::socket_base::reuse_address(true), ec) ||
        acceptor.bind(entry.endpoint(), ec) || acceptor.listen(512, ec)) {
      last_error = ec.message();
      continue;
    }
    im.acceptor.emplace(std::move(acceptor));
    break;
  }
  if (!im.acceptor) throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + last_error);
  im.shared.loopback_only = im.acceptor->local_endpoint().address().is_loopback();
  im.stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (im.stop_fd < 0) throw std::runtime_error("eventfd failed");
  im.stop_watch.emplace(im.ioc, im.stop_fd);
  return im.acceptor->local_endpoint().port();
}

void HttpServer::run() {
  Impl& im = *impl_;
  net::post(im.accept_strand, [&im] {
    im.accept();
    im.sweep();
  });
  im.watch_stop();
  {
    // Loops and pool wait for work until the acceptor has stopped; then
    // each returns when its connections (and their requests) are done.
    std::vector<std::unique_ptr<StackThread>> threads;
    auto pool_work = net::make_work_guard(im.pool);
    for (int i = 0; i < im.threads; ++i)
      threads.push_back(std::make_unique<StackThread>([&im] { im.pool.run(); }));
    {
      std::vector<std::unique_ptr<StackThread>> loop_threads;
      std::vector<net::executor_work_guard<net::io_context::executor_type>> loop_work;
      for (auto& l : im.loops) loop_work.push_back(net::make_work_guard(l->ioc));
      for (auto& l : im.loops) loop_threads.push_back(std::make_unique<StackThread>([&l] { l->ioc.run(); }));
      im.ioc.run();
      loop_work.clear();
    }  // loops joined
    pool_work.reset();
  }  // pool joined  // joined: every connection closed and nothing left to do
  im.stop_watch.reset();
  im.stop_fd = -1;  // closed by the stream descriptor
}

void HttpServer::stop() {
  if (impl_->stop_fd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = ::write(impl_->stop_fd, &one, sizeof one);
    (void)ignored;
  }
}

}  // namespace local_http
