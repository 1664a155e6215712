/*
 * Names the fields of the measurement messages by runtime index, so the readers and writers of
 * events, parameters, user attributes, bundles and configuration share one set of numbers. Each
 * message's constants form their own numbering that starts from 0 or 1. Gaps in a numbering are
 * fields that have no constant here. Changing a value points every user at a different field of
 * the message.
 */
#pragma once
// Field indexes (runtime order, not wire tags) of the measurement messages the
// engine reads and writes: events and their parameters, user attributes,
// bundles and the measurement configuration. Constants only.
// Threads: any.
#include <cstdint>

namespace analytics::measurement_fields {

// RIDUZEvent
inline constexpr std::int32_t kEventParams = 0;
inline constexpr std::int32_t kEventName = 1;
inline constexpr std::int32_t kEventTimestamp = 2;
// APMEvent::protoEvent sets this field only when the previous timestamp is above the double
// epsilon, so a reader must allow for it to be absent.
inline constexpr std::int32_t kEventPreviousTimestamp = 3;

// RIDUZEventParam
inline constexpr std::int32_t kParamName = 0;
inline constexpr std::int32_t kParamString = 1;
inline constexpr std::int32_t kParamInt64 = 2;
// A parameter value sits in one of the string, int64 or double fields; index 3 has no constant
// here.
inline constexpr std::int32_t kParamDouble = 4;

// RIDUZUserAttribute
inline constexpr std::int32_t kAttributeSetTimestamp = 0;
inline constexpr std::int32_t kAttributeName = 1;
inline constexpr std::int32_t kAttributeString = 2;
inline constexpr std::int32_t kAttributeInt64 = 3;
// As in event parameters, index 4 between the int64 and double fields has no constant here.
inline constexpr std::int32_t kAttributeDouble = 5;

// RIDUZMeasurementBundle
inline constexpr std::int32_t kBundleEvents = 1;
inline constexpr std::int32_t kBundleUserAttributes = 2;
inline constexpr std::int32_t kBundleUploadTime = 3;
inline constexpr std::int32_t kBundleStart = 4;
inline constexpr std::int32_t kBundleEnd = 5;
inline constexpr std::int32_t kBundlePreviousStart = 6;
inline constexpr std::int32_t kBundlePreviousEnd = 7;
// The bundle indexes jump from 7 to 14 and later; the fields in the gaps are not named here.
inline constexpr std::int32_t kBundleAppID = 14;
inline constexpr std::int32_t kBundleLibraryVersionAtUpload = 18;
inline constexpr std::int32_t kBundleResettableDeviceID = 19;
inline constexpr std::int32_t kBundleVendorID = 20;
inline constexpr std::int32_t kBundleIndex = 24;
inline constexpr std::int32_t kBundleMonitoring = 25;
inline constexpr std::int32_t kBundleAudienceResults = 28;
inline constexpr std::int32_t kBundleConfigVersion = 34;
inline constexpr std::int32_t kBundleRetryCount = 35;

// RIDUZMeasurementConfig
inline constexpr std::int32_t kConfigVersion = 0;
inline constexpr std::int32_t kConfigAppID = 1;
inline constexpr std::int32_t kConfigSettings = 3;
inline constexpr std::int32_t kConfigEventConfigs = 4;
inline constexpr std::int32_t kConfigAudiences = 5;
// The last configuration index named here; 2 has no constant.
inline constexpr std::int32_t kConfigVeZazAppID = 6;

}  // namespace analytics::measurement_fields
