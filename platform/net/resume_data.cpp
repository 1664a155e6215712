// Download resume data: the data a cancelled download produces, its
// parsing for a resumed download, and the task call that asks for it.
#include "platform/net/transfer.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/base/thread_safety.h"
#include "platform/foundation/plist.h"
#include "platform/os/file_manager.h"
#include "platform/os/profile.h"
#include "platform/os/system.h"
#include "platform/net/session_internal.h"
#include "platform/kernel/threads.h"

namespace platform::net {

// Three cases run the handler at once with nullopt: the task already finished, it was already
// cancelled, or it was never started. Otherwise the handler is stored on the transfer for the
// engine to call. Either way cancel() runs afterwards.
void DownloadTask::cancel_producing_resume_data(std::function<void(std::optional<Bytes>)> handler) {
  bool run_now = false;
  {
    platform::MutexLock lk(m_);
    if (finished_ || cancelled_ || !started_) run_now = true;
    else transfer_->resume_data_handler = std::move(handler);
  }
  // The handler is posted after the task lock is released. It is posted before cancel(), so in the
  // delegate queue's call order it comes ahead of any completion that the cancel queues.
  if (run_now) {
    auto h = std::move(handler);
    session_->post([h](Session&, SessionDelegate*) {
      if (h) h(std::nullopt);
    });
  }
  cancel();
}

namespace detail {

// Writes a binary plist with version 2, the URL, the byte count and the local file path. The ETag
// and Last-Modified entries are written only when the response headers carry them. A failed
// serialization returns empty Bytes.
Bytes make_resume_data(const Url& url, std::int64_t received, const fs::path& file, const Headers& h) {
  foundation::Dict d;
  d.set("NSURLSessionResumeInfoVersion", 2);
  d.set("NSURLSessionDownloadURL", url.absolute_string());
  d.set("NSURLSessionResumeBytesReceived", static_cast<long long>(received));
  d.set("NSURLSessionResumeInfoLocalPath", file.string());
  if (auto etag = h.get("ETag")) d.set("NSURLSessionResumeEntityTag", *etag);
  if (auto lm = h.get("Last-Modified")) d.set("NSURLSessionResumeServerDownloadDate", *lm);
  auto bytes = foundation::plist::serialize(foundation::Value(std::move(d)), foundation::plist::Format::binary);
  return bytes ? *bytes : Bytes{};
}

// Returns nullopt unless all of these hold: the plist is a dict, the URL and path are strings, the
// received count is present and not negative (0 is accepted), the URL parses and the path is a
// regular file. *url is written only on success, so `url` must not be null.
std::optional<Transfer::Resume> parse_resume_data(const Bytes& data, std::optional<Url>* url) {
  auto parsed = foundation::plist::parse(data);
  if (!parsed || !parsed->is_dict()) return std::nullopt;
  const auto& v = *parsed;
  auto u = v["NSURLSessionDownloadURL"].string();
  auto path = v["NSURLSessionResumeInfoLocalPath"].string();
  auto received = v["NSURLSessionResumeBytesReceived"].as_int();
  if (!u || !path || !received || *received < 0) return std::nullopt;
  auto parsed_url = Url::parse(*u);
  std::error_code ec;
  // The error_code overload does not throw; a missing file or a stat error gives false.
  if (!parsed_url || !fs::is_regular_file(*path, ec)) return std::nullopt;
  Transfer::Resume r;
  r.offset = *received;
  r.file = *path;
  if (auto e = v["NSURLSessionResumeEntityTag"].string()) r.etag = *e;
  if (auto lm = v["NSURLSessionResumeServerDownloadDate"].string()) r.last_modified = *lm;
  *url = parsed_url;
  return r;
}

}  // namespace detail
}  // namespace platform::net
