// g++ 12 reports std::regex internals as maybe-uninitialized in sanitizer
// builds, a false positive inside the standard library (clang has no such
// warning and refuses the name under -Werror).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "testing/fakes/fake_service.h"

#include <utility>

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/fakes/multipart.h"

namespace testing::fakes {

namespace {

// cpp-httplib decodes a compressed request body before any handler sees it;
// the pre-routing handler moves the header aside under this name (which
// cannot occur on the wire) so the raw bytes are kept and recorded.
constexpr const char* kHiddenEncoding = "fake original Content-Encoding";
// cpp-httplib also answers a form-urlencoded body over 8,192 bytes with a 413
// itself (a limit fixed when the library was built), before any route: an
// analytics batch is such a body. Its Content-Type is moved aside the same
// way, and dispatch() decodes the form itself, whatever its size.
constexpr const char* kHiddenContentType = "fake original Content-Type";

// The name a header arrived under.
std::string fake_arrived_name(const std::string& key) {
  // Maps the names the pre-routing handler moved aside back to the names they arrived under.
  if (key == kHiddenEncoding) return "Content-Encoding";
  if (key == kHiddenContentType) return "Content-Type";
  return key;
}

bool fake_is_form(const std::string& content_type) {
  // A case-insensitive prefix match, so "Application/X-WWW-Form-Urlencoded; charset=utf-8" counts
  // as a form.
  static constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  return content_type.size() >= kForm.size() &&
         std::equal(kForm.begin(), kForm.end(), content_type.begin(),
                    [](char x, char y) { return x == std::tolower(static_cast<unsigned char>(y)); });
}

// Set when a request of this server thread reached dispatch(); read and
// cleared by the server's logger once the answer is written.
thread_local bool fake_dispatched_on_this_thread = false;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  // Trims only spaces and tabs; an all-blank input gives "".
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return std::string(s.substr(first, last - first + 1));
}

// The server's worker pool, grown one thread at a time when a connection
// finds no idle worker, up to `limit`; the threads stay until shutdown. A
// connection holds its worker while it is kept alive, so the limit is what
// a test may keep open at once; most use a few, and a service started for
// each test (ten of them in an appsim run) no longer starts all of its
// threads up front, each of them slow to start under the thread sanitizer.
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(std::size_t limit) : limit_(limit) {}

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    // A thread is added only when queued jobs outnumber idle workers and the limit is not reached.
    // With limit 2 and one idle worker, a second queued job starts a second thread; further jobs
    // wait in the queue.
    if (jobs_.size() > idle_ && threads_.size() < limit_) threads_.emplace_back([this] { work(); });
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
    }
    ready_.notify_all();
    // No enqueue follows shutdown: the listener has stopped accepting.
    for (auto& thread : threads_) thread.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // idle_ counts only workers blocked in the wait, which is what enqueue compares against.
      ++idle_;
      ready_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
      --idle_;
      // Queued jobs are still run after shutdown; a worker returns only once the queue is empty.
      if (jobs_.empty()) return;  // shut down
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      // The lock is released while a job runs, so enqueue and other workers are not held up by a
      // long or kept-alive connection.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

int local_port_of(int fd, std::uint32_t* address = nullptr) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  // Gives -1 for descriptors that are not sockets, since getsockname fails on them, and for
  // non-IPv4 sockets; the address comes back in host byte order.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0 || storage.ss_family != AF_INET) return -1;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
  if (address) *address = ntohl(in->sin_addr.s_addr);
  return ntohs(in->sin_port);
}

