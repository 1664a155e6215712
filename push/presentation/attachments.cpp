// Notification attachments and the blocking media download.
#include "push/presentation/attachments.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include "platform/base/thread_safety.h"
#include "platform/os/bundle.h"
#include "platform/os/file_manager.h"
#include "platform/os/preferences.h"
#include "push/client/log.h"
#include "push/client/settings.h"
#include "push/client/utilities.h"
#include "push/delivery/payload.h"

namespace push {

namespace os = platform::os;
namespace dispatch = platform::dispatch;
namespace fs = std::filesystem;

namespace {

// File extensions accepted for attachments; matched case-sensitively.
constexpr std::array<std::string_view, 13> kSupportedExtensions = {
    "aiff", "wav", "mp3", "mp4", "jpg", "jpeg", "png", "gif", "mpeg", "mpg", "avi", "m4a", "m4v"};

// MIME types mapped to the extension given to a downloaded file whose URL had none.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kMimeExtensions = {{
    {"audio/aiff", "aiff"},
    {"audio/x-wav", "wav"},
    {"audio/mpeg", "mp3"},
    {"video/mp4", "mp4"},
    {"image/jpeg", "jpeg"},
    {"image/jpg", "jpg"},
    {"image/png", "png"},
    {"image/gif", "gif"},
    {"video/mpeg", "mpeg"},
    {"video/mpg", "mpg"},
    {"video/avi", "avi"},
    {"sound/m4a", "m4a"},
    {"video/m4v", "m4v"},
}};

bool isSupportedExtension(std::string_view extension) {
  for (std::string_view supported : kSupportedExtensions) {
    if (supported == extension) return true;
  }
  return false;
}

// Example: "a.b.c" gives ["a", "b", "c"], "abc" gives ["abc"], ".png" gives ["", "png"], and a
// trailing dot gives an empty last part.
std::vector<std::string> splitAtDots(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    parts.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

foundation::Error posixError(int code, const fs::path& path) {
  return foundation::Error("NSPOSIXErrorDomain", code,
                           {{"NSLocalizedDescription", std::string(std::strerror(code))},
                            {std::string(foundation::key_file_path), path.string()}});
}

void logDownloadError(const std::string& urlText) {
  RerAvirorSettings::reraviror_Log(kLogError,
                                   "Encountered an error while attempting to download file with URL: " + urlText);
}

// Appends the file name to the array under kCachedMediaKey; a missing or non-array value starts a
// new array, and duplicates are not checked.
void appendCachedMedia(const std::string& fileName) {
  os::UserDefaults& defaults = os::UserDefaults::standard();
  foundation::Array names;
  if (auto stored = defaults.object(kCachedMediaKey); stored && stored->array()) names = *stored->array();
  names.emplace_back(fileName);
  defaults.set(kCachedMediaKey, std::optional<foundation::Value>(std::in_place, std::move(names)));
  defaults.synchronize();
}

}  // namespace

// Example: "a.b.jpg" gives "jpg"; "png" alone (one part) and "photo.PNG" give nullopt.
std::optional<std::string> supportedFileExtension(std::string_view fileName) {
  std::vector<std::string> parts = splitAtDots(fileName);
  if (parts.size() < 2 || !isSupportedExtension(parts.back())) return std::nullopt;
  return parts.back();
}

// The first exact match wins; an unknown type gives nullopt.
std::optional<std::string> fileExtensionForMimeType(std::string_view mimeType) {
  for (const auto& [mime, extension] : kMimeExtensions) {
    if (mime == mimeType) return std::string(extension);
  }
  return std::nullopt;
}

// The first item with the name decides; an item without a value gives nullopt.
std::optional<std::string> valueFromQueryParameter(const foundation::Url& url, std::string_view name) {
  auto items = foundation::UrlComponents(url).query_items();
  if (!items) return std::nullopt;
  for (const auto& item : *items) {
    if (item.name == name) return item.value;
  }
  return std::nullopt;
}

// ---- DirectDownloadDelegate ----

DirectDownloadDelegate::DirectDownloadDelegate(fs::path path) : path_(std::move(path)) {
  // Any existing file at the path is removed first, then the file is opened for writing; an open
  // failure is kept in error_, which downloadItemAtURL checks before starting.
  std::error_code ignored;
  fs::remove(path_, ignored);
  file_ = std::fopen(path_.c_str(), "wb");
  if (!file_) error_ = posixError(errno, path_);
}

DirectDownloadDelegate::~DirectDownloadDelegate() {
  platform::MutexLock lock(mutex_);
  closeLocked();
}

