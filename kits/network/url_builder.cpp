// FABURLBuilder.
#include "kits/network/url_builder.h"

namespace kits {

namespace fd = platform::foundation;

FABURLBuilder FABURLBuilder::URLWithBase(std::string_view base) {
  FABURLBuilder builder;
  // The base is appended without escaping, so it must already be valid URL text.
  builder.appendComponent(base);
  return builder;
}

std::string FABURLBuilder::escapeString(std::string_view text) {
  return fd::percent_encode(text, fd::charsets::legacy_escape_keep);
}

void FABURLBuilder::appendComponent(std::string_view component) { URLString_.append(component); }

void FABURLBuilder::escapeAndAppendComponent(std::string_view component) { URLString_.append(escapeString(component)); }

void FABURLBuilder::appendValueForQueryParam(const fd::Value& value, std::string_view name) {
  if (value.is_null()) return;
  // The count picks the separator. Appending ("a","1") and then ("b","x y") gives "?a=1&b=x%20y".
  URLString_.append(queryParams_ == 0 ? "?" : "&");
  ++queryParams_;
  URLString_.append(name);
  URLString_.append("=");
  URLString_.append(escapeString(value.is_string() ? *value.string() : fd::describe(value)));
}

// The string is parsed again on each call; nothing is cached.
std::optional<fd::Url> FABURLBuilder::URL() const { return fd::Url::parse(URLString_); }

}  // namespace kits
