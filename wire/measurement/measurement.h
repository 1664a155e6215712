/*
 * Describes each measurement message as a constexpr table of FieldSpec entries followed by a
 * WIRE_DESCRIBE_MESSAGE line. Each entry pairs a first value with a tag and, where present, the
 * address of a nested message's descriptor and a field name. That line gives the descriptor a
 * short name, the RIDUZ name its alias takes, a 1 or a 2, and the wire_measurement_ name of the
 * message. Entries take nested descriptors by address, so each nested message is described above
 * its user. Settings, event configs, filters and audiences lead up to MeasurementConfig; event,
 * attribute and result types lead up to MeasurementBundle, which MeasurementBatch holds. The
 * aliases at the end name the NanoMessage specializations that measurement.cpp instantiates.
 */
#pragma once
// The measurement message set: upload batches and the measurement
// configuration, with their field tables and message classes.
// Not synchronized: any thread, one message used by one thread at a time.

#include "wire/measurement/measurement.pb.h"
#include "wire/runtime/message.h"

namespace wire::measurement {

using ::wire::FieldSpec;

// A leaf with two entries, tags 1 and 2; MeasurementConfig's tag 4, named settings, takes this
// descriptor's address, so it must stay above kMeasurementConfigFields.
inline constexpr FieldSpec kSettingFields[] = {{0x2002, 1}, {0x2002, 2}};
WIRE_DESCRIBE_MESSAGE(kSetting, "Setting", "RIDUZSetting", 1, wire_measurement_Setting);

// Tags 1 to 4, with nothing nested; MeasurementConfig nests it at tag 5, named event_config.
inline constexpr FieldSpec kEventConfigFields[] = {{0x2002, 1}, {0x22, 2}, {0x22, 3}, {0x82, 4}};
WIRE_DESCRIBE_MESSAGE(kEventConfig, "EventConfig", "RIDUZEventConfig", 1, wire_measurement_EventConfig);

// Tags 1 to 5; Filter (tag 2) and EventFilter (tag 5) both nest this descriptor, so it precedes
// both tables.
inline constexpr FieldSpec kNumberFilterFields[] = {{0x42, 1}, {0x22, 2}, {0x2002, 3}, {0x2002, 4}, {0x2002, 5}};
WIRE_DESCRIBE_MESSAGE(kNumberFilter, "NumberFilter", "RIDUZNumberFilter", 1, wire_measurement_NumberFilter);

// Tag 4, named expression_list, is the only entry in this file whose first value is 0x2008.
inline constexpr FieldSpec kStringFilterFields[] = {
    {0x42, 1}, {0x2002, 2}, {0x22, 3}, {0x2008, 4, nullptr, "expression_list"}};
WIRE_DESCRIBE_MESSAGE(kStringFilter, "StringFilter", "RIDUZStringFilter", 2, wire_measurement_StringFilter);

// Tag 1 nests StringFilter and tag 2 NumberFilter, the two descriptors just above; tags 3, 5 and 6
// share one first value.
inline constexpr FieldSpec kFilterFields[] = {{0x4002, 1, &kStringFilter}, {0x4002, 2, &kNumberFilter},
                                              {0x22, 3}, {0x2002, 4}, {0x22, 5}, {0x22, 6}};
WIRE_DESCRIBE_MESSAGE(kFilter, "Filter", "RIDUZFilter", 2, wire_measurement_Filter);

// Tag 3 nests a single Filter with no name and first value 0x4002, while EventFilter below nests
// Filter at tag 3 under the name filters with 0x4008.
inline constexpr FieldSpec kPropertyFilterFields[] = {
    {0x82, 1}, {0x2002, 2}, {0x4002, 3, &kFilter}, {0x22, 4}, {0x22, 5}};
WIRE_DESCRIBE_MESSAGE(kPropertyFilter, "PropertyFilter", "RIDUZPropertyFilter", 2, wire_measurement_PropertyFilter);

// Tags 1 to 7: tag 3, named filters, nests Filter, and tag 5 nests NumberFilter, both described
// above.
inline constexpr FieldSpec kEventFilterFields[] = {{0x82, 1}, {0x2002, 2}, {0x4008, 3, &kFilter, "filters"},
                                                   {0x22, 4}, {0x4002, 5, &kNumberFilter}, {0x22, 6}, {0x22, 7}};
WIRE_DESCRIBE_MESSAGE(kEventFilter, "EventFilter", "RIDUZEventFilter", 2, wire_measurement_EventFilter);

// Tags 2 and 3 nest PropertyFilter and EventFilter under names, which is why Audience comes after
// both filter tables.
inline constexpr FieldSpec kAudienceFields[] = {{0x82, 1},
                                                {0x4008, 2, &kPropertyFilter, "property_filters"},
                                                {0x4008, 3, &kEventFilter, "event_filters"},
                                                {0x22, 4},
                                                {0x22, 5}};
WIRE_DESCRIBE_MESSAGE(kAudience, "Audience", "RIDUZAudience", 2, wire_measurement_Audience);

// Tags 4 to 6 nest Setting, EventConfig and Audience, each under a name, so every table from
// kSettingFields to kAudienceFields must stay above this one.
inline constexpr FieldSpec kMeasurementConfigFields[] = {{0x202, 1},
                                                         {0x2002, 2},
                                                         {0x82, 3},
                                                         {0x4008, 4, &kSetting, "settings"},
                                                         {0x4008, 5, &kEventConfig, "event_config"},
                                                         {0x4008, 6, &kAudience, "audiences"},
                                                         {0x2002, 7}};
WIRE_DESCRIBE_MESSAGE(kMeasurementConfig, "MeasurementConfig", "RIDUZMeasurementConfig", 2,
                      wire_measurement_MeasurementConfig);

// Two entries, tags 1 and 2, with nothing nested; ResultData nests it at tag 3.
inline constexpr FieldSpec kDynamicFilterResultTimestampFields[] = {{0x82, 1}, {0x202, 2}};
WIRE_DESCRIBE_MESSAGE(kDynamicFilterResultTimestamp, "DynamicFilterResultTimestamp",
                      "RIDUZDynamicFilterResultTimestamp", 1, wire_measurement_DynamicFilterResultTimestamp);

// Tag 2, named eval_timestamps, has first value 0x208 and no descriptor; ResultData nests this
// message at tag 4.
inline constexpr FieldSpec kSequenceFilterResultTimestampFields[] = {{0x82, 1},
                                                                     {0x208, 2, nullptr, "eval_timestamps"}};
WIRE_DESCRIBE_MESSAGE(kSequenceFilterResultTimestamp, "SequenceFilterResultTimestamp",
                      "RIDUZSequenceFilterResultTimestamp", 2, wire_measurement_SequenceFilterResultTimestamp);

// Tags 1 and 2 are named but nest nothing; tags 3 and 4 nest the two timestamp messages described
// just above.
inline constexpr FieldSpec kResultDataFields[] = {
    {0x408, 1, nullptr, "status"},
    {0x408, 2, nullptr, "results"},
    {0x4008, 3, &kDynamicFilterResultTimestamp, "dynamic_filter_timestamps"},
    {0x4008, 4, &kSequenceFilterResultTimestamp, "sequence_filter_timestamps"}};
WIRE_DESCRIBE_MESSAGE(kResultData, "ResultData", "RIDUZResultData", 2, wire_measurement_ResultData);

// Tags 2 and 3 both nest ResultData and neither carries a name; MeasurementBundle nests this
// message at tag 29.
inline constexpr FieldSpec kAudienceLeafFilterResultFields[] = {
    {0x82, 1}, {0x4002, 2, &kResultData}, {0x4002, 3, &kResultData}, {0x22, 4}};
WIRE_DESCRIBE_MESSAGE(kAudienceLeafFilterResult, "AudienceLeafFilterResult", "RIDUZAudienceLeafFilterResult", 2,
                      wire_measurement_AudienceLeafFilterResult);

// Tags 1 to 5; tags 4 and 5 use 0x802 and 0x1002, first values that appear only here and at
// UserAttribute's tags 5 and 6.
inline constexpr FieldSpec kEventParamFields[] = {{0x2002, 1}, {0x2002, 2}, {0x202, 3}, {0x802, 4}, {0x1002, 5}};
WIRE_DESCRIBE_MESSAGE(kEventParam, "EventParam", "RIDUZEventParam", 1, wire_measurement_EventParam);

// Tag 1, named params, nests EventParam; MeasurementBundle in turn nests Event at tag 2.
inline constexpr FieldSpec kEventFields[] = {
    {0x4008, 1, &kEventParam, "params"}, {0x2002, 2}, {0x202, 3}, {0x202, 4}, {0x82, 5}};
WIRE_DESCRIBE_MESSAGE(kEvent, "Event", "RIDUZEvent", 2, wire_measurement_Event);

// Tags 1 to 6, with nothing nested; MeasurementBundle nests it at tag 3, named user_attributes.
inline constexpr FieldSpec kUserAttributeFields[] = {{0x202, 1}, {0x2002, 2}, {0x2002, 3},
                                                     {0x202, 4}, {0x802, 5},  {0x1002, 6}};
WIRE_DESCRIBE_MESSAGE(kUserAttribute, "UserAttribute", "RIDUZUserAttribute", 1, wire_measurement_UserAttribute);

// Index order is not tag order here: see indexes 6, 20, 21-36.
inline constexpr FieldSpec kMeasurementBundleFields[] = {
    {0x82, 1},                                                                   // 0
    {0x4008, 2, &kEvent, "events"},                                              // 1
    {0x4008, 3, &kUserAttribute, "user_attributes"},                             // 2
    {0x202, 4},                                                                  // 3
    {0x202, 5},                                                                  // 4
    {0x202, 6},                                                                  // 5
    {0x202, 26},                                                                 // 6
    {0x202, 7},                                                                  // 7
    {0x2002, 8},                                                                 // 8
    {0x2002, 9},                                                                 // 9
    {0x2002, 10},                                                                // 10
    {0x2002, 11},                                                                // 11
    {0x82, 12},                                                                  // 12
    {0x2002, 13},                                                                // 13
    {0x2002, 14},                                                                // 14
    {0x202, 15},                                                                 // 15
    {0x2002, 16},                                                                // 16
    {0x202, 17},                                                                 // 17
    {0x202, 18},                                                                 // 18
    {0x2002, 19},                                                                // 19
    {0x2002, 27},                                                                // 20
    {0x22, 20},                                                                  // 21
    {0x2002, 21},                                                                // 22
    {0x202, 22},                                                                 // 23
    {0x82, 23},                                                                  // 24
    {0x2002, 24},                                                                // 25
    {0x2002, 25},                                                                // 26
    {0x22, 28},                                                                  // 27
    {0x4008, 29, &kAudienceLeafFilterResult, "audience_evaluation_results"},     // 28
    {0x2002, 30},                                                                // 29
    {0x82, 31},                                                                  // 30
    {0x82, 32},                                                                  // 31
    {0x82, 33},                                                                  // 32
    {0x2002, 34},                                                                // 33
    {0x202, 35},                                                                 // 34
    {0x82, 39},                                                                  // 35
    {0x2002, 41},                                                                // 36
};
// The 37 entries hold tags 1 to 35, 39 and 41; tags 36 to 38 and 40 have none. Tag 26 sits at
// index 6 and tag 27 at index 20, so index 21 holds tag 20 and index 34 holds tag 35. Tags 2, 3
// and 29 nest Event, UserAttribute and AudienceLeafFilterResult, so those tables must stay above.
WIRE_DESCRIBE_MESSAGE(kMeasurementBundle, "MeasurementBundle", "RIDUZMeasurementBundle", 2,
                      wire_measurement_MeasurementBundle);

inline constexpr FieldSpec kMeasurementBatchFields[] = {{0x4008, 1, &kMeasurementBundle, "bundles"}};
// Its only entry, tag 1 named bundles, nests MeasurementBundle, so this table has to come after
// the bundle's.
WIRE_DESCRIBE_MESSAGE(kMeasurementBatch, "MeasurementBatch", "RIDUZMeasurementBatch", 2,
                      wire_measurement_MeasurementBatch);

}  // namespace wire::measurement

