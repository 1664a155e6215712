// The kit network layer against the layer beneath it.
//   kit_get_sequential: chains of small GETs over loopback keep-alive, each
//                       started from the completion of the one before,
//                       through FABNetworkClient against a raw net::Session
//                       (same server, same configuration).
//   kit_multipart_file: a 4 MiB file part encoded to a file stream against
//                       write(2) of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/interleaved.h"
#include "bench/loopback_server.h"
#include "kits/network/multipart_encoder.h"
#include "kits/network/network_client.h"
#include "platform/net/session.h"

namespace {

namespace fd = platform::foundation;
namespace net = platform::net;

// 64 bytes at /small on kept connections.
class KitBenchServer {
 public:
  // The handler builds a fresh 64-byte body for each request, and the pool of 16 threads leaves
  // room for the kept connections of both sides.
  KitBenchServer()
      : server_([](httplib::Server& server) {
          bench::LoopbackServer::keepConnections(server, 16);
          server.Get("/small", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(64, 'x'), "application/octet-stream");
          });
        }) {}
  std::string url() const { return server_.url("/small"); }

 private:
  bench::LoopbackServer server_;
};

// Built on the first call, so the server starts with the first GET benchmark that runs, and then
// serves every later repetition of both sides.
KitBenchServer& kitServer() {
  static KitBenchServer server;
  return server;
}

// Holds the one client and the one session that every repetition of a side reuses; the destructor
// invalidates whichever of the two was made.
struct KitClients {
  std::shared_ptr<kits::FABNetworkClient> client;
  std::shared_ptr<net::Session> session;
  ~KitClients() {
    if (client) client->invalidateAndCancel();
    if (session) session->invalidate_and_cancel();
  }
};

// Held through a unique_ptr so that main can destroy the clients at a chosen point, before the
// platform reset, instead of at static destruction.
std::unique_ptr<KitClients>& kitClients() {
  static auto clients = std::make_unique<KitClients>();
  return clients;
}

// One chain of `length` GETs; `start` sends one and calls back with success.
void kitChain(const std::function<void(std::function<void(bool)>)>& start, int length, benchmark::State& state) {
  // The state shared by the waiting thread and the completion callbacks; `m` guards `done` and
  // `failed`, while `left` is touched only by the chain of callbacks, one after another.
  struct Chain {
    std::mutex m;
    std::condition_variable cv;
    int left = 0;
    bool done = false, failed = false;
    std::function<void()> next;
  };
  auto chain = std::make_shared<Chain>();
  chain->left = length;
  // Callbacks hold only a weak pointer. This keeps `next` from owning its own chain in a cycle,
  // and a completion that arrives after a timeout finds the chain gone and stops.
  std::weak_ptr<Chain> weak = chain;
  chain->next = [start, weak] {
    start([weak](bool ok) {
      auto c = weak.lock();
      if (!c) return;
      // Each request is started from the completion of the one before. With a length of 32, the
      // first success drops `left` to 31 and sends the next request; the 32nd success drops it to
      // 0 and signals done. A failure signals at once.
      if (ok && --c->left > 0) return c->next();
      std::lock_guard lock(c->m);
      c->failed = !ok;
      c->done = true;
      c->cv.notify_all();
    });
  };
  chain->next();
  std::unique_lock lock(chain->m);
  // The whole chain of 32 requests must finish within 10 seconds; a timeout or a failed request
  // marks the benchmark as skipped.
  if (!chain->cv.wait_for(lock, std::chrono::seconds(10), [&] { return chain->done; }) || chain->failed) {
    state.SkipWithError("request failed");
  }
}

constexpr int kKitChain = 32;

void kit_get_sequential_ours(benchmark::State& state) {
  auto& clients = *kitClients();
  // Made on the first run and kept, so every later repetition and the warm-up share one client.
  if (!clients.client) clients.client = kits::FABNetworkClient::make();
  const net::Request request(*fd::Url::parse(kitServer().url()));
  auto client = clients.client;
  for (auto _ : state) {
    kitChain(
        [&](std::function<void(bool)> done) {
          client->startDataTaskWithRequest(request, 0, [done](std::optional<net::Bytes> data, auto, auto error) {
            // Success needs no error and exactly the 64 bytes the server sends.
            done(!error && data && data->size() == 64);
          });
        },
        kKitChain, state);
  }
}

