#pragma once
// The answers upload request of one packaged file: POST to the events
// endpoint with the ten headers in order (the file itself is the body, sent
// by the uploader), and the file's unique name. Pure; any thread.
#include <filesystem>
#include <string>

#include "platform/foundation/url.h"
#include "platform/net/http.h"

namespace kits {

// The current whole seconds since 1970, truncated, in decimal.
std::string ANSCurrentTimestampString();
// The packaged file's base name, which is also its multipart boundary.
std::string ANSUploadUniqueName(const std::filesystem::path& multipartURL);
// "Content-Type", "Content-Length" (the file's size), "User-Agent", the
// developer token, client type, version, display and build versions, the
// API key and the packaged timestamp, in that order.
platform::net::Request ANSUploadRequest(const platform::foundation::Url& answersURL, const std::string& apiKey,
                                        const std::filesystem::path& multipartURL, const std::string& boundary);

}  // namespace kits
