// RawHeadRecorder: a plain socket server that records request heads as sent.
#include "testing/fakes/raw_head_recorder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace testing::fakes {

namespace {

// Compares byte by byte after tolower, so "content-length" equals "Content-Length"; strings of
// different length never match.
bool rawHeadIequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads more bytes into `buffer`; false at the end of the stream, an error or stop.
bool rawHeadReadMore(int fd, std::string& buffer, const std::atomic<bool>& stopping) {
  char chunk[16384];
  while (!stopping.load()) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms timeout lets the loop recheck `stopping` at least that often; an idle poll just
    // loops again.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0) return false;
    if (ready == 0) continue;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    // recv returns 0 when the peer closed its side, and a negative value on error; both end
    // reading.
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    // It returns after a single recv so the caller can rescan its buffer for what it needs.
    return true;
  }
  return false;
}

void rawHeadSendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer produce an error instead of SIGPIPE; any error or zero-byte
    // send silently abandons the rest.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

// With no space, find gives npos and the whole line is returned.
std::string RawRequest::method() const { return request_line.substr(0, request_line.find(' ')); }

std::string RawRequest::target() const {
  const auto first = request_line.find(' ');
  if (first == std::string::npos) return "";
  const auto second = request_line.find(' ', first + 1);
  // For "GET /a?b HTTP/1.1", first is 3 and second is 8, so the length is 4 and the result is
  // "/a?b"; with no second space it runs to the end.
  return request_line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

std::vector<std::pair<std::string, std::string>> RawRequest::headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : header_lines) {
    const auto colon = line.find(':');
    // A line without a colon is skipped, not reported with an empty name.
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Only leading spaces and tabs are removed, and trailing blanks stay; a value made only of
    // blanks becomes empty.
    value.erase(0, value.find_first_not_of(" \t") == std::string::npos ? value.size() : value.find_first_not_of(" \t"));
    out.emplace_back(line.substr(0, colon), std::move(value));
  }
  return out;
}

std::optional<std::string> RawRequest::header(std::string_view name) const {
  // headers() is rebuilt on each call, and the first matching name wins, so a repeated header
  // reports its first value.
  for (auto& [key, value] : headers()) {
    if (rawHeadIequals(key, name)) return value;
  }
  return std::nullopt;
}

RawHeadRecorder::RawHeadRecorder() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("raw head recorder: socket failed");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, read back by getsockname below.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("raw head recorder: cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // accept_loop polls with no timeout, so stop() writes to this pipe to wake it.
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("raw head recorder: pipe failed");
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawHeadRecorder::~RawHeadRecorder() { stop(); }

std::map<std::string, std::string> RawHeadRecorder::host_map(const std::string& host) const {
  return {{host + ":80", "127.0.0.1:" + std::to_string(port_)}};
}

void RawHeadRecorder::set_reply(RawReply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

void RawHeadRecorder::set_reply_sequence(std::vector<RawReply> replies) {
  std::lock_guard lock(mutex_);
  sequence_ = std::move(replies);
}

RawReply RawHeadRecorder::next_reply() {
  std::lock_guard lock(mutex_);
  // Sequence replies are consumed front first; once they run out, every request gets reply_.
  if (sequence_.empty()) return reply_;
  RawReply reply = std::move(sequence_.front());
  sequence_.erase(sequence_.begin());
  return reply;
}

std::vector<RawRequest> RawHeadRecorder::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t RawHeadRecorder::count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool RawHeadRecorder::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // At the deadline pred is evaluated once more, so a request recorded just before it still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::unique_lock lock(mutex_);
    // The lock is a loop-local that is released before pred runs again, so pred may call count()
    // or requests(), which take the same mutex.
    recorded_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

void RawHeadRecorder::stop() {
  // Only the first call proceeds; later calls, including the one from the destructor, return at
  // once.
  if (stopping_.exchange(true)) return;
  const char byte = 0;
  // Any byte on the pipe makes accept_loop return.
  [[maybe_unused]] auto ignored = ::write(wake_pipe_[1], &byte, 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The acceptor has already been joined, so no more threads are added. The list is taken out
    // under the lock and joined outside it, because serve threads lock mutex_ to record their
    // requests.
    threads = std::move(connections_);
  }
  for (auto& thread : threads) thread.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

void RawHeadRecorder::accept_loop() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Any event on the wake pipe ends the loop, even if a connection is pending.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Each connection gets its own thread, stored so that stop() can join it.
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawHeadRecorder::serve(int fd) {
  std::string buffer;
  std::size_t head_end;
  // Reads until the blank line that ends the head; head_end is the index of its "\r\n\r\n".
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!rawHeadReadMore(fd, buffer, stopping_)) {
      ::close(fd);
      return;
    }
  }
  RawRequest request;
  std::string_view head(buffer.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  // If the head holds no CRLF, line_end is npos: the whole head is the request line and the loop
  // below adds no header lines.
  request.request_line = std::string(head.substr(0, line_end));
  while (line_end != std::string_view::npos) {
    const std::size_t next = line_end + 2;
    line_end = head.find("\r\n", next);
    // Each header line runs from just after a CRLF to the next one, the last to the head's end:
    // "GET / HTTP/1.1\r\nHost: a\r\nX: b" gives "Host: a" and "X: b".
    request.header_lines.emplace_back(head.substr(next, line_end == std::string_view::npos ? std::string_view::npos
                                                                                           : line_end - next));
  }
  // Whatever was read past the head is the start of the body.
  std::string rest = buffer.substr(head_end + 4);
  const auto encoding = request.header("Transfer-Encoding");
  if (encoding && rawHeadIequals(*encoding, "chunked")) {
    request.chunked = true;
    std::size_t at = 0;
    bool done = false;
    while (!done) {
      const std::size_t size_end = rest.find("\r\n", at);
      if (size_end == std::string::npos) {
        if (!rawHeadReadMore(fd, rest, stopping_)) break;
        continue;
      }
      // The size is hex and strtoul stops at a ';' extension, so "1a;x\r\n" means 26 bytes.
      const std::size_t size = std::strtoul(rest.substr(at, size_end - at).c_str(), nullptr, 16);
      // Needs the size line, its CRLF, the data and the CRLF after it; e.g. size_end 2 and size 26
      // need at least 32 bytes.
      if (rest.size() < size_end + 2 + size + 2) {
        if (!rawHeadReadMore(fd, rest, stopping_)) break;
        continue;
      }
      request.body.append(rest, size_end + 2, size);
      at = size_end + 2 + size + 2;
      // A zero-size chunk ends the body; trailer lines after it are not read. If the stream ends
      // early, the partial body is still recorded.
      done = size == 0;
    }
  } else if (const auto length = request.header("Content-Length")) {
    // Decimal length; if the stream ends first, the shorter body is recorded.
    const std::size_t expected = std::strtoul(length->c_str(), nullptr, 10);
    while (rest.size() < expected) {
      if (!rawHeadReadMore(fd, rest, stopping_)) break;
    }
    request.body = rest.substr(0, expected);
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  // Notifying after the push wakes wait_for to re-evaluate its predicate.
  recorded_.notify_all();

  // The reply is taken after recording, so a test that sees the request counted has not
  // necessarily received its reply yet.
  const RawReply reply = next_reply();
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  // Content-Length is always computed from the body and added after the scripted headers.
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  // Each connection carries exactly one request and is closed after the reply.
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  rawHeadSendAll(fd, out);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace testing::fakes
