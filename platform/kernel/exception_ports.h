#pragma once
// Emulated exception ports: the task's exception handler table (one entry per
// exception type, 1 to 14), ports named by 32-bit numbers from a static table,
// and the exception request and reply messages with their 64-bit codes.
// Nothing sends here on Linux (real faults arrive as signals): tests inject
// requests with raise_exception_for_testing.
//
// Any thread; receive and raise_exception_for_testing block. None of it is
// for signal handlers (a mutex guards the tables).
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/kernel/threads.h"

namespace platform::kernel {

using Port = std::uint32_t;
inline constexpr Port kPortNull = 0;

// Return codes.
inline constexpr int kKernSuccess = 0;
inline constexpr int kKernInvalidArgument = 4;
inline constexpr int kKernFailure = 5;
inline constexpr int kKernNoSpace = 3;
inline constexpr int kKernInvalidName = 15;
inline constexpr int kKernInvalidRight = 17;
inline constexpr int kMachSendInvalidDest = 0x10000003;
inline constexpr int kMachRcvInvalidName = 0x10004002;
inline constexpr int kMachRcvPortDied = 0x10004009;

// Exception types, masks, behaviours and flavours.
inline constexpr int kExceptionTypeCount = 14;
inline constexpr int kExcBadAccess = 1;
inline constexpr int kExcBadInstruction = 2;
inline constexpr int kExcArithmetic = 3;
inline constexpr int kExcBreakpoint = 6;
inline constexpr int kExcCrash = 10;
inline constexpr int kExcGuard = 12;
inline constexpr std::uint32_t kExcMaskAll = 0x7FFE;  // bits 1 to 14
constexpr std::uint32_t exception_mask(int exception) { return 1u << exception; }
inline constexpr int kExceptionDefault = 1;
inline constexpr int kMachExceptionCodes = static_cast<int>(0x80000000u);
inline constexpr int kThreadStateNone = 5;

// The handlers an exception-port swap replaced: equal (port, behaviour,
// flavour) triples share one entry whose mask holds all their types.
struct SavedPorts {
  std::uint32_t count = 0;
  std::uint32_t masks[kExceptionTypeCount] = {};
  Port ports[kExceptionTypeCount] = {};
  int behaviors[kExceptionTypeCount] = {};
  int flavors[kExceptionTypeCount] = {};
};

#pragma pack(push, 4)
struct MessageHeader {
  std::uint32_t bits;
  std::uint32_t size;
  Port remote_port;  // received: the reply port
  Port local_port;   // received: the port it arrived on
  std::uint32_t voucher_port;
  std::int32_t id;
};
struct PortDescriptor {
  Port name;
  std::uint32_t pad1;
  std::uint16_t pad2;
  std::uint8_t disposition;
  std::uint8_t type;
};
struct NdrRecord {
  std::uint8_t mig_vers, if_vers, reserved1, mig_encoding, int_rep, char_rep, float_rep, reserved2;
};
// The request as received, with its trailer: 92 bytes.
struct ExceptionRequest {
  MessageHeader head;
  std::uint32_t descriptor_count;
  PortDescriptor thread;  // the thread's port is its id
  PortDescriptor task;
  NdrRecord ndr;
  std::int32_t exception;
  std::uint32_t code_count;  // as sent; at most 2 codes travel
  std::int64_t code[2];
  std::uint32_t trailer_type;
  std::uint32_t trailer_size;
};
struct ExceptionReply {
  MessageHeader head;
  NdrRecord ndr;
  std::int32_t ret_code;
};
#pragma pack(pop)
static_assert(sizeof(ExceptionRequest) == 92);
static_assert(sizeof(ExceptionReply) == 36);

inline constexpr std::int32_t kExceptionRaiseId = 2405;  // the 64-bit-code request
inline constexpr std::uint32_t kMessageBitsComplex = 0x80000000u;
inline constexpr std::uint32_t kMessageTypeMoveSendOnce = 18;
inline constexpr std::uint32_t kMessageTypeMakeSendOnce = 21;
inline constexpr std::uint32_t kMessageTypeCopySend = 19;
inline constexpr std::uint32_t kPortDescriptorType = 0;
inline constexpr NdrRecord kNdrRecord = {0, 0, 0, 0, 1, 0, 0, 0};

// The task's own port.
Port task_self();
// A new port holding a receive right (kKernNoSpace when the table is full).
int port_allocate(Port* out);
// Adds a send right made from the receive right (kKernInvalidName for an
// unknown port).
int insert_send_right(Port port);
// Frees the port; a receiver blocked on it returns kMachRcvPortDied.
int port_deallocate(Port port);

// Installs (port, behaviour, flavour) for every type in `mask` (bits 1 to 14;
// other bits: kKernInvalidArgument) and saves the handlers it replaces. The
// port is kPortNull or one with a send right (else kKernInvalidRight).
int swap_exception_ports(std::uint32_t mask, Port port, int behavior, int flavor, SavedPorts* saved);
int set_exception_ports(std::uint32_t mask, Port port, int behavior, int flavor);
// The handler of one exception type; false for a type outside 1 to 14.
bool exception_handler(int exception, Port* port, int* behavior, int* flavor);

// Waits without time-out for the next request on a receive right and copies
// it out (the header's remote port is the reply port). kMachRcvInvalidName for
// a port without receive right; kMachRcvPortDied when the port goes away.
int receive(Port port, ExceptionRequest* out);
// Sends the reply to its header's remote port, waking the sender;
// kMachSendInvalidDest when nobody waits there.
int reply(const ExceptionReply& message);

// Builds a request (64-bit codes: the count as given, at most the first two
// travel) for `thread`, sends it to `port`, by default the handler of that
// exception type, and waits for the reply, whose return code it gives back.
// kMachSendInvalidDest when there is no such port. The whole reply goes to
// `reply_out` when given.
int raise_exception_for_testing(ThreadId thread, int exception, std::span<const std::int64_t> codes,
                                Port task = task_self(), Port port = kPortNull, ExceptionReply* reply_out = nullptr);

// How many threads wait in receive on the port (tests wait for a receiver).
int waiting_receivers_for_testing(Port port);
// Frees every port (waking blocked receivers) and clears the handler table.
void reset_exception_ports_for_testing();

}  // namespace platform::kernel
