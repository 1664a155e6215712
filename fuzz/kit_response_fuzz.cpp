// A kit server's answer through the kit network layer's classification:
// status, Retry-After, Content-Type and the request's Accept and
// Accept-Charset. Input: five lines (status, Retry-After, Content-Type,
// Accept, Accept-Charset); an empty line leaves that value out, a missing
// status line gives a response without a status.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "kits/network/network_client.h"
#include "kits/network/response_handler.h"

namespace {

// Splits the text at '\n' into exactly five strings: at most five pieces are taken and anything
// after the fifth line is ignored, while a short input is padded with empty strings. For example,
// "200\n5" gives {"200", "5", "", "", ""}.
std::vector<std::string> kitResponseLines(std::string_view text) {
  std::vector<std::string> lines;
  while (lines.size() < 5) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    // Skips past the newline itself, so the next piece starts on the following line.
    text.remove_prefix(end + 1);
  }
  lines.resize(5);
  return lines;
}

// Header values never hold line breaks or NULs on the wire.
bool kitResponseUsable(const std::string& value) {
  // The length argument keeps the NUL inside the set; a bare literal would end at it and search
  // only for CR and LF.
  return !value.empty() && value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fd = platform::foundation;
  namespace net = platform::net;
  using kits::FABNetworkResponseHandler;
  fuzz::quiet_console();
  // Every value comes from the input's first five lines; a line that is left out or empty counts
  // as absent from here on.
  const auto lines = kitResponseLines(std::string_view(reinterpret_cast<const char*>(data), size));

  net::Headers headers;
  if (kitResponseUsable(lines[1])) headers.set("Retry-After", lines[1]);
  if (kitResponseUsable(lines[2])) headers.set("Content-Type", lines[2]);
  net::Response response;
  response.url = *fd::Url::parse("https://settings.example.net/x");
  response.header_fields = headers;
  // An empty status line leaves the response without a status, which is the no-status case the
  // input format promises.
  if (!lines[0].empty()) {
    char* end = nullptr;
    const long status = std::strtol(lines[0].c_str(), &end, 10);
    // A status is set only when strtol read at least one digit and the value lies in 0 to 999.
    // "200x" still gives 200, while "abc" or "1000" give no status.
    if (end != lines[0].c_str() && status >= 0 && status <= 999) response.status = static_cast<int>(status);
  }
  net::Request request(*fd::Url::parse("https://settings.example.net/x"));
  if (kitResponseUsable(lines[3])) request.headers.set("Accept", lines[3]);
  if (kitResponseUsable(lines[4])) request.headers.set("Accept-Charset", lines[4]);

  // If the callback never runs, these starting values fail the checks below: 99 is above the type
  // limit, and -1 matches no status.
  unsigned type = 99;
  int status = -1;
  FABNetworkResponseHandler::clientResponseType(&response, [&](unsigned t, int s) {
    type = t;
    status = s;
  });
  fuzz::check(type <= 4);
  // The callback reports the response's own status, or 0 when the response has none.
  fuzz::check(status == response.status.value_or(0));
  const auto error = FABNetworkResponseHandler::errorForResponse(&response, type, status);
  // An error exists exactly when the type is not 0, and it then carries four user_info entries.
  fuzz::check(error.has_value() == (type != 0));
  if (error) fuzz::check(error->user_info.size() == 4);

  const double retry = FABNetworkResponseHandler::retryValueForResponse(&response);
  fuzz::check(!std::isnan(retry) && retry >= 0);
  // For every tried count, including 0 and a large 64, the delay stays finite, positive and no
  // greater than the client's maximum.
  for (std::uint64_t tries : {0u, 1u, 9u, 64u}) {
    const double delay = kits::FABNetworkClient::computeDelayForResponse(&response, tries);
    fuzz::check(std::isfinite(delay) && delay > 0 && delay <= kits::kFABNetworkClientMaximumRetryDelay);
  }

  const bool matches = FABNetworkResponseHandler::contentTypeForResponseMatchesRequest(&response, request);
  // A request without Accept always counts as a match.
  if (!request.headers.contains("Accept")) fuzz::check(matches);
  bool called = false;
  FABNetworkResponseHandler::handleCompletedResponse(&response, request, std::nullopt,
                                                     [&](bool retryDue, std::optional<fd::Error> e) {
                                                       called = true;
                                                       fuzz::check(retryDue == (type >= 3));
                                                       // Only a type-0 response whose content type matches
                                                       // completes without an error.
                                                       fuzz::check(e.has_value() == !(type == 0 && matches));
                                                     });
  // The completion must have run before handleCompletedResponse returned.
  fuzz::check(called);
  return 0;
}