void DirectDownloadDelegate::setWaitingRunLoop(dispatch::RunLoop* loop) {
  platform::MutexLock lock(mutex_);
  waiting_ = loop;
}

std::shared_ptr<const net::Response> DirectDownloadDelegate::response() const {
  platform::MutexLock lock(mutex_);
  return response_;
}

std::optional<foundation::Error> DirectDownloadDelegate::error() const {
  platform::MutexLock lock(mutex_);
  return error_;
}

bool DirectDownloadDelegate::isDone() const {
  platform::MutexLock lock(mutex_);
  return done_;
}

// Only the first error is kept; later ones are dropped.
void DirectDownloadDelegate::recordErrorLocked(std::optional<foundation::Error> error) {
  if (error && !error_) error_ = std::move(error);
}

void DirectDownloadDelegate::closeLocked() {
  if (!file_) return;
  // The handle is cleared before fclose so the file is closed only once; a close failure is
  // recorded.
  std::FILE* file = std::exchange(file_, nullptr);
  if (std::fclose(file) != 0) recordErrorLocked(posixError(errno, path_));
}

void DirectDownloadDelegate::did_receive_response(net::Session&, net::DataTask&, const net::Response& response,
                                                  std::function<void(net::ResponseDisposition)> handler) {
  bool accepted = true;
  {
    platform::MutexLock lock(mutex_);
    response_ = std::make_shared<const net::Response>(response);
    // A response without a status is accepted; example: status 404 cancels the task and records a
    // bad-server-response error naming the failing URL.
    if (response.status && (*response.status < 200 || *response.status > 299)) {
      accepted = false;
      recordErrorLocked(foundation::Error(
          std::string(foundation::url_error::domain), foundation::url_error::bad_server_response,
          {{"NSLocalizedDescription", "HTTP status " + std::to_string(*response.status)},
           {std::string(foundation::key_failing_url_string), response.url.absolute_string()}}));
    }
  }
  handler(accepted ? net::ResponseDisposition::allow : net::ResponseDisposition::cancel);
}

void DirectDownloadDelegate::did_receive_data(net::Session&, net::DataTask& task, const net::Bytes& data) {
  bool failed = false;
  {
    platform::MutexLock lock(mutex_);
    // Data after an error or after the file was closed is ignored.
    if (!file_ || error_) return;
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
      recordErrorLocked(posixError(errno, path_));
      failed = true;
    }
  }
  // Cancel happens outside the lock, since it may call back into this delegate.
  if (failed) task.cancel();
}

// Both completion and session invalidation end the download; finish returns early after the first.
void DirectDownloadDelegate::did_complete(net::Session&, net::Task&, std::optional<foundation::Error> error) {
  finish(std::move(error));
}

void DirectDownloadDelegate::did_become_invalid(net::Session&, std::optional<foundation::Error> error) {
  finish(std::move(error));
}

void DirectDownloadDelegate::finish(std::optional<foundation::Error> error) {
  platform::MutexLock lock(mutex_);
  recordErrorLocked(std::move(error));
  closeLocked();
  // The file is closed and any error recorded before this check, so even a repeated call sees them
  // settled.
  if (done_) return;
  done_ = true;
  // Under the lock, so the waiting thread cannot see "done" and leave first.
  if (waiting_) waiting_->perform([] {});
}

// Blocks the calling thread until the download ends and returns the response's MIME type, or
// nullopt with *error set (when error is non-null).
std::optional<std::string> downloadItemAtURL(const foundation::Url& url, const fs::path& file,
                                             std::optional<foundation::Error>* error) {
  auto delegate = std::make_shared<DirectDownloadDelegate>(file);
  if (auto failure = delegate->error()) {
    if (error) *error = std::move(failure);
    return std::nullopt;
  }
  dispatch::RunLoop& loop = dispatch::RunLoop::current();
  delegate->setWaitingRunLoop(&loop);

  auto session = net::Session::make(net::Configuration::default_config(), delegate);
  auto task = session->data_task(net::Request(url));
  task->resume();
  // The session invalidates itself once the task ends, which later also delivers
  // did_become_invalid.
  session->finish_tasks_and_invalidate();
  while (!delegate->isDone()) {
    // Runs the current run loop in one-second slices, so even a missed wake-up delays the return
    // by at most a second.
    loop.run_until([&delegate] { return delegate->isDone(); }, std::chrono::seconds(1));
  }

  if (auto failure = delegate->error()) {
    if (error) *error = std::move(failure);
    return std::nullopt;
  }
  auto response = delegate->response();
  // A successful download whose response has no MIME type also returns nullopt, with no error set.
  return response ? response->mime_type : std::nullopt;
}

