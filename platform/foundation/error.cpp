// Error's localized description and its printed form.
#include "platform/foundation/error.h"

namespace platform::foundation {

// Only a string under the description key is used; any other value there, or none, yields the
// generic sentence, e.g. "(X error 2.)".
std::string Error::localized_description() const {
  if (const std::string* s = user_info.get(key_localized_description).string()) return *s;
  return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string Error::description() const {
  // The user info is printed whole, so a stored description appears twice.
  return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localized_description() +
         "\" UserInfo=" + foundation::describe(Value(user_info));
}

}  // namespace platform::foundation
