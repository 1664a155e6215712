// CLSAlert: a "UIAlertView" made by class name.
#include "crash/reports/alert.h"

#include "platform/runtime/runtime.h"

namespace crash {

std::shared_ptr<platform::ui::AlertView> CLSAlert::alertWithTitle(
    std::string title, std::string message, std::weak_ptr<platform::ui::AlertViewDelegate> delegate,
    std::optional<std::string> cancelButtonTitle, std::optional<std::string> otherButtonTitle) {
  platform::rt::Class* cls = platform::rt::Runtime::shared().find("UIAlertView");
  if (!cls) return nullptr;
  auto alert = std::dynamic_pointer_cast<platform::ui::AlertView>(cls->create());
  if (!alert) return nullptr;
  std::vector<std::string> others;
  if (otherButtonTitle) others.push_back(std::move(*otherButtonTitle));
  alert->init(std::move(title), std::move(message), std::move(delegate), std::move(cancelButtonTitle),
              std::move(others));
  return alert;
}

}  // namespace crash
