// The installed sink of support's messages.
#include "analytics/support/log_sink.h"

#include <atomic>

namespace analytics {

namespace {
// Constant-initialised: installed during static initialisation, read from any thread.
std::atomic<APMSupportLogSink> logSinkInstalled{nullptr};
}  // namespace

void APMInstallSupportLogSink(APMSupportLogSink sink) { logSinkInstalled.store(sink, std::memory_order_release); }

void APMSupportLog(std::int64_t level, std::int64_t messageCode, APMMessage message,
                   const platform::foundation::Array& contexts) {
  if (APMSupportLogSink sink = logSinkInstalled.load(std::memory_order_acquire))
    sink(level, messageCode, message, contexts);
}

}  // namespace analytics
