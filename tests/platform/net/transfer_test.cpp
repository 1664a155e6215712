// Downloads (file lifecycle, resume data, resuming) and uploads (file, stream, progress).
#include "fixture.h"

#include <fstream>
#include <mutex>

#include "platform/os/file_manager.h"
#include "platform/testing/files.h"

namespace platform::net::test {
namespace {

namespace ue = foundation::url_error;

// Fills n bytes with 'a' to 'z' repeating, so each byte depends on its offset mod 26; for example
// offset 27 holds 'b', and a misplaced or shifted range fails the content comparisons.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class TransferTest : public NetTest {
 protected:
  static constexpr std::size_t kSize = 200000;
  // /stall sends only the first kStallAt bytes, so the resume tests expect a partial file of 50000
  // bytes and a request for "bytes=50000-".
  static constexpr std::size_t kStallAt = 50000;

  void SetUp() override {
    NetTest::SetUp();
    // Filled before the server is added and booted, because the handlers capture this and read
    // body_ on the server's threads.
    body_ = pattern(kSize);
    server_ = &add_server(kHost, [this](TestServer& s, TestServer&) {
      s.Get("/file", [this](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
        res.set_header("ETag", etag());
        res.set_header("Content-Disposition", "attachment; filename=\"../../report.pdf\"");
        // If an If-Range no longer matches the current ETag, the status is forced to 200; the
        // restart check further down notes that the body still comes cut to the requested range.
        if (req.has_header("If-Range") && req.get_header_value("If-Range") != etag()) res.status = 200;
        res.set_content(body_, "application/octet-stream");
      });
      s.Get("/stall", [this](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
        res.set_header("ETag", etag());
        // The provider declares kSize bytes but serves only the prefix, so the client sees a body
        // that stops at 50000 of 200000. Returning false once the offset reaches kStallAt ends the
        // response early, after waiting at most 1000 × 10 ms = 10 s or until stop_stall_ is set.
        res.set_content_provider(kSize, "application/octet-stream", [this](std::size_t offset, std::size_t, ::testing::fakes::DataSink& sink) {
          if (offset >= kStallAt) {
            // Hold the rest until the test lets go (bounded).
            for (int i = 0; i < 1000 && !stop_stall_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
          }
          // Writes from the given offset up to the stall point; from offset 0 that is the whole
          // 50000-byte prefix in one call.
          sink.write(body_.data() + offset, kStallAt - offset);
          return true;
        });
      });
      // Replies "<body size>:<Transfer-Encoding>", so one string shows both the length received
      // and whether it came chunked, e.g. "30000:" or "12345:chunked".
      auto echo = [](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
        res.set_content(std::to_string(req.body.size()) + ":" + req.get_header_value("Transfer-Encoding"), "text/plain");
      };
      s.Post("/upload", echo);
      s.Put("/upload", echo);
    });
    boot();
  }
  void TearDown() override {
    // Set before the base teardown, so a /stall handler still in its wait loop leaves it at its
    // next 10 ms check instead of holding a server thread for up to 10 s.
    stop_stall_ = true;
    NetTest::TearDown();
  }

  std::string body_;
  // Read by the server's threads, changed by the test between requests:
  // those are ordered only through the socket, so it is held under a lock.
  std::string etag() const {
    std::lock_guard lock(etag_lock_);
    return etag_;
  }
  void set_etag(std::string value) {
    std::lock_guard lock(etag_lock_);
    etag_ = std::move(value);
  }
  mutable std::mutex etag_lock_;
  // Quoted as an entity tag; set_etag changes it mid-test to make a later If-Range mismatch.
  std::string etag_ = "\"v1\"";
  // Atomic because the test thread writes it while the server threads poll it.
  std::atomic<bool> stop_stall_{false};
  TestServer* server_ = nullptr;
};

TEST_F(TransferTest, DownloadFileExistsDuringFinishAndIsRemovedAfter) {
  auto delegate = std::make_shared<RecordingDelegate>();
  std::optional<Url> seen;
  std::string content;
  // The temporary file can be read only inside this callback. The suggested name shows that the
  // "../../" of the Content-Disposition filename was stripped.
  delegate->on_download_finished = [&](DownloadTask& task, const Url& location) {
    seen = location;
    content = platform::testing::read_file(location.file_path());
    EXPECT_EQ(task.response()->suggested_filename, "report.pdf");
  };
  auto session = Session::make(Configuration::ephemeral(), delegate);
  auto task = session->download_task(Request(https("/file")));
  task->resume();
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
  EXPECT_FALSE(delegate->error);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(content == body_);
  // The file must sit in the temporary directory, carry the CFNetworkDownload_ prefix and the tmp
  // extension, and be gone once the task has completed.
  auto tmp = os::FileManager::shared().url_for(os::Directory::temporary);
  EXPECT_EQ(seen->file_path().parent_path(), tmp);
  EXPECT_EQ(seen->file_path().filename().string().rfind("CFNetworkDownload_", 0), 0u);
  EXPECT_EQ(seen->path_extension(), "tmp");
  EXPECT_FALSE(fs::exists(seen->file_path()));
  EXPECT_EQ(delegate->collapsed(), (std::vector<std::string>{"wrote", "download-finished", "metrics", "complete"}));
  EXPECT_EQ(task->bytes_received(), static_cast<std::int64_t>(kSize));

  // The same with a completion handler.
  std::atomic<bool> done{false};
  bool existed = false;
  std::optional<Url> location;
  session->download_task(Request(https("/file")), [&](std::optional<Url> l, std::shared_ptr<const Response> r, std::optional<Error> e) {
    EXPECT_FALSE(e);
    EXPECT_EQ(r->status, 200);
    location = l;
    existed = l && fs::exists(l->file_path());
    done = true;
  })->resume();
  ASSERT_TRUE(wait_until([&] { return done.load(); }));
  EXPECT_TRUE(existed);
  ASSERT_TRUE(location);
  // The handler saw the file, and it is removed only after the handler returns, so this polls
  // rather than checking once.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(location->file_path()); }));
}

TEST_F(TransferTest, CancelWithResumeDataThenResumeWithRange) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = Session::make(Configuration::ephemeral(), delegate);
  auto task = session->download_task(Request(https("/stall")));
  task->resume();
  // Cancelling only after the whole prefix has arrived makes the resume data record exactly 50000
  // bytes.
  ASSERT_TRUE(wait_until([&] { return task->bytes_received() >= static_cast<std::int64_t>(kStallAt); }));
  std::optional<Bytes> resume_data;
  std::atomic<bool> got{false};
  task->cancel_producing_resume_data([&](std::optional<Bytes> d) {
    resume_data = d;
    got = true;
  });
  ASSERT_TRUE(wait_until([&] { return got.load() && delegate->completed(); }));
  ASSERT_TRUE(resume_data);
  ASSERT_TRUE(delegate->error);
  EXPECT_EQ(delegate->error->code, ue::cancelled);
  // The same resume data must also be attached to the cancellation error under key_resume_data.
  EXPECT_EQ(delegate->error->user_info.get(foundation::key_resume_data), foundation::Value(*resume_data));
  // Releases the stalled handler now that the client has given up on /stall.
  stop_stall_ = true;

