/*
 * Describes each diagnostics message as a constexpr table of FieldSpec entries followed by a
 * WIRE_DESCRIBE_MESSAGE line. Each entry pairs a first value with a tag and, where present, the
 * address of a nested message's descriptor and a field name. That line gives the descriptor a
 * short name, the CLRPB or FIRPB name its alias takes, a 1 or a 2, and the wire_diagnostics_ name
 * of the message. Entries take nested descriptors by address, so each nested message is described
 * above its user: IosClientInfo before ClientInfo, ClientInfo and LogEvent before LogRequest, and
 * ErrorInfo before ICoreConfiguration. The aliases at the end name the NanoMessage specializations
 * that diagnostics.cpp instantiates.
 */
#pragma once
// The diagnostics and log message set: log upload bodies and the core
// diagnostics record, with their field tables and message classes.
// Not synchronized: any thread, one message used by one thread at a time.

#include "wire/diagnostics/diagnostics.pb.h"
#include "wire/runtime/message.h"

namespace wire::diagnostics {

using ::wire::FieldSpec;

// Eight entries, tags 1 to 8 in order, all sharing one first value and nesting nothing;
// kClientInfoFields takes this descriptor's address, so it comes first.
inline constexpr FieldSpec kIosClientInfoFields[] = {{0x2002, 1}, {0x2002, 2}, {0x2002, 3}, {0x2002, 4},
                                                     {0x2002, 5}, {0x2002, 6}, {0x2002, 7}, {0x2002, 8}};
// The third argument is the same name the alias at the end of the file gives to
// NanoMessage<kIosClientInfo>, as it is for every message here.
WIRE_DESCRIBE_MESSAGE(kIosClientInfo, "IosClientInfo", "CLRPBIosClientInfo", 1, wire_diagnostics_IosClientInfo);

// Tag 4 nests IosClientInfo through its descriptor's address; tags 2, 3 and 5 have no entry.
inline constexpr FieldSpec kClientInfoFields[] = {{0x42, 1}, {0x2002, 6}, {0x2002, 7}, {0x4002, 4, &kIosClientInfo}};
WIRE_DESCRIBE_MESSAGE(kClientInfo, "ClientInfo", "CLRPBClientInfo", 1, wire_diagnostics_ClientInfo);

// Eighteen entries with distinct tags in an order of their own; tags 3, 5, 7, 9, 16 and 23 have
// none, and only tag 20 carries a name, test_code.
inline constexpr FieldSpec kLogEventFields[] = {
    {0x202, 1},   {0x202, 17},  {0x202, 21},  {0x2002, 2},  {0x82, 11},   {0x82, 12},
    {0x22, 10},   {0x8002, 4},  {0x8002, 6},  {0x2002, 8},  {0x2002, 13}, {0x2002, 14},
    {0x202, 15},  // sint64 on the wire
    {0x8002, 18}, {0x2002, 24}, {0x42, 19},   {0x88, 20, nullptr, "test_code"},
    {0x202, 22},
};
WIRE_DESCRIBE_MESSAGE(kLogEvent, "LogEvent", "CLRPBLogEvent", 2, wire_diagnostics_LogEvent);

// Tag 1 nests ClientInfo and tag 3, named log_event, nests LogEvent, so both descriptors must be
// defined above; tag 9 has no entry.
inline constexpr FieldSpec kLogRequestFields[] = {
    {0x202, 4},
    {0x202, 8},
    {0x4002, 1, &kClientInfo},
    {0x42, 2},  // a signed varint on the wire
    {0x2002, 6},
    {0x2002, 7},
    {0x4008, 3, &kLogEvent, "log_event"},
    {0x8008, 5, nullptr, "serialized_log_events"},
    {0x42, 10},
};
WIRE_DESCRIBE_MESSAGE(kLogRequest, "LogRequest", "CLRPBLogRequest", 2, wire_diagnostics_LogRequest);

// Tags 1 to 3; both uses of kErrorInfo in kICoreConfigurationFields below depend on its being
// defined here first.
inline constexpr FieldSpec kErrorInfoFields[] = {{0x22, 1}, {0x82, 2}, {0x2002, 3}};
// Its third argument and its alias take the FIRPB prefix, as ICoreConfiguration's do, where the
// other messages of the set take CLRPB.
WIRE_DESCRIBE_MESSAGE(kErrorInfo, "ErrorInfo", "FIRPBErrorInfo", 1, wire_diagnostics_ErrorInfo);

// Tags 1 to 35 without 8, in an order of their own.
inline constexpr FieldSpec kICoreConfigurationFields[] = {
    {0x42, 16},                                              // 0
    {0x42, 1},                                               // 1
    {0x2002, 2},                                             // 2
    {0x2002, 18},                                            // 3
    {0x2002, 19},                                            // 4
    {0x202, 3},                                              // 5
    {0x42, 4},                                               // 6
    {0x2002, 5},                                             // 7
    {0x48, 6, nullptr, "sdk_service_enabled"},               // 8
    {0x48, 7, nullptr, "sdk_service_installed"},             // 9
    {0x42, 20},                                              // 10
    {0x4002, 15, &kErrorInfo},                               // 11
    {0x4008, 17, &kErrorInfo, "subspec_error_info"},         // 12
    {0x2002, 9},                                             // 13
    {0x2002, 22},                                            // 14
    {0x2002, 10},                                            // 15
    {0x202, 11},                                             // 16
    {0x2002, 12},                                            // 17
    {0x2002, 13},                                            // 18
    {0x2002, 23},                                            // 19
    {0x2002, 24},                                            // 20
    {0x2002, 14},                                            // 21
    {0x22, 25},                                              // 22
    {0x82, 21},                                              // 23
    {0x22, 26},                                              // 24
    {0x82, 27},                                              // 25
    {0x2002, 28},                                            // 26
    {0x22, 29},                                              // 27
    {0x42, 30},                                              // 28
    {0x2002, 31},                                            // 29
    {0x202, 32},                                             // 30
    {0x22, 33},                                              // 31
    {0x82, 34},                                              // 32
    {0x82, 35},                                              // 33
};
// The trailing numbers count positions from 0, so an entry inserted anywhere but the end renumbers
// every comment after it. Tags 15 and 17 both nest ErrorInfo; only 17 carries a name.
WIRE_DESCRIBE_MESSAGE(kICoreConfiguration, "ICoreConfiguration", "FIRPBICoreConfiguration", 2,
                      wire_diagnostics_ICoreConfiguration);

}  // namespace wire::diagnostics

namespace wire {
using CLRPBClientInfo = NanoMessage<diagnostics::kClientInfo>;
using CLRPBIosClientInfo = NanoMessage<diagnostics::kIosClientInfo>;
using CLRPBLogEvent = NanoMessage<diagnostics::kLogEvent>;
using CLRPBLogRequest = NanoMessage<diagnostics::kLogRequest>;
using FIRPBErrorInfo = NanoMessage<diagnostics::kErrorInfo>;
using FIRPBICoreConfiguration = NanoMessage<diagnostics::kICoreConfiguration>;
}  // namespace wire
