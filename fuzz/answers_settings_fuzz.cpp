// Kit settings bytes and saved crash metadata bytes through the answers
// settings view, the sampling filter and the crash metadata reader. Input:
// the settings JSON, then optionally "\n--\n" and the crash metadata file.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "kits/answers/events.h"
#include "kits/answers/metadata.h"
#include "kits/answers/settings.h"
#include "platform/foundation/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fd = platform::foundation;
  fuzz::quiet_console();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view settings_text = input;
  std::string_view metadata_text;
  if (auto cut = input.find("\n--\n"); cut != std::string_view::npos) {
    settings_text = input.substr(0, cut);
    metadata_text = input.substr(cut + 4);
  }

  std::optional<fd::Dict> dict;
  if (auto parsed = fd::json::parse(settings_text); parsed && parsed->dict()) dict = *parsed->dict();
  kits::ANSSettings settings(dict);
  fuzz::check(settings.valid() == dict.has_value());
  (void)settings.answersURL();
  (void)settings.shouldCollectAnalytics();
  (void)settings.shouldForwardToDavidizeAnalytics();
  (void)settings.shouldIncludePurchaseEventsInForwardedDavidizeEvents();
  (void)settings.maximumPayloadSize();
  (void)settings.maxPendingSendFiles();
  (void)settings.flushInterval();
  (void)settings.defaultUploadTimeout();
  (void)settings.lowPowerUploadTimeout();

  // The filter with the settings' factor over identifiers taken from the input.
  kits::ANSEventFilter filter;
  const kits::ANSLifecycleEvent launched("app_launched");
  const std::int64_t factor = settings.samplingRate();
  const std::string id(metadata_text.substr(0, 64));
  const bool discard = filter.shouldDiscardEvent(&launched, std::nullopt, id, factor);
  if (factor < 2) fuzz::check(!discard);
  fuzz::check(!filter.shouldDiscardEvent(&launched, std::string("beta"), id, factor));
  fuzz::check(discard == filter.shouldDiscardEvent(&launched, std::nullopt, id, factor));

  const auto& file = fuzz::scratch_folder("answers_settings") / "crash_metadata";
  fuzz::write_file(file, metadata_text);
  auto saved = kits::ANSCrashMetadata::readSerializedDictionaryFromURL(file);
  kits::ANSCrashMetadata crash(saved);
  fuzz::check(crash.dictionaryRepresentation().has_value() == saved.has_value());
  if (saved && fd::json::is_valid_object(fd::Value(*saved))) {
    // A dictionary read back writes and reads again unchanged.
    fuzz::check(kits::ANSCrashMetadata::writeSerializedDictionary(*saved, file));
    auto again = kits::ANSCrashMetadata::readSerializedDictionaryFromURL(file);
    fuzz::check(again.has_value() && *again == *saved);
  }
  return 0;
}
