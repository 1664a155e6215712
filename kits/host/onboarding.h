#pragma once
// FABOnboardingOperation: tells the kit service about the application, as an
// app create (POST, up to 10 retries) or an app update (PUT, one retry), with
// a multipart form of the app's facts, kits, slices and icon.
//
// Threads: runs on the thread that starts it (the network client's delegate
// queue); its completion runs on the same queue and tells the delegate.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kits/network/network_operation.h"
#include "platform/base/thread_safety.h"
#include "platform/foundation/error.h"
#include "platform/foundation/stream.h"
#include "platform/foundation/url.h"
#include "platform/foundation/value.h"

namespace kits {

class FABApplicationIdentiferModel;
class FABMultipartMimeStreamEncoder;
class FABNetworkClient;

inline constexpr std::string_view kFABSDKOnboardingErrorDomain = "FABSDKOnboardingErrorDomain";

class FABOnboardingOperation : public FABNetworkOperation {
 public:
  // onboardingOperation:didCompleteAppCreationWithError: (create) or
  // ...didCompleteAppUpdateWithError: (update): one callable for both, told
  // which by shouldCreate().
  using Delegate = std::function<void(FABOnboardingOperation&, std::optional<platform::foundation::Error>)>;

  FABOnboardingOperation(Delegate delegate, bool shouldCreate, std::string APIKey,
                         platform::foundation::Dict kitVersionsByKitBundleIdentifier,
                         std::shared_ptr<FABApplicationIdentiferModel> appIdentifierModel, std::string endpointString,
                         std::weak_ptr<FABNetworkClient> networkClient);

  std::string className() const override { return "FABOnboardingOperation"; }
  void main() override { beginAppConfigure(); }
  void beginAppConfigure();

  bool shouldCreate() const { return shouldCreate_; }
  std::optional<platform::foundation::Error> error() const;
  std::optional<platform::foundation::Url> appCreateURL() const;
  std::optional<platform::foundation::Url> appUpdateURL() const;
  // The base request for the create or update URL: 10 s, "POST" or "PUT".
  std::optional<platform::net::Request> onboardingRequestForAppCreate(bool create) const;
  static platform::foundation::Error errorForCode(std::int64_t code, platform::foundation::Dict userInfo);

  // The stream the body is written to (default: a new memory stream).
  void setBodyStream(std::shared_ptr<platform::foundation::OutputStream> stream) { bodyStream_ = std::move(stream); }

  // The form, in its fixed order.
  void encodeBody(FABMultipartMimeStreamEncoder& encoder) const;

 private:
  void finish(std::optional<platform::foundation::Error> error, bool tellDelegate);

  Delegate delegate_;
  const bool shouldCreate_;
  const platform::foundation::Dict kitVersions_;
  const std::shared_ptr<FABApplicationIdentiferModel> appIdentifierModel_;
  const std::string appEndpoint_;
  const std::weak_ptr<FABNetworkClient> networkClient_;
  std::shared_ptr<platform::foundation::OutputStream> bodyStream_;
  mutable platform::Mutex errorMutex_;
  std::optional<platform::foundation::Error> error_ GUARDED_BY(errorMutex_);
};

}  // namespace kits