int peer_port_of(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0 || storage.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

// Calls `f(fd)` for each open descriptor of this process. The callers tell
// sockets from other files by asking the descriptor (getsockname fails on the
// others), which costs one call where reading each /proc link cost a path walk.
template <typename F>
void for_each_descriptor(F f) {
  std::vector<int> fds;
  // Numbers are collected first and `f` runs only after the directory is closed, so `f` never acts
  // on the listing's own descriptor.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      int fd = 0;
      const char* c = entry->d_name;
      if (*c == '\0') continue;
      // Entries such as "." and ".." stop the digit scan before the end and are skipped.
      for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
      if (*c == '\0' && fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
  }
  for (const int fd : fds) f(fd);
}

// Shuts down the server side of the connection a request came on; with
// `reset` the peer reads ECONNRESET instead of an orderly end.
void fake_end_connection(const httplib::Request& req, bool reset) {
  auto end = [reset](int fd) {
    if (reset) {
      const linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::shutdown(fd, SHUT_RDWR);
  };
  // A TLS request carries its socket. A plain one is found by matching its local and peer ports
  // over every descriptor.
  if (req.ssl) {
    const int fd = SSL_get_fd(req.ssl);
    if (fd >= 0) end(fd);
    return;
  }
  for_each_descriptor([&](int fd) {
    if (local_port_of(fd) == req.local_port && peer_port_of(fd) == req.remote_port) end(fd);
  });
}

bool fake_connection_closed(const httplib::Request& req) {
  auto closed = [](int fd) {
    // A zero timeout makes this a check without waiting; POLLRDHUP reports that the peer closed
    // its side.
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };
  if (req.ssl) {
    const int fd = SSL_get_fd(req.ssl);
    return fd >= 0 && closed(fd);
  }
  bool any = false;
  for_each_descriptor([&](int fd) {
    if (local_port_of(fd) == req.local_port && peer_port_of(fd) == req.remote_port) any = any || closed(fd);
  });
  return any;
}

void ignore_sigpipe() {
  // A server thread writing to a connection the client already closed must
  // not end the process; OpenSSL writes through plain write().
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // Only the default action is replaced, so a SIGPIPE handler the process already installed
    // stays.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

// What a project handler sees of `req` (without the server's own
// REMOTE_/LOCAL_ pseudo-headers).
HttpRequest fake_request_view(const httplib::Request& req) {
  HttpRequest view;
  view.method = req.method;
  view.path = req.path;
  view.target = req.target;
  for (const auto& [key, value] : req.headers)
    if (key != "REMOTE_ADDR" && key != "REMOTE_PORT" && key != "LOCAL_ADDR" && key != "LOCAL_PORT")
      view.headers.emplace(key, value);
  view.body = req.body;
  view.params.insert(req.params.begin(), req.params.end());
  for (const auto& [key, part] : req.files)
    view.files.emplace(key, FormPart{part.name, part.content, part.filename, part.content_type});
  for (const auto& match : req.matches) view.matches.push_back(match.str());
  view.remote_addr = req.remote_addr;
  view.remote_port = req.remote_port;
  // Both functions hold `req` by reference and may be used only while the handler that got this
  // view runs.
  view.end_connection = [&req](bool reset) { fake_end_connection(req, reset); };
  view.connection_closed = [&req] { return fake_connection_closed(req); };
  return view;
}

// Puts a project handler's answer into the server's response.
void fake_apply_answer(HttpResponse answer, httplib::Response& res) {
  res.status = answer.status;
  if (answer.provider) {
    // Content-Type goes to the provider call instead of the header list, so the response does not
    // carry it twice.
    std::string content_type;
    if (auto it = answer.headers.find("Content-Type"); it != answer.headers.end()) {
      content_type = it->second;
      answer.headers.erase(it);
    }
    for (auto& [key, value] : answer.headers) res.headers.emplace(key, value);
    res.set_content_provider(answer.content_length, content_type,
                             [provider = std::move(answer.provider)](std::size_t offset, std::size_t length,
                                                                     httplib::DataSink& sink) {
                               // Adapts the server's sink to the project's DataSink; the provider
                               // writes through it and can ask whether the client still reads.
                               DataSink out{[&sink](const char* data, std::size_t n) { return sink.write(data, n); },
                                            [&sink] { return sink.is_writable(); }};
                               return provider(offset, length, out);
                             });
    return;
  }
  for (auto& [key, value] : answer.headers) res.headers.emplace(key, value);
  res.body = std::move(answer.body);
}

}  // namespace

// ---- HttpRequest, HttpResponse -----------------------------------------------

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  // Header names compare case-insensitively, so "content-type" and "Content-Type" are one key.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

bool HttpRequest::has_header(std::string_view name) const { return headers.count(std::string(name)) > 0; }

namespace {
// The `index`th value under `name`; "" when there are fewer.
template <typename Map>
std::string fake_nth_value(const Map& map, std::string_view name, std::size_t index) {
  auto [first, last] = map.equal_range(std::string(name));
  // Steps through the values stored under `name`: index 1 gives the second one.
  for (; first != last; ++first, --index)
    if (index == 0) return first->second;
  return {};
}
}  // namespace

std::string HttpRequest::get_header_value(std::string_view name, std::size_t index) const {
  return fake_nth_value(headers, name, index);
}

bool HttpRequest::has_param(std::string_view name) const { return params.count(std::string(name)) > 0; }

std::string HttpRequest::get_param_value(std::string_view name, std::size_t index) const {
  return fake_nth_value(params, name, index);
}

void HttpResponse::set_header(std::string name, std::string value) { headers.emplace(std::move(name), std::move(value)); }

void HttpResponse::set_content(std::string content, std::string content_type) {
  body = std::move(content);
  // Erased first so the new type replaces any earlier one.
  headers.erase("Content-Type");
  headers.emplace("Content-Type", std::move(content_type));
  provider = nullptr;
}

void HttpResponse::set_content_provider(std::size_t length, std::string content_type, ContentProvider content) {
  headers.erase("Content-Type");
  headers.emplace("Content-Type", std::move(content_type));
  // A response holds either a body or a provider: each setter clears the other.
  body.clear();
  content_length = length;
  provider = std::move(content);
}

// ---- RecordedRequest ---------------------------------------------------------

bool RecordedRequest::has_header(std::string_view name) const {
  // Recorded headers are matched case-insensitively, and cookies by exact name.
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return {};
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) values.push_back(value);
  return values;
}

bool RecordedRequest::has_cookie(std::string_view name) const {
  return std::any_of(cookies.begin(), cookies.end(), [&](const auto& c) { return c.first == name; });
}

std::string RecordedRequest::cookie(std::string_view name) const {
  for (const auto& [key, value] : cookies)
    if (key == name) return value;
  return {};
}

std::string RecordedRequest::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

// Parses without throwing; a body that is not JSON gives a discarded value.
nlohmann::json RecordedRequest::json_body() const { return nlohmann::json::parse(body, nullptr, false); }

// ---- FakeService -------------------------------------------------------------

FakeService::FakeService(std::string name, std::vector<std::string> host_names, ServiceOptions options)
    : name_(std::move(name)), host_names_(std::move(host_names)) {
  ignore_sigpipe();
  if (options.authority) {
    tls_ = true;
    const TlsAuthority& ca = *options.authority;
    switch (options.certificate) {
      case Certificate::valid: leaf_ = std::make_unique<IssuedCertificate>(ca.issue_leaf(host_names_)); break;
      case Certificate::expired: leaf_ = std::make_unique<IssuedCertificate>(ca.expired_leaf(host_names_)); break;
      case Certificate::wrong_host: leaf_ = std::make_unique<IssuedCertificate>(ca.wrong_host_leaf()); break;
      case Certificate::self_signed: leaf_ = std::make_unique<IssuedCertificate>(ca.self_signed_leaf(host_names_)); break;
    }
    // issuers(): nearest first, the root last.
    const auto& issuers = leaf_->issuers();
    // Every issuer but the root goes into the chain, and the root only with send_root. With
    // issuers [intermediate, root] the chain is [intermediate], plus root when send_root is set.
    for (std::size_t i = 0; i + 1 < issuers.size(); ++i) extra_chain_.push_back(issuers[i]);
    if (options.send_root && !issuers.empty()) extra_chain_.push_back(issuers.back());
    if (extra_chain_.empty()) {
      server_ = std::make_unique<httplib::SSLServer>(leaf_->certificate(), leaf_->private_key());
    } else {
      // The setup callback reads leaf_ and extra_chain_ through `this`, so both must live as long
      // as the server.
      server_ = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) {
        if (SSL_CTX_use_certificate(&ctx, leaf_->certificate()) != 1) return false;
        if (SSL_CTX_use_PrivateKey(&ctx, leaf_->private_key()) != 1) return false;
        for (X509* cert : extra_chain_)
          if (SSL_CTX_add1_chain_cert(&ctx, cert) != 1) return false;
        return true;
      });
    }
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("FakeService " + name_ + ": invalid TLS setup");

  // At least two worker threads, whatever the options ask for.
  const std::size_t threads = std::max<std::size_t>(options.threads, 2);
  // The server makes its pool as the listener starts, so this signal tells the constructor the
  // listener is up.
  server_->new_task_queue = [this, threads] {
    auto* pool = new GrowingPool(threads);
    {
      std::lock_guard lock(listener_mutex_);
      pool_ready_ = true;
    }
    listener_changed_.notify_all();
    return pool;
  };
  // A large keep-alive count keeps a test's connection open across many requests.
  server_->set_keep_alive_max_count(100000);
  server_->set_tcp_nodelay(true);
  server_->set_read_timeout(30, 0);
  server_->set_write_timeout(30, 0);
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request object is the server's own mutable one, handed over as const.
    auto& mutable_req = const_cast<httplib::Request&>(req);
    if (req.has_header("Content-Encoding")) {
      const std::string encoding = req.get_header_value("Content-Encoding");
      mutable_req.headers.erase("Content-Encoding");
      mutable_req.headers.emplace(kHiddenEncoding, encoding);
    }
    if (req.has_header("Content-Type") && fake_is_form(req.get_header_value("Content-Type"))) {
      const std::string type = req.get_header_value("Content-Type");
      mutable_req.headers.erase("Content-Type");
      mutable_req.headers.emplace(kHiddenContentType, type);
    }
    // Unhandled lets routing go on to dispatch() with the moved headers.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Runs after every answer; a request no route saw was refused by the
  // server itself (its body did not parse). It is recorded and shown to the
  // observer like any other.
  server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    // Read and cleared in one step. A routed request was already recorded by dispatch(); only a
    // 4xx the server gave by itself is added to refused_.
    const bool routed = std::exchange(fake_dispatched_on_this_thread, false);
    if (routed || res.status < 400 || res.status >= 500) return;
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [key, value] : req.headers) {
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
      r.headers.emplace_back(fake_arrived_name(key), value);
    }
    r.client_address = req.remote_addr;
    r.client_port = req.remote_port;
    r.time = std::chrono::system_clock::now();
    {
      std::lock_guard lock(mutex_);
      refused_.push_back(r);
      ++generation_;
    }
    recorded_.notify_all();
    notify_observer(r, res.status);
  });
  auto all = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  // Every method and path goes to dispatch(), which does its own routing over the tables.
  server_->Get(".*", all);
  server_->Post(".*", httplib::Server::Handler(all));
  server_->Put(".*", httplib::Server::Handler(all));
  server_->Patch(".*", httplib::Server::Handler(all));
  server_->Delete(".*", httplib::Server::Handler(all));
  server_->Options(".*", all);

  // Binds a free port on loopback only; the actual port is kept for host_map and url.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("FakeService " + name_ + ": cannot bind 127.0.0.1");
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    {
      std::lock_guard lock(listener_mutex_);
      listener_done_ = true;
    }
    listener_changed_.notify_all();
  });
  // The listener makes its worker pool as it starts: once the pool is there,
  // the listener is up before the caller goes on.
  std::unique_lock lock(listener_mutex_);
  // Waits at most 10 s and goes on either way; listener_done_ also ends the wait if listening
  // failed at once.
  listener_changed_.wait_for(lock, std::chrono::seconds(10), [this] { return pool_ready_ || listener_done_; });
}

