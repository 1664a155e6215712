#pragma once
// Internals shared by the session, the engine and the connection adapter:
// errors, delegate answers, what a task runs, the registry of sessions, the
// parsers of response heads. Engine threads, delegate queues and callers'
// threads share these; each structure says what guards it. The session core
// is in session_core.h, the engine in engine.h.
#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/thread_safety.h"
#include "platform/net/session.h"

namespace platform::net::detail {

using Clock = std::chrono::steady_clock;

foundation::Error url_error(std::int64_t code, std::string description, const std::optional<foundation::Url>& url);

class Engine;
// Wakes the engine's driving thread (any thread).
void wake_engine(Engine& engine);

// A one-shot answer from a handler that may run on any thread, at any time,
// more than once (later calls are ignored). Setting it wakes the engine
// whose transfer waits for it.
template <class T>
struct Answer {
  explicit Answer(Engine& e) : engine(e) {}
  Engine& engine;
  platform::Mutex m;
  std::optional<T> value GUARDED_BY(m);
  bool set(T v) EXCLUDES(m) {
    {
      platform::MutexLock lk(m);
      if (value) return false;
      value = std::move(v);
    }
    wake_engine(engine);
    return true;
  }
  bool ready() EXCLUDES(m) {
    platform::MutexLock lk(m);
    return value.has_value();
  }
  std::optional<T> get() EXCLUDES(m) {
    platform::MutexLock lk(m);
    return value;
  }
};

// What a task runs: its body, its convenience completion, resume information.
struct Transfer {
  enum class Body { none, data, file, stream_first, stream_asked };
  Body body = Body::none;
  Bytes body_data;
  std::filesystem::path body_file;
  Session::DataCompletion data_completion;
  Session::DownloadCompletion download_completion;
  bool has_completion() const { return static_cast<bool>(data_completion) || static_cast<bool>(download_completion); }

  // Download resume.
  struct Resume {
    std::int64_t offset = 0;
    std::filesystem::path file;
    std::string etag, last_modified;
  };
  std::optional<Resume> resume;
  std::optional<foundation::Error> fail_at_start;  // the task fails at resume with this error

  // Cancel producing resume data.
  std::function<void(std::optional<Bytes>)> resume_data_handler;

  std::atomic<bool> network_lost{false};
  std::string host_key;
  // The session object the task was made by: a task resumed after its
  // caller let go of the session still has it for its delegate calls.
  std::shared_ptr<Session> session;
};

// The registry of live sessions and the shared session: their accessors
// REQUIRE registry_mutex (session_core.cpp).
extern platform::Mutex registry_mutex;
std::shared_ptr<Session>& shared_session() REQUIRES(registry_mutex);
// Adds a session to the registry.
void register_core(const std::shared_ptr<SessionCore>& core);
// The live background session of that identifier, else null.
std::shared_ptr<SessionCore> find_background(std::string_view identifier);

// One line of a response head as curl hands it over (line end included or not).
struct HeaderLine {
  enum class Kind { status, end, field, other };
  Kind kind = Kind::other;
  int status = 0;                // Kind::status: the code, 0 when unreadable
  std::string_view name, value;  // Kind::field, trimmed
};
HeaderLine parse_header_line(std::string_view line);

// The scheme and realm of the first challenge of a WWW-/Proxy-Authenticate value.
struct AuthOffer {
  std::string scheme;  // "basic" or "digest"
  std::string realm;
};
std::optional<AuthOffer> parse_auth_offer(std::string_view value);

std::filesystem::path download_directory();
std::optional<Transfer::Resume> parse_resume_data(const Bytes& data, std::optional<foundation::Url>* url);

void reset_for_testing();
void reset_sync_session();

}  // namespace platform::net::detail
