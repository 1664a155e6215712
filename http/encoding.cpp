// The JSON and property-list encodings: serialize the parameters into the body
// and set the Content-Type header unless the request already has one.
#include "http/encoding.h"

#include "http/af_error.h"
#include "platform/foundation/json.h"
#include "platform/foundation/plist.h"

namespace Duvarel {

namespace json = platform::foundation::json;
namespace plist = platform::foundation::plist;
using platform::foundation::Value;

namespace {

// The request is converted before anything is serialized, so a conversion error wins over any
// encoding error. An absent object returns the converted request untouched. The option bits map
// one-to-one, so options 3 writes pretty-printed output with sorted keys and disallows fragments.
Expected<URLRequest> withJSONBody(const URLRequestConvertible& urlRequest, const std::optional<Value>& object,
                                  unsigned options) {
  Expected<URLRequest> converted = urlRequest.asURLRequest();
  if (!converted || !object) return converted;
  json::WriteOptions write;
  write.pretty = (options & JSONEncoding::prettyPrinted) != 0;
  write.sorted_keys = (options & JSONEncoding::sortedKeys) != 0;
  write.fragments_allowed = (options & JSONEncoding::fragmentsAllowed) != 0;
  auto bytes = json::serialize(*object, write);
  // A serializer failure comes back as parameterEncodingFailed with jsonEncodingFailed wrapping
  // the serializer's own error.
  if (!bytes) {
    return AFError::parameterEncodingFailed(AFError::ParameterEncodingFailureReason::jsonEncodingFailed(bytes.error()));
  }
  URLRequest request = std::move(converted).value();
  // A Content-Type the caller already set is kept, so a custom JSON media type survives. The body
  // is always replaced.
  if (!request.headers.contains("Content-Type")) request.headers.set("Content-Type", "application/json");
  request.body = std::move(bytes).value();
  return request;
}

}  // namespace

// Wraps the parameters as a Value, or leaves the value absent so the helper returns the request
// unchanged.
Expected<URLRequest> JSONEncoding::encode(const URLRequestConvertible& urlRequest,
                                          const std::optional<Parameters>& parameters) const {
  std::optional<Value> object;
  if (parameters) object = Value(*parameters);
  return withJSONBody(urlRequest, object, options);
}

Expected<URLRequest> JSONEncoding::encodeJSONObject(const URLRequestConvertible& urlRequest,
                                                    const std::optional<Value>& jsonObject) const {
  return withJSONBody(urlRequest, jsonObject, options);
}

Expected<URLRequest> PropertyListEncoding::encode(const URLRequestConvertible& urlRequest,
                                                  const std::optional<Parameters>& parameters) const {
  Expected<URLRequest> converted = urlRequest.asURLRequest();
  if (!converted || !parameters) return converted;
  using Reason = AFError::ParameterEncodingFailureReason;
  // Only 100 (XML) and 200 (binary) are accepted. Any other value, for example 300, fails with a
  // cocoa property-list write error whose debug description reads "Unsupported property list
  // format 300". Absent parameters return before this check, so a bad format goes unnoticed when
  // there is nothing to encode.
  if (format != xmlFormat_v1_0 && format != binaryFormat_v1_0) {
    platform::foundation::Error unsupported(
        std::string(platform::foundation::cocoa_error::domain), platform::foundation::cocoa_error::property_list_write_invalid,
        {{std::string(platform::foundation::key_debug_description), "Unsupported property list format " + std::to_string(format)}});
    return AFError::parameterEncodingFailed(Reason::propertyListEncodingFailed(unsupported));
  }
  auto bytes = plist::serialize(Value(*parameters), format == binaryFormat_v1_0 ? plist::Format::binary : plist::Format::xml);
  if (!bytes) return AFError::parameterEncodingFailed(Reason::propertyListEncodingFailed(bytes.error()));
  URLRequest request = std::move(converted).value();
  // An existing Content-Type is left in place, as in the JSON path.
  if (!request.headers.contains("Content-Type")) request.headers.set("Content-Type", "application/x-plist");
  request.body = std::move(bytes).value();
  return request;
}

}  // namespace Duvarel
