// The device checkin exchange.
#include "identity/checkin_service.h"

#include <charconv>

#include "identity/deployment.h"
#include "identity/errors.h"
#include "identity/logger.h"
#include "identity/utilities.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/json.h"
#include "platform/foundation/url.h"
#include "platform/net/session.h"
#include "platform/os/profile.h"
#include "platform/security/random.h"

namespace identity {

namespace fd = platform::foundation;
namespace net = platform::net;

namespace {

// Holds the one test hook shared by every service instance; the mutex lets the hook be set,
// cleared and read from any thread.
struct TestBlockSlot {
  platform::Mutex mutex;
  FIRInstanceIDCheckinService::TestBlock block GUARDED_BY(mutex);
};
// The function-local static is built on first use, so the slot exists before any service reads or
// clears it.
TestBlockSlot& testBlockSlot() {
  static TestBlockSlot slot;
  return slot;
}

// longLongValue of a decimal text: leading spaces, sign and digits; 0 otherwise.
long long longLongValue(const std::string& text) {
  std::size_t at = text.find_first_not_of(" \t");
  if (at == std::string::npos) return 0;
  // A leading '+' is skipped here because from_chars accepts only a '-' sign.
  if (text[at] == '+') ++at;
  long long value = 0;
  // from_chars reads a '-' sign itself and stops at the first non-digit, so "  42x" yields 42,
  // while "x42" or an empty tail yields 0.
  const auto result = std::from_chars(text.data() + at, text.data() + text.size(), value);
  // A digit run beyond 64 bits saturates by its sign: "99999999999999999999" gives INT64_MAX and
  // the same digits after '-' give INT64_MIN.
  if (result.ec == std::errc::result_out_of_range) return text[at] == '-' ? INT64_MIN : INT64_MAX;
  return result.ec == std::errc() ? value : 0;
}

// The decimal text of an id: an exact integer or a text of decimal digits.
// A real (a number out of the 64-bit range reads as one) is no id.
std::optional<std::string> idText(const fd::Value& value) {
  // Integers come back as their decimal text, so 12 and "12" give the same id.
  if (value.is_integer()) return std::to_string(*value.as_int());
  if (const std::string* text = value.string()) {
    if (text->empty()) return std::nullopt;
    for (char c : *text) {
      // Signs, spaces and points are all refused, so "-5" or "1.0" is no id.
      if (c < '0' || c > '9') return std::nullopt;
    }
    return *text;
  }
  return std::nullopt;
}

std::string stringOrEmpty(const fd::Value& value) { return value.string() ? *value.string() : ""; }

}  // namespace

FIRInstanceIDCheckinService::FIRInstanceIDCheckinService() {
  auto configuration = net::Configuration::default_config();
  // Each request may take up to 60 seconds and may use cellular data.
  configuration.timeout_for_resource = 60;
  configuration.allows_cellular_access = true;
  session_ = net::Session::make(std::move(configuration));
  session_->session_description = std::string(kFIRInstanceIDCheckinSessionDescription);
}

FIRInstanceIDCheckinService::~FIRInstanceIDCheckinService() {
  session_->invalidate_and_cancel();
  // The hook is class-wide, so destroying any one service clears it for every other service too.
  setCheckinTestBlock({});
}

void FIRInstanceIDCheckinService::setCheckinTestBlock(TestBlock block) {
  TestBlockSlot& slot = testBlockSlot();
  platform::MutexLock lock(slot.mutex);
  slot.block = std::move(block);
}

void FIRInstanceIDCheckinService::stopFetching() {
  {
    platform::MutexLock lock(mutex_);
    // The flag is written under the lock because checkinWithExistingCheckin reads it from other
    // threads.
    stopped_ = true;
  }
  session_->invalidate_and_cancel();
}

fd::Dict FIRInstanceIDCheckinService::checkinParametersWithExistingCheckin(
    const FIRInstanceIDCheckinPreferences* existing) const {
  // Without an existing record every number is 0 and the digest is empty; with one, a stored id
  // that is not decimal text also turns into 0.
  const std::int64_t lastCheckin = existing ? existing->lastCheckinTimestampMillis() : 0;
  const long long deviceID = existing ? longLongValue(existing->deviceID()) : 0;
  const long long secret = existing ? longLongValue(existing->secretToken()) : 0;
  fd::Dict iosbuild;
  if (auto model = FIRInstanceIDMachineModel()) iosbuild.set("model", fd::Value(*model));
  iosbuild.set("os_version", fd::Value("IOS_" + FIRInstanceIDSystemVersion()));
  fd::Dict checkin;
  checkin.set("iosbuild", fd::Value(std::move(iosbuild)));
  checkin.set("type", fd::Value(2));
  checkin.set("user_number", fd::Value(0));
  checkin.set("last_checkin_msec", fd::Value(static_cast<long long>(lastCheckin)));
  fd::Dict body;
  body.set("checkin", fd::Value(std::move(checkin)));
  body.set("fragment", fd::Value(0));
  body.set("locale", fd::Value(FIRInstanceIDPreferredLocale()));
  // A fresh random logging id is drawn for each request body.
  body.set("logging_id", fd::Value(static_cast<long long>(platform::security::random_u32())));
  body.set("timezone", fd::Value(platform::os::profile().time_zone));
  body.set("user_serial_number", fd::Value(0));
  body.set("version", fd::Value(2));
  body.set("digest", fd::Value(existing ? existing->digest() : std::string()));
  body.set("id", fd::Value(deviceID));
  body.set("security_token", fd::Value(secret));
  return body;
}

void FIRInstanceIDCheckinService::checkinWithExistingCheckin(FIRInstanceIDCheckinPreferencesRef existing,
                                                             Completion completion) {
  const fd::Dict parameters = checkinParametersWithExistingCheckin(existing.get());
  const auto body = fd::json::serialize(fd::Value(parameters));
  // If serialization fails, both the logged text and the sent body are empty; the request still
  // goes out.
  const std::string bodyText = body ? fd::to_string(*body) : std::string();
  IID_LOG_DEBUG(7006, "Checkin parameters: %s", bodyText.c_str());

  net::Request request(*fd::Url::parse(kFIRInstanceIDCheckinURL));
  request.method = "POST";
  request.headers.set("content-type", "application/json");
  request.body = body ? *body : fd::Bytes{};

  // The handler turns the raw reply into a record or an error through checkinPreferencesFromReply,
  // so the test hook, the stopped path and the session all reach the caller the same way.
  DataCompletion handler = [completion = std::move(completion)](std::optional<fd::Bytes> data,
                                                                 std::shared_ptr<const net::Response>,
                                                                 std::optional<fd::Error> error) {
    auto result = checkinPreferencesFromReply(data, error);
    if (result) {
      completion(*result, std::nullopt);
    } else {
      completion(nullptr, result.error());
    }
  };

  TestBlock hook;
  {
    TestBlockSlot& slot = testBlockSlot();
    platform::MutexLock lock(slot.mutex);
    // The hook is copied out under the lock and called after the lock is released, so the lock is
    // not held while the hook runs.
    hook = slot.block;
  }
  // The hook is checked before stopped_, so it still receives requests after stopFetching.
  if (hook) {
    IID_LOG_DEBUG(7005, "Test block set, will not hit the server");
    hook(request, std::move(handler));
    return;
  }
  bool stopped;
  {
    platform::MutexLock lock(mutex_);
    stopped = stopped_;
  }
  if (stopped) {
    // Even a stopped service answers asynchronously on the global queue, so the completion never
    // runs inside this call.
    platform::dispatch::Queue::global().async([handler = std::move(handler)] {
      handler(std::nullopt, nullptr, fd::Error(std::string(fd::url_error::domain), fd::url_error::cancelled));
    });
    return;
  }
  session_->data_task(std::move(request), std::move(handler))->resume();
}

fd::Expected<FIRInstanceIDCheckinPreferencesRef> FIRInstanceIDCheckinService::checkinPreferencesFromReply(
    const std::optional<fd::Bytes>& data, const std::optional<fd::Error>& error) {
  if (error) {
    IID_LOG_DEBUG(7000, "Device checkin HTTP fetch error. Error Code: %lld", static_cast<long long>(error->code));
    // A transport error wins over any data that came with it.
    return *error;
  }
  // Absent data parses as an empty span, which yields the JSON parse error.
  auto parsed = fd::json::parse(data ? std::span<const std::uint8_t>(*data) : std::span<const std::uint8_t>());
  if (!parsed) {
    IID_LOG_DEBUG(7001, "Error serializing json object. Error Code: %lld", static_cast<long long>(parsed.error().code));
    return parsed.error();
  }
  const fd::Value& reply = *parsed;
  const auto deviceID = idText(reply["android_id"]);
  const auto secret = idText(reply["security_token"]);
  // Both ids must be present and decimal; anything else is reported as an invalid request.
  if (!deviceID || !secret) return errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeInvalidRequest);

