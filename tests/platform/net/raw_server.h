#pragma once
// A plain TCP server on loopback that answers each connection with whatever
// bytes a test's handler writes: malformed answers, answers that never end.
// Each connection runs on a thread of its own; stop() (or the destructor)
// wakes every handler and joins them. Handlers run on those threads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::net::test {

class RawServer {
 public:
  // Called with the connection, once its request head has arrived, and the
  // server itself (for send() and stopping()).
  using Handler = std::function<void(int fd, RawServer& server)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(listen_, 64) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    ::pipe2(stop_pipe_, O_CLOEXEC);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RawServer() { stop(); }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return accepted_.load(); }
  int requests() const { return requests_.load(); }

  // Writes all of `bytes`; false once the peer is gone.
  static bool send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Waits up to `ms` for stop(); true once stopping (a handler's paced loop).
  bool stopping_within(int ms) {
    pollfd p{stop_pipe_[0], POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  // Reads the next request head on the connection (keep-alive); false at its end or at stop().
  bool read_request(int fd) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(p, 2, 60000) <= 0 || (p[1].revents & POLLIN)) return false;
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      head.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    return true;
  }

  void stop() {
    if (stopped_.exchange(true)) return;
    char c = 1;
    (void)!::write(stop_pipe_[1], &c, 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(m_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    std::lock_guard lk(m_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    ::close(listen_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lk(m_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        if (read_request(fd)) handler_(fd, *this);
        ::shutdown(fd, SHUT_WR);
      });
    }
  }

  Handler handler_;
  int listen_ = -1, port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopped_{false};
  std::atomic<int> accepted_{0}, requests_{0};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

}  // namespace platform::net::test
