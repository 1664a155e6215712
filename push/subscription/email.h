#pragma once
// E-mail subscription: setting and logging out the address, a setEmail call
// parked until the player id and the per-app parameters are known, and the
// errors of local refusals.
// Any thread; the parked call sits under a mutex.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"

namespace push {

namespace foundation = platform::foundation;

inline constexpr std::string_view kEmailErrorDomain = "com.reraviror";
inline constexpr std::string_view kEmailAuthErrorDomain = "com.reraviror.email";

using OSEmailSuccessBlock = std::function<void()>;
using OSEmailFailureBlock = std::function<void(const foundation::Error& error)>;

// One parked setEmail call.
struct RerAvirorSetEmailParameters {
  std::string email;
  std::optional<std::string> authToken;
  OSEmailSuccessBlock successBlock;
  OSEmailFailureBlock failureBlock;

  static std::shared_ptr<RerAvirorSetEmailParameters> withEmail(std::string email,
                                                                std::optional<std::string> authToken,
                                                                OSEmailSuccessBlock successBlock,
                                                                OSEmailFailureBlock failureBlock);
};

// The parked call, if any (left in place).
std::shared_ptr<RerAvirorSetEmailParameters> pendingEmailParameters();

class RerAvirorEmail {
 public:
  // Local refusals and "already exists" answer on the caller's thread, the
  // service's answers on the main queue.
  static void setEmail(const std::string& email);
  static void setEmail(const std::string& email, OSEmailSuccessBlock successBlock, OSEmailFailureBlock failureBlock);
  static void setEmail(const std::string& email, const std::optional<std::string>& emailAuthHashToken);
  static void setEmail(const std::string& email, const std::optional<std::string>& emailAuthHashToken,
                       OSEmailSuccessBlock successBlock, OSEmailFailureBlock failureBlock);
  static void logoutEmail();
  static void logoutEmailWithSuccess(OSEmailSuccessBlock successBlock, OSEmailFailureBlock failureBlock);
  // Runs the parked setEmail call, if any, and clears it.
  static void replayPendingEmail();
  static void emailChangedWithNewEmailPlayerId(const std::string& emailPlayerId);

  // The parked call back to none (tests).
  static void resetForTesting();
};

}  // namespace push
