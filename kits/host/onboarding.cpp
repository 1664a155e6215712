// App onboarding: the multipart form, the create and update requests and
// their completion.
#include "kits/host/onboarding.h"

#include "kits/host/app_identifier.h"
#include "kits/host/app_info.h"
#include "kits/host/divivi.h"
#include "kits/network/multipart_encoder.h"
#include "kits/network/network_client.h"
#include "kits/network/url_builder.h"
#include "platform/foundation/stream.h"

namespace kits {

namespace fnd = platform::foundation;
namespace net = platform::net;

namespace {

// Turns an optional app-info string into an optional value, so a missing fact reaches the encoder
// as nullopt rather than as an empty string.
std::optional<fnd::Value> onboardingText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return fnd::Value(*text);
}

}  // namespace

// The client is held as a weak_ptr, so the operation does not own it. beginAppConfigure locks it
// and reports a bad URL if the client is gone by then.
FABOnboardingOperation::FABOnboardingOperation(Delegate delegate, bool shouldCreate, std::string APIKey,
                                               fnd::Dict kitVersionsByKitBundleIdentifier,
                                               std::shared_ptr<FABApplicationIdentiferModel> appIdentifierModel,
                                               std::string endpointString,
                                               std::weak_ptr<FABNetworkClient> networkClient)
    : FABNetworkOperation(std::move(APIKey)),
      delegate_(std::move(delegate)),
      shouldCreate_(shouldCreate),
      kitVersions_(std::move(kitVersionsByKitBundleIdentifier)),
      appIdentifierModel_(std::move(appIdentifierModel)),
      appEndpoint_(std::move(endpointString)),
      networkClient_(std::move(networkClient)) {}

// Reads under errorMutex_ because finish writes error_ from the network client's completion queue,
// which may not be the caller's thread.
std::optional<fnd::Error> FABOnboardingOperation::error() const {
  platform::MutexLock lock(errorMutex_);
  return error_;
}

// Every onboarding error shares one domain. beginAppConfigure uses code 0 when no encoder could be
// made and code 1 when writing the body failed.
fnd::Error FABOnboardingOperation::errorForCode(std::int64_t code, fnd::Dict userInfo) {
  return fnd::Error(std::string(kFABSDKOnboardingErrorDomain), code, std::move(userInfo));
}

// For example, the endpoint plus "/spi/v1/platforms/", the escaped kHostPlatform and "/apps". A
// nullopt from the builder becomes a bad_url error in beginAppConfigure.
std::optional<fnd::Url> FABOnboardingOperation::appCreateURL() const {
  FABURLBuilder builder = FABURLBuilder::URLWithBase(appEndpoint_);
  builder.appendComponent("/spi/v1/platforms/");
  builder.escapeAndAppendComponent(kHostPlatform);
  builder.appendComponent("/apps");
  return builder.URL();
}

// With no bundle identifier, an empty component is appended, so the path ends in "/apps/".
std::optional<fnd::Url> FABOnboardingOperation::appUpdateURL() const {
  FABURLBuilder builder = FABURLBuilder::URLWithBase(appEndpoint_);
  builder.appendComponent("/spi/v1/platforms/");
  builder.escapeAndAppendComponent(kHostPlatform);
  builder.appendComponent("/apps/");
  builder.escapeAndAppendComponent(FABAppInfoBundleIdentifier().value_or(""));
  return builder.URL();
}

// The 10 is the request timeout in seconds. Create and update differ only in URL and method.
std::optional<net::Request> FABOnboardingOperation::onboardingRequestForAppCreate(bool create) const {
  auto url = create ? appCreateURL() : appUpdateURL();
  if (!url) return std::nullopt;
  net::Request request = mutableRequestWithDefaultHTTPHeadersForURL(*url, 10);
  request.method = create ? "POST" : "PUT";
  return request;
}

