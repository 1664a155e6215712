#pragma once
// CLSAlert: the crash reporter's alert, a "UIAlertView" made by class name
// with one cancel button and at most one other button. Main thread.
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/view_controller.h"

namespace crash {

class CLSAlert {
 public:
  // +[CLSAlert alertWithTitle:message:delegate:cancelButtonTitle:otherButtonTitle:]:
  // nullptr when no class "UIAlertView" makes an alert view.
  static std::shared_ptr<platform::ui::AlertView> alertWithTitle(
      std::string title, std::string message, std::weak_ptr<platform::ui::AlertViewDelegate> delegate,
      std::optional<std::string> cancelButtonTitle, std::optional<std::string> otherButtonTitle);
};

}  // namespace crash
