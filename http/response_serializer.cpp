// The data, string, JSON and property-list serializers in their data and
// download forms, with the empty-body status codes (204, 205).
#include "http/response_serializer.h"

#include <array>
#include <memory>

#include "platform/foundation/json.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/text.h"
#include "platform/os/file_manager.h"

namespace Duvarel {

namespace foundation = platform::foundation;
using foundation::Bytes;
using Reason = AFError::ResponseSerializationFailureReason;

namespace {

bool emptyStatus(const HTTPURLResponse& response) {
  // A missing response or a missing status counts as non-empty; only a status of 204 or 205 is
  // true.
  return response && response->status && emptyDataStatusCodes().count(*response->status) != 0;
}

// Wraps a reason into the responseSerializationFailed error every serializer here returns.
AFError failed(Reason reason) { return AFError::responseSerializationFailed(std::move(reason)); }

// The whole file, or inputFileNil / inputFileReadFailed.
Expected<Bytes> readFile(const std::optional<foundation::Url>& fileURL) {
  // An absent URL and a non-file URL fail differently: inputFileNil, versus inputFileReadFailed
  // carrying the URL.
  if (!fileURL) return failed(Reason::inputFileNil());
  if (!fileURL->is_file_url()) return failed(Reason::inputFileReadFailed(*fileURL));
  // The whole file is read into memory at once.
  auto bytes = platform::os::FileManager::shared().read(fileURL->file_path());
  if (!bytes) return failed(Reason::inputFileReadFailed(*fileURL));
  return std::move(bytes).value();
}

// Adapts a function over bytes into a download serializer: an incoming error returns first, then
// the file is read, and dataFunction sees only the contents, with an error argument that is always
// nullopt.
template <class Value, class F>
DownloadResponseSerializer<Value> fromFile(F dataFunction) {
  return DownloadResponseSerializer<Value>(
      [dataFunction](const std::optional<URLRequest>&, const HTTPURLResponse& response,
                     const std::optional<foundation::Url>& fileURL, const std::optional<Error>& error) -> Result<Value> {
        if (error) return Result<Value>::failure(*error);
        // The file is read before dataFunction's 204/205 check, so a missing file fails even for
        // an empty-body status.
        Expected<Bytes> contents = readFile(fileURL);
        if (!contents) return Result<Value>::failure(contents.error());
        // contents is always engaged here, so dataFunction may dereference it.
        return dataFunction(response, std::optional<Bytes>(std::move(contents).value()), std::nullopt);
      });
}

}  // namespace

const std::set<int>& emptyDataStatusCodes() {
  // The language runs this initializer once, on the first call, even when first calls are
  // concurrent.
  static const std::set<int> codes = [] {
    constexpr std::array<int, 2> list{204, 205};
    return std::set<int>(list.begin(), list.end());
  }();
  return codes;
}

Result<Bytes> serializeResponseData(const HTTPURLResponse& response, const std::optional<Bytes>& data,
                                    const std::optional<Error>& error) {
  if (error) return Result<Bytes>::failure(*error);
  // A 204 or 205 gives empty bytes even when the body has content.
  if (emptyStatus(response)) return Result<Bytes>::success(Bytes());
  // Present but empty data succeeds with empty bytes; only absent data fails.
  if (!data) return Result<Bytes>::failure(failed(Reason::inputDataNil()));
  return Result<Bytes>::success(*data);
}

Result<std::string> serializeResponseString(std::optional<StringEncoding> encoding, const HTTPURLResponse& response,
                                            const std::optional<Bytes>& data, const std::optional<Error>& error) {
  if (error) return Result<std::string>::failure(*error);
  // An empty-body status gives an empty string without looking at the encoding or charset.
  if (emptyStatus(response)) return Result<std::string>::success(std::string());
  if (!data) return Result<std::string>::failure(failed(Reason::inputDataNil()));
  StringEncoding chosen = StringEncoding::iso_latin1;
  if (encoding) {
    chosen = *encoding;
  } else if (response && response->text_encoding_name) {
    auto named = foundation::text::encoding_for_iana_name(*response->text_encoding_name);
    // The failure carries invalidStringEncoding rather than the charset name, and no decoding is
    // tried.
    if (!named) return Result<std::string>::failure(failed(Reason::stringSerializationFailed(invalidStringEncoding)));
    chosen = *named;
  }
  std::optional<std::string> text = foundation::text::decode(*data, chosen);
  // A decode failure reports the encoding that was tried, whether given, named by the response or
  // the Latin-1 fallback.
  if (!text) return Result<std::string>::failure(failed(Reason::stringSerializationFailed(chosen)));
  return Result<std::string>::success(std::move(*text));
}

Result<JSONValue> serializeResponseJSON(unsigned options, const HTTPURLResponse& response,
                                        const std::optional<Bytes>& data, const std::optional<Error>& error) {
  if (error) return Result<JSONValue>::failure(*error);
  if (emptyStatus(response)) return Result<JSONValue>::success(JSONValue());
  // Unlike the data and string serializers, zero bytes fail here. Example: a 200 with an empty
  // body gives inputDataNilOrZeroLength, while a 204 gives a null JSONValue.
  if (!data || data->empty()) return Result<JSONValue>::failure(failed(Reason::inputDataNilOrZeroLength()));
  foundation::json::ReadOptions read;
  // Example: options 5 (mutableContainers | allowFragments) sets both flags; only bits 1 and 4 are
  // read.
  read.allow_fragments = (options & JSONReadingOptions::allowFragments) != 0;
  read.mutable_containers = (options & JSONReadingOptions::mutableContainers) != 0;
  auto parsed = foundation::json::parse(std::span<const std::uint8_t>(*data), read);
  // The parser's error is kept inside the jsonSerializationFailed reason.
  if (!parsed) return Result<JSONValue>::failure(failed(Reason::jsonSerializationFailed(parsed.error())));
  return Result<JSONValue>::success(std::move(parsed).value());
}

Result<JSONValue> serializeResponsePropertyList(std::uint64_t /*options*/, const HTTPURLResponse& response,
                                                const std::optional<Bytes>& data, const std::optional<Error>& error) {
  if (error) return Result<JSONValue>::failure(*error);
  if (emptyStatus(response)) return Result<JSONValue>::success(JSONValue());
  if (!data || data->empty()) return Result<JSONValue>::failure(failed(Reason::inputDataNilOrZeroLength()));
  // The bytes are parsed with no options.
  auto parsed = foundation::plist::parse(std::span<const std::uint8_t>(*data));
  if (!parsed) return Result<JSONValue>::failure(failed(Reason::propertyListSerializationFailed(parsed.error())));
  return Result<JSONValue>::success(std::move(parsed).value());
}

namespace DataRequestSerializers {

DataResponseSerializer<Bytes> data() {
  return DataResponseSerializer<Bytes>([](const std::optional<URLRequest>&, const HTTPURLResponse& response,
                                          const std::optional<Bytes>& body, const std::optional<Error>& error) {
    return serializeResponseData(response, body, error);
  });
}

DataResponseSerializer<std::string> string(std::optional<StringEncoding> encoding) {
  // The encoding sits in a shared const cell, so copies of the serializer share one value.
  auto cell = std::make_shared<const std::optional<StringEncoding>>(encoding);
  return DataResponseSerializer<std::string>([cell](const std::optional<URLRequest>&, const HTTPURLResponse& response,
                                                    const std::optional<Bytes>& body, const std::optional<Error>& error) {
    return serializeResponseString(*cell, response, body, error);
  });
}

DataResponseSerializer<JSONValue> json(unsigned options) {
  // options is captured by value; each call passes it on unchanged.
  return DataResponseSerializer<JSONValue>([options](const std::optional<URLRequest>&, const HTTPURLResponse& response,
                                                     const std::optional<Bytes>& body, const std::optional<Error>& error) {
    return serializeResponseJSON(options, response, body, error);
  });
}

DataResponseSerializer<JSONValue> propertyList(std::uint64_t options) {
  return DataResponseSerializer<JSONValue>([options](const std::optional<URLRequest>&, const HTTPURLResponse& response,
                                                     const std::optional<Bytes>& body, const std::optional<Error>& error) {
    return serializeResponsePropertyList(options, response, body, error);
  });
}

}  // namespace DataRequestSerializers

namespace DownloadRequestSerializers {

DownloadResponseSerializer<Bytes> data() {
  return fromFile<Bytes>([](const HTTPURLResponse& response, const std::optional<Bytes>& contents,
                            const std::optional<Error>&) -> Result<Bytes> {
    // The file has already been read whole, so a 204/205 gives empty bytes even when the file has
    // content.
    if (emptyStatus(response)) return Result<Bytes>::success(Bytes());
    return Result<Bytes>::success(*contents);
  });
}

DownloadResponseSerializer<std::string> string(std::optional<StringEncoding> encoding) {
  auto cell = std::make_shared<const std::optional<StringEncoding>>(encoding);
  return fromFile<std::string>([cell](const HTTPURLResponse& response, const std::optional<Bytes>& contents,
                                      const std::optional<Error>& error) {
    // fromFile passes nullopt as the error, so the string rules start at the empty-status check.
    return serializeResponseString(*cell, response, contents, error);
  });
}

DownloadResponseSerializer<JSONValue> json(unsigned options) {
  return fromFile<JSONValue>([options](const HTTPURLResponse& response, const std::optional<Bytes>& contents,
                                       const std::optional<Error>& error) {
    // As with strings, an empty file fails only when the status is not 204 or 205.
    return serializeResponseJSON(options, response, contents, error);
  });
}

DownloadResponseSerializer<JSONValue> propertyList(std::uint64_t options) {
  return fromFile<JSONValue>([options](const HTTPURLResponse& response, const std::optional<Bytes>& contents,
                                       const std::optional<Error>& error) {
    // The error argument is always nullopt here, since fromFile returned any incoming error first.
    return serializeResponsePropertyList(options, response, contents, error);
  });
}

}  // namespace DownloadRequestSerializers

}  // namespace Duvarel