FakeService::~FakeService() { stop(); }

void FakeService::stop() {
  // stop_mutex_ orders an explicit stop and the destructor's; once the thread is joined, a later
  // stop returns at the joinable check.
  std::lock_guard stop_lock(stop_mutex_);
  {
    std::lock_guard lock(hold_mutex_);
    // Setting stopping_ releases handlers from held() and play() at once.
    stopping_ = true;
  }
  hold_cv_.notify_all();
  if (!thread_.joinable()) return;

  // The listener runs once is_running() holds; stop() before that would be
  // lost, so it is sent when the server runs. Then every open connection is
  // shut down, which ends the workers waiting on idle keep-alive connections;
  // connections accepted meanwhile are shut down on the next round.
  bool stop_sent = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (!stop_sent && server_->is_running()) {
      server_->stop();
      stop_sent = true;
    }
    if (stop_sent) close_connections();
    std::unique_lock lock(listener_mutex_);
    // Rechecked every 2 ms, giving up on waiting after 30 s, and then joins the thread.
    if (listener_changed_.wait_for(lock, std::chrono::milliseconds(2), [this] { return listener_done_; })) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  if (!stop_sent) std::fprintf(stderr, "FakeService %s: the listener never started\n", name_.c_str());
  thread_.join();
}

void FakeService::close_connections() {
  for_each_descriptor([&](int fd) {
    std::uint32_t address = 0;
    // Only sockets bound to this service's port on loopback are touched, which excludes this
    // process's own client sockets, whose local port differs.
    if (local_port_of(fd, &address) != port_ || address != INADDR_LOOPBACK) return;
    int listening = 0;
    socklen_t length = sizeof listening;
    // The listening socket is skipped; the listener ends through server_->stop().
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening) return;
    ::shutdown(fd, SHUT_RDWR);
  });
}

