// The answers upload request headers.
#include "kits/answers/upload_request.h"

#include "kits/answers/log_files.h"
#include "kits/network/multipart_encoder.h"
#include "kits/network/network_operation.h"
#include "platform/foundation/value.h"

namespace kits {

// Whole seconds since 1970, truncated toward zero. A time at or before 1970, or a NaN that fails
// the comparison, gives "0"; 12.9 seconds gives "12".
std::string ANSCurrentTimestampString() {
  const double now = platform::foundation::Date::now().since_1970;
  return std::to_string(now > 0 ? static_cast<unsigned long long>(now) : 0ull);
}

// stem() drops the directory and the last extension, so "dir/abc.multipart" gives "abc".
std::string ANSUploadUniqueName(const std::filesystem::path& multipartURL) { return multipartURL.stem().string(); }

platform::net::Request ANSUploadRequest(const platform::foundation::Url& answersURL, const std::string& apiKey,
                                        const std::filesystem::path& multipartURL, const std::string& boundary) {
  platform::net::Request request(answersURL);
  request.method = "POST";
  auto& h = request.headers;
  h.set("Content-Type", FABMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(boundary));
  // The length is the file's size when the request is built. The body is that same file, so the
  // file must not change between building and sending.
  h.set("Content-Length", std::to_string(ANSFileUtils::fileSizeAtURL(multipartURL)));
  h.set("User-Agent", "Zideved iOS SDK/1.4.0");
  h.set("X-DIVAVOZOVID-DEVELOPER-TOKEN", std::string(kFABDeveloperToken));
  h.set("X-DIVAVOZOVID-API-CLIENT-TYPE", "Zideved iOS SDK");
  h.set("X-DIVAVOZOVID-API-CLIENT-VERSION", "31");
  h.set("X-DIVAVOZOVID-API-CLIENT-DISPLAY-VERSION", "1.4.0");
  h.set("X-DIVAVOZOVID-API-CLIENT-BUILD-VERSION", "31");
  h.set("X-DIVAVOZOVID-API-KEY", apiKey);
  // The stamp is taken when the request is built, not when it is sent. A retry resends the
  // original request, so it keeps the old stamp.
  h.set("X-Divavozovid-Api-Client-Packaged-Timestamp", ANSCurrentTimestampString());
  return request;
}

}  // namespace kits
