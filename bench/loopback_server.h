#pragma once
// The loopback HTTP server the network benchmarks time both sides of a pair
// against. Made and destroyed on the benchmark's main thread; its handlers
// run on the server's own pool.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace bench {

class LoopbackServer {
 public:
  // `setup` adds the routes and any settings; then the server takes a free
  // port on 127.0.0.1 and listens on its own thread until destroyed. Returns
  // once it accepts (a stop() before the listener runs would be lost).
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& setup) {
    setup(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Keep-alive connections that never end on a count or a short timeout,
  // TCP_NODELAY, and a pool of `threads` (room for every connection both
  // sides keep open, so none waits for a thread).
  static void keepConnections(httplib::Server& server, std::size_t threads) {
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_keep_alive_max_count(1000000);
    server.set_keep_alive_timeout(300);
    server.set_tcp_nodelay(true);
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace bench