std::map<std::string, std::string> FakeService::host_map() const {
  std::map<std::string, std::string> map;
  const std::string to = "127.0.0.1:" + std::to_string(port_);
  for (const auto& host : host_names_) map[host + (tls_ ? ":443" : ":80")] = to;
  return map;
}

std::string FakeService::url(std::string_view path) const {
  return (tls_ ? "https://" : "http://") + (host_names_.empty() ? std::string("127.0.0.1") : host_names_.front()) +
         std::string(path);
}

// ---- record ------------------------------------------------------------------

RecordedRequest FakeService::record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  // The query is the target's text after the first '?', parsed into params as well.
  const auto q = req.target.find('?');
  if (q != std::string::npos) {
    r.query = req.target.substr(q + 1);
    httplib::detail::parse_query_text(r.query, r.params);
  }
  std::string encoding;
  for (const auto& [key, value] : req.headers) {
    if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
    // The moved-aside encoding is recorded under its own name and kept for decoding the body.
    if (key == kHiddenEncoding) {
      r.headers.emplace_back("Content-Encoding", value);
      encoding = value;
      continue;
    }
    r.headers.emplace_back(fake_arrived_name(key), value);
    if (iequals(key, "Cookie")) {
      std::string_view rest = value;
      while (!rest.empty()) {
        const auto semi = rest.find(';');
        const std::string pair = trim(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        // A pair without '=' is kept with an empty name: "a=1; b" gives ("a","1") and ("","b").
        if (eq == std::string::npos) r.cookies.emplace_back("", pair);
        else r.cookies.emplace_back(trim(pair.substr(0, eq)), trim(pair.substr(eq + 1)));
      }
    }
  }
  r.raw_body = req.body;
  r.body = req.body;
  // Only gzip is decoded. If inflating fails, body stays the raw bytes and body_decoded stays
  // false.
  if (iequals(trim(encoding), "gzip")) {
    if (auto inflated = gunzip(req.body)) {
      r.body = std::move(*inflated);
      r.body_decoded = true;
    }
  }
  r.client_address = req.remote_addr;
  r.client_port = req.remote_port;
  r.time = std::chrono::system_clock::now();
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
    // Bumping generation_ wakes wait_for callers.
    ++generation_;
  }
  recorded_.notify_all();
  return r;
}