// Each fact is added under its form field name. Kit versions get one field per kit, keyed by kit
// identifier. Each slice adds its arch and then its uuid under the same repeated "[]" names, so
// the two alternate in the body. The icon is sent only when both its data and its hash exist.
// Width and height are cast to unsigned long, so 57.9 becomes "57".
void FABOnboardingOperation::encodeBody(FABMultipartMimeStreamEncoder& encoder) const {
  const FABApplicationIdentiferModel* model = appIdentifierModel_.get();
  encoder.addValue(onboardingText(FABAppInfoBundleIdentifier()), "app[identifier]");
  encoder.addValue(model ? std::optional<fnd::Value>(model->instanceIdentifier()) : std::nullopt,
                   "app[instance_identifier]");
  encoder.addValue(onboardingText(FABAppInfoDisplayName()), "app[name]");
  encoder.addValue(onboardingText(FABAppInfoBundleVersion()), "app[build_version]");
  encoder.addValue(onboardingText(FABAppInfoShortVersion()), "app[display_version]");
  encoder.addValue(fnd::Value(FABAppInfoInstallSource()), "app[source]");
  encoder.addValue(model ? std::optional<fnd::Value>(model->minimumSDKString()) : std::nullopt,
                   "app[minimum_sdk_version]");
  encoder.addValue(model ? std::optional<fnd::Value>(model->builtSDKString()) : std::nullopt,
                   "app[built_sdk_version]");
  for (const auto& [identifier, version] : kitVersions_) {
    encoder.addValue(version, "app[build][libraries][" + identifier + "]");
  }
  if (model) {
    for (const auto& [arch, uuid] : model->architectureUUIDMap()) {
      encoder.addValue(fnd::Value(arch), "app[slices][][arch]");
      encoder.addValue(fnd::Value(uuid), "app[slices][][uuid]");
    }
    std::shared_ptr<FABIcon> icon = model->icon();
    if (icon && icon->data() && icon->dataHash()) {
      encoder.addValue(fnd::Value(*icon->dataHash()), "app[icon][hash]");
      encoder.addValue(fnd::Value(icon->prerendered() ? "true" : "false"), "app[icon][prerendered]");
      encoder.addValue(fnd::Value(std::to_string(static_cast<unsigned long>(icon->size().width))),
                       "app[icon][width]");
      encoder.addValue(fnd::Value(std::to_string(static_cast<unsigned long>(icon->size().height))),
                       "app[icon][height]");
      encoder.addFileData(*icon->data(), "icon.png", "image/png", "app[icon][data]");
    }
  }
}

// error_ is stored before the delegate runs, so a delegate that calls error() sees the new value.
// finishWithError then ends the operation.
void FABOnboardingOperation::finish(std::optional<fnd::Error> error, bool tellDelegate) {
  {
    platform::MutexLock lock(errorMutex_);
    error_ = error;
  }
  if (tellDelegate && delegate_) delegate_(*this, error);
  finishWithError(std::move(error));
}

void FABOnboardingOperation::beginAppConfigure() {
  // A stream given through setBodyStream wins. Otherwise a fresh memory stream is used, and its
  // contents later become the request body.
  auto stream = bodyStream_ ? bodyStream_ : fnd::OutputStream::to_memory();
  auto encoder = FABMultipartMimeStreamEncoder::encoderWithStream(stream, FABMultipartMimeStreamEncoder::generateBoundary());
  if (!encoder) {
    Divivi::log("[Divivi] configure failed during onboarding");
    finish(errorForCode(0, {{std::string(fnd::key_localized_description), "Multipart mime encoder was nil"}}), false);
    return;
  }
  // The whole form is written inside the encoder's encode pass, which is what its failed() check
  // and length header cover.
  encoder->encode([this](FABMultipartMimeStreamEncoder& e) { encodeBody(e); });
  if (encoder->failed()) {
    // A body shorter than its Content-Length is never sent.
    Divivi::log("[Divivi] configure failed during onboarding");
    finish(errorForCode(1, {{std::string(fnd::key_localized_description), "Multipart mime encoder failed to write"}}),
           true);
    return;
  }
  auto request = onboardingRequestForAppCreate(shouldCreate_);
  auto client = networkClient_.lock();
  // A URL that could not be built and an expired client are reported the same way, as a bad_url
  // error, and the delegate is told.
  if (!request || !client) {
    finish(fnd::Error(std::string(fnd::url_error::domain), fnd::url_error::bad_url), true);
    return;
  }
  // Both values come from the encoder that wrote the body, so the declared type, with its
  // boundary, and the length match the bytes sent.
  request->headers.set("Content-Type", encoder->contentTypeHTTPHeaderValue());
  request->headers.set("Content-Length", encoder->contentLengthHTTPHeaderValue());
  request->body = stream->memory_contents();
  // Capturing a shared pointer keeps the operation alive until the completion runs.
  // shared_from_this needs the operation to be owned by a shared_ptr.
  auto self = std::static_pointer_cast<FABOnboardingOperation>(shared_from_this());
  // The second argument is 10 for a create and 1 for an update.
  client->startDataTaskWithRequest(
      std::move(*request), shouldCreate_ ? 10 : 1,
      [self](std::optional<fnd::Bytes>, std::shared_ptr<const net::Response>, std::optional<fnd::Error> error) {
        // The response data and headers are ignored; only the transport error decides the result.
        self->finish(std::move(error), true);
      });
}

}  // namespace kits
