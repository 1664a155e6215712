/*
 * Declares a base request holding an HTTP method code, an optional path, optional parameters, a
 * local-caching switch and a reattempt count, and a family of subclasses, each with static
 * factories that fill those fields for one operation. Each subclass overrides className through a
 * macro; OSRequestGetIosParams also overrides missingAppId. The factories return shared pointers
 * to a fresh object. urlRequest reads the fields each time it runs, so setters called between two
 * sends change the next HTTP request built.
 */
#pragma once
// Requests to the push service's REST API: the base request and the
// catalogue of operations. A request holds its method, path and parameters
// and builds a fresh HTTP request for each send; the REST client sends it.
// A request is built and sent from one thread at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"
#include "platform/net/http.h"

namespace push {

namespace foundation = platform::foundation;
namespace net = platform::net;

// The push service's REST endpoint (ends with "/").
inline constexpr std::string_view kRestEndpoint = "https://push.example.net/";
// Has no leading slash because kRestEndpoint already ends with one; adding one here would put a
// double slash in every URL.
inline constexpr std::string_view kApiRoot = "api/v1/";

// Unscoped and based on std::int32_t so each enumerator converts to the std::int32_t that method_
// stores; the stored value is not limited to these eight codes.
enum OSRequestMethod : std::int32_t { GET = 0, POST = 1, HEAD = 2, PUT = 3, DELETE = 4, OPTIONS = 5, CONNECT = 6, TRACE = 7 };

// "GET" ... "TRACE"; "" for a code outside 0-7.
std::string_view methodText(std::int32_t method);

// One path segment: the text percent-encoded so that "/", "?", "#" and "%"
// cannot leave the segment; "." and ".." are encoded too.
std::string pathSegment(std::string_view text);
// A "%@" argument as a path segment; an absent one reads "(null)".
std::string pathArgument(const std::optional<std::string>& text);

// The base of every request in the catalogue; the subclasses add no fields and differ only in
// their factories, className and, for one, missingAppId.
class RerAvirorRequest {
 public:
  RerAvirorRequest() = default;
  virtual ~RerAvirorRequest() = default;

  // Each subclass replaces this through PUSH_REQUEST_CLASS with its own class name, so the text
  // names the concrete request even when it is held through the base.
  virtual std::string_view className() const { return "RerAvirorRequest"; }

  bool disableLocalCaching() const { return disableLocalCaching_; }
  void setDisableLocalCaching(bool value) { disableLocalCaching_ = value; }
  // Kept as a raw integer, so methodText gives an empty text for any code set outside 0-7.
  std::int32_t method() const { return method_; }
  void setMethod(std::int32_t value) { method_ = value; }
  // An absent path and an empty path are distinct states to any caller that checks has_value.
  const std::optional<std::string>& path() const { return path_; }
  void setPath(std::optional<std::string> value) { path_ = std::move(value); }
  const std::optional<foundation::Dict>& parameters() const { return parameters_; }
  void setParameters(std::optional<foundation::Dict> value) { parameters_ = std::move(value); }
  // Stored and returned unchanged; nothing in this class raises it.
  std::int32_t reattemptCount() const { return reattemptCount_; }
  void setReattemptCount(std::int32_t value) { reattemptCount_ = value; }

  // A new HTTP request: endpoint + "api/v1/" + path, the two JSON headers,
  // the method, and the parameters as body (POST, PUT) or query (GET, DELETE).
  net::Request urlRequest() const;
  // Virtual so a subclass can answer differently; OSRequestGetIosParams always answers false.
  virtual bool missingAppId() const;

  // Takes the parameters as an argument instead of reading parameters_, so any dictionary can be
  // attached to the given request.
  void attachBodyToRequest(net::Request& request, const std::optional<foundation::Dict>& parameters) const;
  void attachQueryParametersToRequest(net::Request& request, const std::optional<foundation::Dict>& parameters) const;
  // Static because it depends only on the dictionary passed in, not on the request's own fields.
  static std::string queryStringForParameters(const foundation::Dict& parameters);