void FakeService::set_request_observer(RequestObserver observer) {
  std::lock_guard lock(observer_mutex_);
  observer_ = std::move(observer);
}

void FakeService::notify_observer(const RecordedRequest& request, int status) {
  std::lock_guard lock(observer_mutex_);
  if (!observer_) return;
  // The observer runs under observer_mutex_, so calling set_request_observer from inside it would
  // lock that mutex again.
  try {
    // The server sends 200 for a handler that left the status unset.
    observer_(request, status == -1 ? 200 : status);
  } catch (...) {
    std::fprintf(stderr, "FakeService %s: the request observer threw\n", name_.c_str());
  }
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeService::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::vector<RecordedRequest> FakeService::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeService::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                [&](const auto& r) { return r.method == method && r.path == path; }));
}

std::size_t FakeService::count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakeService::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  refused_.clear();
}

bool FakeService::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      // The generation is read before the predicate, so a request recorded in between ends the
      // wait at once.
      seen = generation_;
    }
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(mutex_);
    // Waits at most 20 ms at a time, so predicates on other state are checked again even with no
    // new request.
    recorded_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(20)),
                         [&] { return generation_ != seen; });
  }
}

// ---- answers -----------------------------------------------------------------

void FakeService::on(std::string method, const std::string& path_regex, Handler handler) {
  std::lock_guard lock(mutex_);
  overrides_.push_back({std::move(method), std::regex(path_regex), std::move(handler), nullptr, false});
}

