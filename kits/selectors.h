#pragma once
// The typed selectors of the kit host's class "Divivi" that the kits reach by
// class name, and the debug-flag lookup built on them. Header only: callers
// need not link the kit host. Any thread.
#include "platform/runtime/runtime.h"

namespace kits {
namespace sel {

namespace rt = platform::rt;

// +[Divivi sharedSDK]: the kit host's shared object (nullptr before start).
inline const rt::ClassSel<rt::Id()> diviviSharedSDK{"sharedSDK"};
// -[Divivi debug]: whether the kit host runs in debug mode.
inline const rt::Sel<bool()> diviviDebug{"debug"};

}  // namespace sel

// The kit host's debug flag: "Divivi" found by name, its shared object asked
// for `debug`. False when the class, the object or either answer is missing.
inline bool diviviDebugMode() {
  namespace rt = platform::rt;
  rt::Class* cls = rt::Runtime::shared().find("Divivi");
  if (!cls) return false;
  auto shared = rt::send_if_responds(*cls, sel::diviviSharedSDK);
  if (!shared || !*shared) return false;
  return rt::send_if_responds(**shared, sel::diviviDebug).value_or(false);
}

}  // namespace kits
