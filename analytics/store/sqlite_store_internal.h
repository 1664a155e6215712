#pragma once
// Helpers the APMSqliteStore source files share: the monitor they log through
// and the text edit of the statements they build.
// Thread: as APMSqliteStore (one serial queue, the analytics worker queue).
#include <string>
#include <string_view>

#include "analytics/monitor/monitor.h"

namespace analytics::sqlite_store_internal {

inline APMMonitor& storeMonitor() { return APMMonitor::shared(); }

// Replaces the last two characters (", ") of `text` by `ending`.
inline std::string replaceLastTwo(std::string text, std::string_view ending) {
  text.resize(text.size() >= 2 ? text.size() - 2 : 0);
  text += ending;
  return text;
}

}  // namespace analytics::sqlite_store_internal