void FakeService::on(std::string method, const std::string& path_regex, NativeHandler handler) {
  std::lock_guard lock(mutex_);
  overrides_.push_back({std::move(method), std::regex(path_regex), nullptr, std::move(handler), false});
}

void FakeService::answer(std::string method, const std::string& path_regex, ScriptedAnswer r) {
  Handler handler = play(std::move(r));
  std::lock_guard lock(mutex_);
  // Marked scripted, so clear_scripted removes these but keeps routes added with on().
  overrides_.push_back({std::move(method), std::regex(path_regex), std::move(handler), nullptr, true});
}

void FakeService::clear_overrides() {
  std::lock_guard lock(mutex_);
  overrides_.clear();
}

void FakeService::clear_scripted() {
  std::lock_guard lock(mutex_);
  std::erase_if(overrides_, [](const Route& route) { return route.scripted; });
}

void FakeService::route(std::string method, const std::string& path_regex, Handler handler) {
  std::lock_guard lock(mutex_);
  defaults_.push_back({std::move(method), std::regex(path_regex), std::move(handler), nullptr, false});
}

void FakeService::set_status_sequence(std::string path, std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier sequence for the path and starts again at its first status.
  sequences_[std::move(path)] = {std::move(statuses), 0};
}

const FakeService::Route* FakeService::find(const std::vector<Route>& table, bool latest_first,
                                            httplib::Request& req) const {
  auto matches = [&](const Route& route) {
    // A GET route also answers HEAD. The whole path must match, and captures land in req.matches
    // for the handler.
    const bool method_ok = route.method == req.method || (route.method == "GET" && req.method == "HEAD");
    return method_ok && std::regex_match(req.path, req.matches, route.pattern);
  };
  // Overrides are searched newest first, so a later on() wins; defaults are searched in order, so
  // the first route() wins.
  if (latest_first) {
    for (auto it = table.rbegin(); it != table.rend(); ++it)
      if (matches(*it)) return &*it;
  } else {
    for (const auto& route : table)
      if (matches(route)) return &route;
  }
  return nullptr;
}

void FakeService::dispatch(const httplib::Request& original, httplib::Response& res) {
  fake_dispatched_on_this_thread = true;
  const RecordedRequest recorded = record(original);
  // Its destructor runs on every return, including the early sequence answer and the native path,
  // so the observer sees the final status.
  struct Notify {
    FakeService& service;
    const RecordedRequest& request;
    httplib::Response& response;
    ~Notify() { service.notify_observer(request, response.status); }
  } notify{*this, recorded, res};
  // The handlers get a copy with the hidden headers restored. A form body is parsed into params
  // here because the server did not do it.
  httplib::Request req = original;
  req.headers.erase(kHiddenEncoding);
  if (original.has_header(kHiddenEncoding))
    req.headers.emplace("Content-Encoding", original.get_header_value(kHiddenEncoding));
  req.headers.erase(kHiddenContentType);
  if (original.has_header(kHiddenContentType)) {
    req.headers.emplace("Content-Type", original.get_header_value(kHiddenContentType));
    httplib::detail::parse_query_text(req.body, req.params);
  }

  Handler handler;
  NativeHandler native;
  {
    std::lock_guard lock(mutex_);
    auto seq = sequences_.find(req.path);
    // Each request on that exact path uses one status. A 200 falls through to normal routing, and
    // so does every request after the list runs out: {503,200} gives 503, then routed, then
    // routed.
    if (seq != sequences_.end() && seq->second.second < seq->second.first.size()) {
      const int status = seq->second.first[seq->second.second++];
      if (status != 200) {
        res.status = status;
        return;
      }
    }
    const Route* route = find(overrides_, true, req);
    if (!route) route = find(defaults_, false, req);
    if (route) {
      handler = route->handler;
      native = route->native;
    }
  }
  // A native handler works on the server's own request and response.
  if (native) return native(req, res);
  // With no route at all, the answer is a 404 JSON error.
  if (!handler) handler = not_found_json();
  HttpResponse answer;
  handler(fake_request_view(req), answer);
  fake_apply_answer(std::move(answer), res);
}