 private:
  // Every field has a default, so a default-built request is a GET with no path, no parameters,
  // caching on and a reattempt count of zero.
  bool disableLocalCaching_ = false;
  std::int32_t method_ = GET;
  std::optional<std::string> path_;
  std::optional<foundation::Dict> parameters_;
  std::int32_t reattemptCount_ = 0;
};

using Opt = std::optional<std::string>;
using OptNumber = std::optional<std::int64_t>;

// The last known location: latitude, longitude, vertical and horizontal accuracy.
struct OSLastLocation {
  // All four fields start at zero, so a default-built location reports latitude 0, longitude 0 and
  // zero accuracies.
  double latitude = 0, longitude = 0, verticalAccuracy = 0, horizontalAccuracy = 0;
};

// Stringizes the argument, so PUSH_REQUEST_CLASS(OSRequestGetTags) makes className return
// "OSRequestGetTags"; it is undefined after the last subclass so it stays local to this header.
#define PUSH_REQUEST_CLASS(Name) \
  std::string_view className() const override { return #Name; }

class OSRequestGetTags : public RerAvirorRequest {
 public:
  PUSH_REQUEST_CLASS(OSRequestGetTags)
  static std::shared_ptr<OSRequestGetTags> withUserId(const Opt& userId, const Opt& appId);
};

class OSRequestGetIosParams : public RerAvirorRequest {
 public:
  PUSH_REQUEST_CLASS(OSRequestGetIosParams)
  static std::shared_ptr<OSRequestGetIosParams> withUserId(const Opt& userId, const Opt& appId);
  // Answers false whatever the application id, while the other requests keep the base answer.
  bool missingAppId() const override { return false; }
};

class OSRequestSendTagsToServer : public RerAvirorRequest {
 public:
  PUSH_REQUEST_CLASS(OSRequestSendTagsToServer)
  static std::shared_ptr<OSRequestSendTagsToServer> withUserId(const Opt& userId, const Opt& appId,
                                                               const std::optional<foundation::Dict>& tags,
                                                               OptNumber networkType, const Opt& emailAuthHashToken);
};

class OSRequestPostNotification : public RerAvirorRequest {
 public:
  PUSH_REQUEST_CLASS(OSRequestPostNotification)
  // The notification is the parameters; "app_id" is added when it has none.
  static std::shared_ptr<OSRequestPostNotification> withAppId(const Opt& appId, foundation::Dict json);
};

class OSRequestUpdateDeviceToken : public RerAvirorRequest {
 public:
  PUSH_REQUEST_CLASS(OSRequestUpdateDeviceToken)
  static std::shared_ptr<OSRequestUpdateDeviceToken> withUserId(const Opt& userId, const Opt& appId,
                                                                const Opt& deviceToken, OptNumber notificationTypes,
                                                                const Opt& parentId, const Opt& emailAuthToken,
                                                                const Opt& email);
};

class OSRequestCreateDevice : public RerAvirorRequest {
 public:
  PUSH_REQUEST_CLASS(OSRequestCreateDevice)
  static std::shared_ptr<OSRequestCreateDevice> withAppId(const Opt& appId, std::int64_t deviceType,
                                                          const Opt& email, const Opt& playerId,
                                                          const Opt& emailAuthHash);
};

class OSRequestLogoutEmail : public RerAvirorRequest {
 public:
  PUSH_REQUEST_CLASS(OSRequestLogoutEmail)
  static std::shared_ptr<OSRequestLogoutEmail> withAppId(const Opt& appId, const Opt& emailPlayerId,
                                                         const Opt& devicePlayerId, const Opt& emailAuthHash);
};

class OSRequestUpdateNotificationTypes : public RerAvirorRequest {
 public:
  PUSH_REQUEST_CLASS(OSRequestUpdateNotificationTypes)
  static std::shared_ptr<OSRequestUpdateNotificationTypes> withUserId(const Opt& userId, const Opt& appId,
                                                                      std::int64_t notificationTypes);
};

class OSRequestSendPurchases : public RerAvirorRequest {
 public:
  PUSH_REQUEST_CLASS(OSRequestSendPurchases)
  static std::shared_ptr<OSRequestSendPurchases> withUserId(const Opt& userId, const Opt& appId,
                                                            foundation::Array purchases);
  // Differs from the other overload only by one extra optional text, which sits second; a call
  // with two optional texts and an array picks the first overload, one with three picks this one.
  static std::shared_ptr<OSRequestSendPurchases> withUserId(const Opt& userId, const Opt& emailAuthToken,
                                                            const Opt& appId, foundation::Array purchases);
};

class OSRequestSubmitNotificationOpened : public RerAvirorRequest {
 public:
  PUSH_REQUEST_CLASS(OSRequestSubmitNotificationOpened)
  static std::shared_ptr<OSRequestSubmitNotificationOpened> withUserId(const Opt& userId, const Opt& appId,
                                                                       bool wasOpened, const Opt& messageId);
};

class OSRequestRegisterUser : public RerAvirorRequest {
 public:
  PUSH_REQUEST_CLASS(OSRequestRegisterUser)
  // The registration record is the parameters; with a user id the path is its on_session.
  static std::shared_ptr<OSRequestRegisterUser> withData(foundation::Dict registrationData, const Opt& userId);
};

class OSRequestSyncHashedEmail : public RerAvirorRequest {
 public:
  PUSH_REQUEST_CLASS(OSRequestSyncHashedEmail)
  static std::shared_ptr<OSRequestSyncHashedEmail> withUserId(const Opt& userId, const Opt& appId,
                                                              std::string_view email, std::int64_t networkType);
};

class OSRequestSendLocation : public RerAvirorRequest {
 public:
  PUSH_REQUEST_CLASS(OSRequestSendLocation)
  static std::shared_ptr<OSRequestSendLocation> withUserId(const Opt& userId, const Opt& appId,
                                                           const OSLastLocation& location, OptNumber networkType,
                                                           bool backgroundState, const Opt& emailAuthHashToken);
};

class OSRequestOnFocus : public RerAvirorRequest {
 public:
  PUSH_REQUEST_CLASS(OSRequestOnFocus)
  static std::shared_ptr<OSRequestOnFocus> withUserId(const Opt& userId, const Opt& appId, OptNumber badgeCount,
                                                      const Opt& emailAuthToken);
  // Told apart from the other overload by count: seven arguments with a state, type, active time
  // and network type select this one, four select the badge-count one.
  static std::shared_ptr<OSRequestOnFocus> withUserId(const Opt& userId, const Opt& appId, const Opt& state,
                                                      OptNumber type, std::optional<double> activeTime,
                                                      OptNumber netType, const Opt& emailAuthToken);
};

#undef PUSH_REQUEST_CLASS

}  // namespace push