  // The resumed download asks for the rest of /stall; this server answers /file, so point the data there.
  auto info = foundation::plist::parse(*resume_data);
  ASSERT_TRUE(info);
  auto dict = *info->dict();
  // Only the download URL is replaced; the offset, ETag and local path from the original resume
  // data stay. The result is written back as a binary plist.
  dict.set("NSURLSessionDownloadURL", https("/file").absolute_string());
  auto patched = *foundation::plist::serialize(foundation::Value(dict), foundation::plist::Format::binary);

  auto resumed = std::make_shared<RecordingDelegate>();
  std::string content;
  resumed->on_download_finished = [&](DownloadTask&, const Url& location) {
    content = platform::testing::read_file(location.file_path());
  };
  auto session2 = Session::make(Configuration::ephemeral(), resumed);
  session2->download_task_with_resume_data(patched)->resume();
  ASSERT_TRUE(wait_until([&] { return resumed->completed(); }));
  EXPECT_FALSE(resumed->error) << resumed->error->description();
  auto request = server_->last("/file");
  // The resumed request asks for the rest from offset 50000 and ties it to the ETag current at the
  // time, "v1".
  EXPECT_EQ(request.header("Range"), "bytes=50000-");
  EXPECT_EQ(request.header("If-Range"), etag());
  // The recorded event gives the resume offset and the expected total: 50000 of 200000.
  EXPECT_TRUE(resumed->has("resumed 50000 200000"));
  EXPECT_EQ(content.size(), kSize);
  EXPECT_TRUE(content == body_);