void FakeService::reply_json(HttpResponse& res, const nlohmann::json& body, int status) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

Handler FakeService::empty(int status) {
  return [status](const HttpRequest&, HttpResponse& res) { res.status = status; };
}

Handler FakeService::json(int status, nlohmann::json body) {
  return [status, body = std::move(body)](const HttpRequest&, HttpResponse& res) {
    reply_json(res, body, status);
  };
}

Handler FakeService::not_found_json() { return json(404, {{"error", "not found"}}); }

Handler FakeService::unavailable_html() {
  return [](const HttpRequest&, HttpResponse& res) {
    res.status = 503;
    res.set_content(
        "<!DOCTYPE html>\n<html><head><title>503 Service Unavailable</title></head>"
        "<body><h1>Service Unavailable</h1><p>The server is temporarily unable to service your request.</p></body></html>\n",
        "text/html; charset=utf-8");
  };
}

Handler FakeService::drop_connection() {
  return [](const HttpRequest& req, HttpResponse& res) {
    if (req.end_connection) req.end_connection(false);
    // The connection has already ended; the observer sees this status.
    res.status = 500;  // never reaches the client
  };
}

Handler FakeService::held(std::chrono::milliseconds max_hold, Handler then) {
  return [this, max_hold, then = std::move(then)](const HttpRequest& req, HttpResponse& res) {
    {
      std::unique_lock lock(hold_mutex_);
      // Held until max_hold passes or the service stops, whichever comes first.
      hold_cv_.wait_for(lock, max_hold, [&] { return stopping_.load(); });
    }
    if (then) then(req, res);
    else res.status = 200;
  };
}

Handler FakeService::play(ScriptedAnswer r) {
  return [this, r = std::move(r)](const HttpRequest& req, HttpResponse& res) {
    if (r.delay.count() > 0) {
      // Held for the delay, until the service stops, or until the client gives
      // up (its request is then recorded when it gave up, not later).
      const auto until = std::chrono::steady_clock::now() + r.delay;
      std::unique_lock lock(hold_mutex_);
      // Waits in slices of up to 50 ms; a 200 ms delay takes up to four slices, with the client
      // checked between them.
      while (!stopping_.load() && std::chrono::steady_clock::now() < until) {
        const auto slice = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                         until - std::chrono::steady_clock::now());
        if (hold_cv_.wait_for(lock, slice, [&] { return stopping_.load(); })) break;
        // The connection check runs without hold_mutex_, so stop() and other held handlers are not
        // blocked while it walks the descriptors.
        lock.unlock();
        const bool gave_up = req.connection_closed && req.connection_closed();
        lock.lock();
        if (gave_up) break;
      }
    }
    switch (r.action) {
      case ScriptedAnswer::Action::drop:
      case ScriptedAnswer::Action::refuse:
        if (req.end_connection) req.end_connection(r.action == ScriptedAnswer::Action::refuse);
        // Status 0 marks that no answer was written.
        res.status = 0;  // no answer; what the observer sees
        return;
      case ScriptedAnswer::Action::answer: break;
    }
    res.status = r.status;
    std::string content_type;
    for (const auto& [name, value] : r.headers) {
      // Content-Type is taken aside for set_content; a body without one is sent as "text/plain".
      if (iequals(name, "Content-Type")) content_type = value;
      else res.headers.emplace(name, value);
    }
    if (!r.body.empty()) res.set_content(r.body, content_type.empty() ? "text/plain" : content_type);
    else if (!content_type.empty()) res.set_header("Content-Type", content_type);
  };
}

}  // namespace testing::fakes