void kit_get_sequential_raw(benchmark::State& state) {
  auto& clients = *kitClients();
  if (!clients.session) clients.session = net::Session::make(net::Configuration::default_config());
  const net::Request request(*fd::Url::parse(kitServer().url()));
  auto session = clients.session;
  for (auto _ : state) {
    kitChain(
        [&](std::function<void(bool)> done) {
          session->data_task(request, [done](std::optional<net::Bytes> data, auto, auto error) {
            done(!error && data && data->size() == 64);
          })->resume();
        },
        kKitChain, state);
  }
}

// 4 << 20 = 4,194,304 bytes.
constexpr std::size_t kKitFileSize = 4 << 20;

const fd::Bytes& kitFileBytes() {
  static const fd::Bytes bytes = [] {
    fd::Bytes b(kKitFileSize);
    // Each byte is the low 8 bits of i * 31; for example, i = 9 gives 279, which is stored as 23.
    // The bytes are built once, on first use.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31);
    return b;
  }();
  return bytes;
}

// Memory-backed /dev/shm is used when it exists, so the disk weighs less in the timing; the pid in
// the name, as in kit_network_bench_1234_ours, keeps concurrent runs apart.
std::filesystem::path kitScratch(const char* name) {
  std::error_code ec;
  const std::filesystem::path base =
      std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
  return base / (std::string("kit_network_bench_") + std::to_string(::getpid()) + "_" + name);
}

void kit_multipart_file_ours(benchmark::State& state) {
  const auto path = kitScratch("ours");
  for (auto _ : state) {
    // A new encoder and output stream in each iteration, so each run writes the whole file again.
    kits::FABMultipartMimeStreamEncoder encoder(fd::OutputStream::to_file(path, false), "BENCH-BOUNDARY");
    encoder.encode([](kits::FABMultipartMimeStreamEncoder& e) {
      e.addFileData(kitFileBytes(), "events.gz", "application/octet-stream", "log");
    });
    // Checked only after encode has returned, so a failed write still costs the full pass.
    if (encoder.failed()) state.SkipWithError("write failed");
  }
  std::filesystem::remove(path);
}

void kit_multipart_file_raw(benchmark::State& state) {
  const auto path = kitScratch("raw");
  const std::string header =
      "MIME-Version: 1.0\r\n--BENCH-BOUNDARY\r\nContent-Disposition: form-data; name=\"log\"; filename=\"events.gz\"\r\n"
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n";
  const std::string footer = "\r\n--BENCH-BOUNDARY--\r\n";
  for (auto _ : state) {
    // O_TRUNC starts each iteration from an empty file, as the fresh stream does on the other
    // side.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    // A short write counts as a failure; no write is retried.
    ok = ok && ::write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size());
    ok = ok && ::write(fd, kitFileBytes().data(), kitFileBytes().size()) == static_cast<ssize_t>(kitFileBytes().size());
    ok = ok && ::write(fd, footer.data(), footer.size()) == static_cast<ssize_t>(footer.size());
    // Closed even after a failed write, so no descriptor leaks across iterations.
    if (fd >= 0) ::close(fd);
    if (!ok) state.SkipWithError("write failed");
  }
  std::filesystem::remove(path);
}

}  // namespace

// Each side runs three times, interleaved with the other, and reports the median.
void kitAdd(const char* name, void (*fn)(benchmark::State&)) {
  // Real time is used because the GET work runs on other threads than the timed one.
  benchmark::RegisterBenchmark(name, fn)
      ->UseRealTime()
      ->MinWarmUpTime(0.5)
      ->MinTime(1.0)
      ->Repetitions(3)
      ->ReportAggregatesOnly(true);
}

int main(int argc, char** argv) {
  // The platform's session classes, as the booted device has them: the
  // client passes through to net::Session.
  net::register_runtime_classes();
  kitAdd("kit_get_sequential/ours", kit_get_sequential_ours);
  kitAdd("kit_get_sequential/raw", kit_get_sequential_raw);
  kitAdd("kit_multipart_file/ours", kit_multipart_file_ours);
  kitAdd("kit_multipart_file/raw", kit_multipart_file_raw);
  // On an unknown argument this returns before the clients are reset.
  if (bench::run_interleaved(argc, argv) != 0) return 1;
  // The clients go first, so their invalidate calls run while the platform state still exists.
  kitClients().reset();
  platform::net::reset_for_testing();
  return 0;
}
