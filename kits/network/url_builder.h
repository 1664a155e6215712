#pragma once
// FABURLBuilder: a request URL from a base, path components and query
// parameters. A builder is confined to the thread that uses it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/url.h"
#include "platform/foundation/value.h"

namespace kits {

class FABURLBuilder {
 public:
  FABURLBuilder() = default;
  // A builder whose URL string starts as `base`, unchanged.
  static FABURLBuilder URLWithBase(std::string_view base);

  // Legacy percent-escaping in UTF-8: only what cannot stand in a URL is
  // escaped; "&", "=", "?" and "/" stay.
  static std::string escapeString(std::string_view text);
  void appendComponent(std::string_view component);
  void escapeAndAppendComponent(std::string_view component);
  // Nothing for a null value. Otherwise "?" (first parameter) or "&", the
  // name unescaped, "=", then the escaped value: a string as it is, any
  // other value as its description text.
  void appendValueForQueryParam(const platform::foundation::Value& value, std::string_view name);
  // nullopt when the string is no valid URL.
  std::optional<platform::foundation::Url> URL() const;

  const std::string& URLString() const { return URLString_; }
  void setURLString(std::string text) { URLString_ = std::move(text); }
  std::uint64_t queryParams() const { return queryParams_; }
  void setQueryParams(std::uint64_t count) { queryParams_ = count; }

 private:
  std::string URLString_;
  std::uint64_t queryParams_ = 0;
};

}  // namespace kits