namespace wire {
using RIDUZAudience = NanoMessage<measurement::kAudience>;
using RIDUZAudienceLeafFilterResult = NanoMessage<measurement::kAudienceLeafFilterResult>;
using RIDUZDynamicFilterResultTimestamp = NanoMessage<measurement::kDynamicFilterResultTimestamp>;
using RIDUZEvent = NanoMessage<measurement::kEvent>;
using RIDUZEventConfig = NanoMessage<measurement::kEventConfig>;
using RIDUZEventFilter = NanoMessage<measurement::kEventFilter>;
using RIDUZEventParam = NanoMessage<measurement::kEventParam>;
using RIDUZFilter = NanoMessage<measurement::kFilter>;
using RIDUZMeasurementBatch = NanoMessage<measurement::kMeasurementBatch>;
using RIDUZMeasurementBundle = NanoMessage<measurement::kMeasurementBundle>;
using RIDUZMeasurementConfig = NanoMessage<measurement::kMeasurementConfig>;
using RIDUZNumberFilter = NanoMessage<measurement::kNumberFilter>;
using RIDUZPropertyFilter = NanoMessage<measurement::kPropertyFilter>;
using RIDUZResultData = NanoMessage<measurement::kResultData>;
using RIDUZSequenceFilterResultTimestamp = NanoMessage<measurement::kSequenceFilterResultTimestamp>;
using RIDUZSetting = NanoMessage<measurement::kSetting>;
using RIDUZStringFilter = NanoMessage<measurement::kStringFilter>;
using RIDUZUserAttribute = NanoMessage<measurement::kUserAttribute>;
}  // namespace wire