  // A changed entity restarts at 0.
  set_etag("\"v2\"");
  auto again = std::make_shared<RecordingDelegate>();
  std::string restarted;
  again->on_download_finished = [&](DownloadTask&, const Url& location) {
    restarted = platform::testing::read_file(location.file_path());
  };
  auto session3 = Session::make(Configuration::ephemeral(), again);
  // The resumed download consumed its partial file; make a new one for this round.
  auto path = fs::path(*dict.get("NSURLSessionResumeInfoLocalPath").string());
  // Recreates the 50000-byte partial file at the path named in the resume data, so this round
  // starts from the same state as the first.
  std::ofstream(path, std::ios::binary) << body_.substr(0, kStallAt);
  session3->download_task_with_resume_data(patched)->resume();
  ASSERT_TRUE(wait_until([&] { return again->completed(); }));
  EXPECT_FALSE(again->error);
  // cpp-httplib cuts the body to the requested range even when it answers 200,
  // so the 200 carries the last 150000 bytes: the partial file must be
  // replaced by them, not extended.
  EXPECT_TRUE(again->has("resumed 0 150000")) << ::testing::PrintToString(again->collapsed());
  EXPECT_EQ(restarted.size(), kSize - kStallAt);
  EXPECT_TRUE(restarted == body_.substr(kStallAt));
}

TEST_F(TransferTest, UnreadableResumeDataFails) {
  auto session = Session::make(Configuration::ephemeral());
  std::atomic<bool> done{false};
  std::optional<Error> error;
  // Bytes that do not parse as a property list must reach the handler as an error rather than
  // start a transfer.
  session->download_task_with_resume_data(to_bytes("not a property list"), [&](auto, auto, std::optional<Error> e) {
    error = e;
    done = true;
  })->resume();
  ASSERT_TRUE(wait_until([&] { return done.load(); }));
  EXPECT_TRUE(error);
}

TEST_F(TransferTest, ALostDownloadCarriesResumeData) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = Session::make(Configuration::ephemeral(), delegate);
  auto task = session->download_task(Request(https("/stall")));
  task->resume();
  ASSERT_TRUE(wait_until([&] { return task->bytes_received() >= static_cast<std::int64_t>(kStallAt); }));
  os::NetworkState off;
  off.reachable = false;
  // Marking the network unreachable mid-transfer must end the task with network_connection_lost
  // rather than cancelled.
  os::set_network_state(off);
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
  ASSERT_TRUE(delegate->error);
  EXPECT_EQ(delegate->error->code, ue::network_connection_lost);
  auto data = delegate->error->user_info.get(foundation::key_resume_data).data();
  ASSERT_NE(data, nullptr);
  auto info = foundation::plist::parse(*data);
  ASSERT_TRUE(info);
  // The resume data must record the 50000 bytes received, the server's ETag and a local file of
  // exactly that size.
  EXPECT_EQ((*info)["NSURLSessionResumeBytesReceived"].as_int(), static_cast<std::int64_t>(kStallAt));
  EXPECT_EQ((*info)["NSURLSessionResumeEntityTag"], foundation::Value(etag()));
  auto path = (*info)["NSURLSessionResumeInfoLocalPath"].string();
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::file_size(*path), kStallAt);
}