namespace RerAvirorHelper {

fs::path mediaFolder() { return os::FileManager::shared().url_for(os::Directory::caches); }

// Returns the file name only, relative to mediaFolder, and lists it under kCachedMediaKey; every
// failure returns nullopt.
std::optional<std::string> downloadMediaAndSaveInBundle(const std::string& urlText) {
  try {
    std::optional<foundation::Url> url = foundation::Url::parse(urlText);
    if (!url) {
      logDownloadError(urlText);
      return std::nullopt;
    }
    std::optional<std::string> extension;
    if (std::string ext = url->path_extension(); !ext.empty()) extension = std::move(ext);
    // A URL path with an unsupported extension is not downloaded at all and nothing is logged.
    if (extension && !isSupportedExtension(*extension)) return std::nullopt;

    // A random 10-character name keeps downloads from overwriting one another.
    std::string fileName = randomStringWithLength(10);
    if (extension) fileName += "." + *extension;
    const fs::path folder = mediaFolder();
    const fs::path filePath = folder / fileName;

    std::optional<foundation::Error> error;
    std::optional<std::string> mimeType = downloadItemAtURL(*url, filePath, &error);
    // A failed download is logged and any partly written file removed.
    if (error) {
      logDownloadError(urlText);
      std::error_code ignored;
      fs::remove(filePath, ignored);
      return std::nullopt;
    }

    // Without an extension in the URL: example, MIME type "image/jpeg" gives "jpeg"; with no MIME
    // type, a "filename=clip.mp4" query parameter gives "mp4".
    if (!extension) {
      if (!mimeType || mimeType->empty()) {
        if (auto name = valueFromQueryParameter(*url, "filename")) extension = supportedFileExtension(*name);
      } else {
        extension = fileExtensionForMimeType(*mimeType);
      }
      // The file stays where it is, unlisted.
      if (!extension || !isSupportedExtension(*extension)) return std::nullopt;
      std::string named = fileName + "." + *extension;
      // Renamed so the file carries its extension; a failed move is logged and nothing is
      // returned.
      if (!os::FileManager::shared().move_item(filePath, folder / named)) {
        logDownloadError(urlText);
        return std::nullopt;
      }
      fileName = std::move(named);
    }

    appendCachedMedia(fileName);
    return fileName;
  } catch (const std::exception& exception) {
    RerAvirorSettings::reraviror_Log(kLogError, "RerAviror encountered an exception while downloading file (" +
                                                    urlText + "), exception: " + exception.what());
    return std::nullopt;
  }
}

// Payload attachments without a dictionary leave the content untouched; otherwise the content's
// attachments are replaced by the ones collected here.
void addAttachments(const OSNotificationPayload& payload, notify::Content& content) {
  const std::optional<foundation::Dict>& attachments = payload.attachments();
  if (!attachments) return;
  std::vector<notify::Attachment> collected;
  for (const auto& [identifier, value] : *attachments) {
    const std::string* text = value.string();
    // Non-string attachment values are skipped.
    if (!text) continue;
    std::string media = trimURLSpacing(*text).value_or("");
    std::optional<fs::path> file;
    auto url = foundation::Url::parse(media);
    // Web URLs are downloaded into the media folder; anything else names a main-bundle resource.
    if (url && isWWWScheme(*url)) {
      if (auto name = downloadMediaAndSaveInBundle(media)) file = mediaFolder() / *name;
    } else {
      std::vector<std::string> parts = splitAtDots(media);
      if (parts.size() < 2) continue;
      std::string extension = parts.back();
      parts.pop_back();
      std::string name;
      // Example: "sounds.alert.wav" looks up resource "sounds.alert" with extension "wav".
      for (std::size_t i = 0; i < parts.size(); ++i) name += (i ? "." : "") + parts[i];
      file = os::Bundle::main().path_for_resource(name, extension);
    }
    // An attachment needs its file: a missing one is a creation error.
    std::error_code ec;
    if (!file || !fs::is_regular_file(*file, ec)) continue;
    // The attachment keeps the payload's key as its identifier and points at the local file URL.
    collected.push_back(notify::Attachment{identifier, foundation::Url::file(*file), {}});
  }
  content.attachments = std::move(collected);
}

}  // namespace RerAvirorHelper
}  // namespace push
