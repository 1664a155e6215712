// The reachability checker over the platform's reachability references.
#include "core/network/reachability_checker.h"

#include "core/logger/message_code.h"
#include "core/logger/utilities_logger.h"
#include "platform/net/reachability.h"

namespace core {

namespace {

namespace net = platform::net;
namespace rf = net::reach_flags;
using platform::dispatch::RunLoop;

// Tag passed as the service name on every log line this file writes.
constexpr std::string_view kService = "[GULReachability]";

// The refs handled by platformApi are the ones its createWithNameFn made, so the opaque pointer is
// cast back to that platform type here.
std::shared_ptr<net::Reachability> platformRef(const GULReachabilityRef& ref) {
  return std::static_pointer_cast<net::Reachability>(ref);
}

// Text for the status-change debug log: Wifi and Cellular both read "Connected", and the trailing
// return covers a value outside the enum.
const char* statusText(GULReachabilityStatus status) {
  switch (status) {
    case kGULReachabilityUnknown: return "Unknown";
    case kGULReachabilityNotReachable: return "Disconnected";
    case kGULReachabilityViaWifi:
    case kGULReachabilityViaCellular: return "Connected";
  }
  return "Unknown";
}

}  // namespace

GULReachabilityApi GULReachabilityApi::platformApi() {
  GULReachabilityApi api;
  // The host string is handed on as is; initWithReachabilityDelegate has already refused an empty
  // host.
  api.createWithNameFn = [](std::string_view host) -> GULReachabilityRef { return net::Reachability::for_host(host); };
  // Each of these lambdas returns false for a null ref instead of calling through it.
  api.setCallbackFn = [](const GULReachabilityRef& ref, GULReachabilityCallback callback) {
    auto r = platformRef(ref);
    return r && r->set_callback(std::move(callback));
  };
  // A host-name target reports its flags once when its name resolves; the
  // platform's reachability reports only changes unless asked for the current flags.
  api.scheduleWithRunLoopFn = [](const GULReachabilityRef& ref, RunLoop& loop) {
    auto r = platformRef(ref);
    return r && r->schedule(loop, {.report_current = true});
  };
  api.unscheduleFromRunLoopFn = [](const GULReachabilityRef& ref, RunLoop& loop) {
    auto r = platformRef(ref);
    return r && r->unschedule(loop);
  };
  // The ref arrives by value, so the last owner is dropped when the lambda's parameter goes out of
  // scope.
  api.releaseFn = [](GULReachabilityRef) {};
  return api;
}

GULReachabilityChecker::GULReachabilityChecker(Passkey, std::weak_ptr<GULReachabilityDelegate> delegate,
                                               std::string host)
    : reachabilityApi_(GULReachabilityApi::platformApi()), host_(std::move(host)) {
  // Uses the setter so a delegate that does not implement the protocol is refused (902005) here
  // too, leaving no delegate.
  setReachabilityDelegate(std::move(delegate));
}

std::shared_ptr<GULReachabilityChecker> GULReachabilityChecker::initWithReachabilityDelegate(
    std::weak_ptr<GULReachabilityDelegate> delegate, std::string_view host) {
  if (host.empty()) {
    GULLogErrorMessage(kService, false, GULMessageCode("I-REA", 902001), "Invalid host specified");
    return nullptr;
  }
  return std::make_shared<GULReachabilityChecker>(Passkey{}, std::move(delegate), std::string(host));
}

// The delegate is cleared first, then the platform ref is unscheduled and released through stop().
GULReachabilityChecker::~GULReachabilityChecker() {
  reachabilityDelegate_.reset();
  stop();
}

bool GULReachabilityChecker::start() {
  // When already running, nothing is created again: the debug line is logged and true returned.
  if (!reachability_) {
    reachability_ = reachabilityApi_.createWithNameFn ? reachabilityApi_.createWithNameFn(host_) : nullptr;
    if (!reachability_) return false;
    // The callback holds only a weak pointer, so the platform ref does not keep the checker alive,
    // and a report arriving after destruction is dropped.
    std::weak_ptr<GULReachabilityChecker> weak = weak_from_this();
    GULReachabilityCallback callback = [weak](std::uint32_t flags) {
      if (auto self = weak.lock()) self->reachabilityFlagsChanged(flags);
    };
    bool ok = reachabilityApi_.setCallbackFn && reachabilityApi_.setCallbackFn(reachability_, std::move(callback));
    ok = ok && reachabilityApi_.scheduleWithRunLoopFn &&
         reachabilityApi_.scheduleWithRunLoopFn(reachability_, RunLoop::main());
    // A failed callback or schedule releases the new ref, so isActive() stays false and a later
    // start() tries again from scratch.
    if (!ok) {
      if (reachabilityApi_.releaseFn) reachabilityApi_.releaseFn(std::move(reachability_));
      reachability_ = nullptr;
      GULLogErrorMessage(kService, false, GULMessageCode("I-REA", 902002), "Failed to start reachability handle");
      return false;
    }
  }
  GULLogDebugMessage(kService, false, GULMessageCode("I-REA", 902003), "Monitoring the network status");
  return true;
}

void GULReachabilityChecker::stop() {
  if (!reachability_) return;
  // Reset so that, after a restart, the first report always counts as a change and reaches the
  // delegate.
  reachabilityStatus_ = kGULReachabilityUnknown;
  if (reachabilityApi_.unscheduleFromRunLoopFn) reachabilityApi_.unscheduleFromRunLoopFn(reachability_, RunLoop::main());
  if (reachabilityApi_.releaseFn) reachabilityApi_.releaseFn(std::move(reachability_));
  reachability_ = nullptr;
}

// Example: reachable|is_wwan gives ViaCellular;
// reachable|connection_required|connection_on_traffic gives ViaWifi; reachable|connection_required
// alone, or with on_demand plus intervention_required, gives NotReachable. Unknown is never
// returned.
GULReachabilityStatus GULReachabilityChecker::statusForFlags(std::uint32_t flags) {
  if (!(flags & rf::reachable)) return kGULReachabilityNotReachable;
  const auto connected = (flags & rf::is_wwan) ? kGULReachabilityViaCellular : kGULReachabilityViaWifi;
  if (!(flags & rf::connection_required)) return connected;
  if (!(flags & (rf::connection_on_traffic | rf::connection_on_demand))) return kGULReachabilityNotReachable;
  if (flags & rf::intervention_required) return kGULReachabilityNotReachable;
  return connected;
}

void GULReachabilityChecker::reachabilityFlagsChanged(std::uint32_t flags) {
  const GULReachabilityStatus status = statusForFlags(flags);
  // Repeated reports with the same derived status are dropped, so the delegate hears only real
  // changes.
  if (status == reachabilityStatus_) return;
  GULLogDebugMessage(kService, false, GULMessageCode("I-REA", 902004),
                     "Network status has changed. Code:" + std::to_string(static_cast<int>(status)) +
                         ", status:" + statusText(status));
  // Stored before the delegate call, so a delegate reading reachabilityStatus() sees the new
  // value.
  reachabilityStatus_ = status;
  if (auto delegate = reachabilityDelegate_.lock()) delegate->reachabilityStatusChanged(*this, status);
}

void GULReachabilityChecker::setReachabilityDelegate(std::weak_ptr<GULReachabilityDelegate> delegate) {
  auto strong = delegate.lock();
  // A null or expired delegate is accepted and clears the current one; only a live object that
  // does not implement the method is refused.
  if (strong && !strong->implements()) {
    GULLogErrorMessage(kService, false, GULMessageCode("I-NET", 902005),
                       "Reachability delegate doesn't conform to Reachability protocol.");
    return;
  }
  reachabilityDelegate_ = std::move(delegate);
}

void GULReachabilityChecker::setReachabilityApi(GULReachabilityApi api) {
  // While running, stop() would unschedule and release the current ref with the new API's
  // functions rather than those that created it, so the swap waits for stop().
  if (reachability_) {
    GULLogErrorMessage(kService, false, GULMessageCode("I-REA", 902000),
                       "Cannot change reachability API while reachability is running. Call stop first.");
    return;
  }
  reachabilityApi_ = std::move(api);
}

}  // namespace core