TEST_F(TransferTest, UploadsFromFileAndStreams) {
  auto file = root_ / "upload.bin";
  // A 30000-byte file; the echo "30000:" shows a declared length with no chunking, and sent_total
  // must match it.
  std::ofstream(file, std::ios::binary) << pattern(30000);
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = Session::make(Configuration::ephemeral(), delegate);
  Request put(https("/upload"));
  put.method = "PUT";
  session->upload_task(put, Url::file(file))->resume();
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
  EXPECT_FALSE(delegate->error);
  EXPECT_EQ(to_string(delegate->data), "30000:");
  EXPECT_EQ(delegate->sent_total, 30000);
  EXPECT_EQ(server_->last("/upload").method, "PUT");

  // A missing file is a URL error.
  auto missing = std::make_shared<RecordingDelegate>();
  auto session2 = Session::make(Configuration::ephemeral(), missing);
  // A file upload whose source does not exist fails with a URL-domain error, not a file-system
  // one.
  session2->upload_task(put, Url::file(root_ / "absent.bin"))->resume();
  ASSERT_TRUE(wait_until([&] { return missing->completed(); }));
  ASSERT_TRUE(missing->error);
  EXPECT_EQ(missing->error->domain, foundation::url_error::domain);
  EXPECT_EQ(missing->error->code, ue::file_does_not_exist);

  // A streamed body of unknown length goes chunked; a declared length does not.
  for (bool declared : {false, true}) {
    SCOPED_TRACE(declared);
    auto streamed = std::make_shared<RecordingDelegate>();
    streamed->on_body_stream = [](std::function<void(std::shared_ptr<foundation::InputStream>)> h) {
      // The delegate answers the body-stream request with 12345 bytes, giving the same body in
      // both rounds of the loop.
      h(foundation::InputStream::from_data(to_bytes(pattern(12345))));
    };
    auto session3 = Session::make(Configuration::ephemeral(), streamed);
    Request post(https("/upload"));
    post.method = "POST";
    // Only this header differs between the rounds. Without it the length is unknown, so the body
    // goes chunked.
    if (declared) post.headers.set("Content-Length", "12345");
    session3->upload_task_streamed(post)->resume();
    ASSERT_TRUE(wait_until([&] { return streamed->completed(); }));
    EXPECT_FALSE(streamed->error);
    EXPECT_TRUE(streamed->has("body-stream"));
    EXPECT_EQ(to_string(streamed->data), declared ? "12345:" : "12345:chunked");
  }

  // Without a stream from the delegate the task fails.
  auto none = std::make_shared<RecordingDelegate>();
  // Declining task_body_stream leaves the streamed upload with no body, which must end in
  // request_body_stream_exhausted.
  none->declined.insert(Callback::task_body_stream);
  auto session4 = Session::make(Configuration::ephemeral(), none);
  Request post(https("/upload"));
  post.method = "POST";
  session4->upload_task_streamed(post)->resume();
  ASSERT_TRUE(wait_until([&] { return none->completed(); }));
  ASSERT_TRUE(none->error);
  EXPECT_EQ(none->error->code, ue::request_body_stream_exhausted);
}

TEST_F(TransferTest, DataTaskBecomesADownload) {
  auto delegate = std::make_shared<RecordingDelegate>();
  // Answering the response with become_download turns the data task into a download, so "response"
  // comes before the download events.
  delegate->on_response = [](const Response&, std::function<void(ResponseDisposition)> h) { h(ResponseDisposition::become_download); };
  std::string content;
  delegate->on_download_finished = [&](DownloadTask&, const Url& location) {
    content = platform::testing::read_file(location.file_path());
  };
  auto session = Session::make(Configuration::ephemeral(), delegate);
  auto task = session->data_task(Request(https("/file")));
  task->resume();
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
  EXPECT_FALSE(delegate->error);
  EXPECT_TRUE(content == body_);
  EXPECT_EQ(delegate->collapsed(), (std::vector<std::string>{"response", "wrote", "download-finished", "metrics", "complete"}));
  // The task's state can change to completed after the completion callback has run, so this polls.
  EXPECT_TRUE(wait_until([&] { return task->state() == TaskState::completed; }));
}

}  // namespace
}  // namespace platform::net::test