  // A missing or non-numeric time reads as 0; a time in the future is clamped to the current
  // clock, e.g. now 1000 and reply 1500 stores 1000.
  std::int64_t timestamp = reply["time_msec"].is_number() ? reply["time_msec"].as_int().value_or(0) : 0;
  const std::int64_t now = FIRInstanceIDNowMillis();
  if (now < timestamp) {
    IID_LOG_DEBUG(7002, "Invalid last checkin timestamp in future.");
    timestamp = now;
  }
  const std::string deviceDataVersion = stringOrEmpty(reply["device_data_version_info"]);
  const std::string digest = stringOrEmpty(reply["digest"]);
  const std::string versionInfo = stringOrEmpty(reply["version_info"]);
  IID_LOG_DEBUG(7003, "Checkin successful with authId: %s, digest: %s, lastCheckinTimestamp: %lld", deviceID->c_str(),
                digest.c_str(), static_cast<long long>(timestamp));

  fd::Dict settings;
  if (const fd::Array* entries = reply["setting"].array()) {
    for (const fd::Value& entry : *entries) {
      const std::string* name = entry["name"].string();
      const fd::Value& value = entry["value"];
      // Entries without a text name, or whose value is neither text nor number, are skipped
      // silently.
      if (!name || !(value.is_string() || value.is_number())) continue;
      settings.set(*name, value);
    }
  }

  auto record = FIRInstanceIDCheckinPreferences::initWithDeviceID(*deviceID, *secret);
  fd::Dict contents;
  contents.set(std::string(kFIRInstanceIDDigestStringKey), fd::Value(digest));
  contents.set(std::string(kFIRInstanceIDVersionInfoStringKey), fd::Value(versionInfo));
  contents.set(std::string(kFIRInstanceIDDeviceDataVersionKey), fd::Value(deviceDataVersion));
  contents.set(std::string(kFIRInstanceIDLastCheckinTimeKey), fd::Value(static_cast<long long>(timestamp)));
  contents.set(std::string(kFIRInstanceIDGServicesDictionaryKey), fd::Value(std::move(settings)));
  // The reply's digest, versions, time and settings go into the new record in one update, under
  // the store's keys.
  record->updateWithCheckinPlistContents(contents);
  return record;
}

}  // namespace identity
