#pragma once
// A plain-HTTP loopback recorder for tests that check a request's head as it
// was sent: the request line and the header lines in their order and
// spelling, and the body (de-chunked when sent chunked). Every request gets
// the scripted reply with "Connection: close". Map a host's port 80 to it in
// the profile's hosts (host_map) and send to an http:// URL.
//
//   RawHeadRecorder recorder;
//   profile["hosts"] = recorder.host_map("settings.example.net");
//   ... send ...
//   ASSERT_TRUE(recorder.wait_for([&] { return recorder.count() == 1; }, std::chrono::seconds(30)));
//   recorder.requests()[0].header_lines   // {"Host: settings.example.net", "User-Agent: ...", ...}
//
// Connections are served on their own threads; no platform module is used.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testing::fakes {

struct RawRequest {
  std::string request_line;               // "GET /path?q HTTP/1.1"
  std::vector<std::string> header_lines;  // "Name: value", as sent, in order
  std::string body;                       // de-chunked
  bool chunked = false;

  std::string method() const;
  std::string target() const;
  // Header names and values, in order (the value trimmed of leading blanks).
  std::vector<std::pair<std::string, std::string>> headers() const;
  // The first value of the header (case-insensitive name); nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

struct RawReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

class RawHeadRecorder {
 public:
  // Listens on 127.0.0.1 at a free port at once; throws std::runtime_error when it cannot.
  RawHeadRecorder();
  ~RawHeadRecorder();
  RawHeadRecorder(const RawHeadRecorder&) = delete;
  RawHeadRecorder& operator=(const RawHeadRecorder&) = delete;

  int port() const { return port_; }
  // "<host>:80" -> "127.0.0.1:<port>".
  std::map<std::string, std::string> host_map(const std::string& host) const;

  // The reply to every later request (default: 200 with an empty body).
  void set_reply(RawReply reply);
  // Replies for the next requests, in turn; afterwards the set_reply one.
  void set_reply_sequence(std::vector<RawReply> replies);

  std::vector<RawRequest> requests() const;
  std::size_t count() const;
  // Evaluates `pred` at each recorded request and at least every 20 ms,
  // until it holds or `timeout` passes.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

  // Stops listening and joins the connection threads; idempotent.
  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  RawReply next_reply();

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<RawRequest> requests_;
  RawReply reply_;
  std::vector<RawReply> sequence_;
  std::vector<std::thread> connections_;
};

}  // namespace testing::fakes
