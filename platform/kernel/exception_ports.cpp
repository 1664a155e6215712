// Emulated exception ports: a static table of ports under one lock, the
// task's handler table, and request delivery from a blocked sender to a
// receiver and back.
#include "platform/kernel/exception_ports.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/base/thread_safety.h"

namespace platform::kernel {

namespace {

constexpr std::size_t kPortSlotCount = 64;
// 0x103 has low byte 3 but index 1, so port_slot rejects it (index below 2): the task port never
// names a slot and cannot receive or be a handler.
constexpr Port kTaskPort = 0x103;

// A request waiting on the sender's stack until its reply comes.
struct PortPending {
  // Lives on the sending thread's stack; the slot queues and awaiting fields point at it only
  // while that sender waits for replied to become true.
  ExceptionRequest request{};
  bool replied = false;
  ExceptionReply reply{};
};

// generation grows on every free, so a receiver that blocked before a free sees the change even if
// the slot is allocated again before it wakes.
struct PortSlot {
  bool used = false;
  bool send = false;
  std::uint32_t generation = 0;
  // Pointers into blocked senders' stacks, taken in arrival order by receive.
  std::deque<PortPending*> queue;  // requests not yet received
  // Set only on a reply port, for the one sender raise_exception_for_testing is holding.
  PortPending* awaiting = nullptr;  // a reply port's sender
  int receivers = 0;
};

struct HandlerEntry {
  Port port = kPortNull;
  int behavior = 0;
  int flavor = 0;
};

// One mutex guards all slots and handlers; every change that can end a wait is followed by
// notify_all on changed, and waiters re-check their own predicate.
struct PortTable {
  platform::Mutex mutex;
  std::condition_variable changed;
  PortSlot slots[kPortSlotCount] GUARDED_BY(mutex);
  HandlerEntry handlers[kExceptionTypeCount + 1] GUARDED_BY(mutex);  // by type; 0 unused
};

PortTable& port_table() {
  // Allocated once and never deleted, so it is never destroyed at exit.
  static PortTable* table = new PortTable;
  return *table;
}

// Index 0 gives (2 << 8) | 3 = 0x203, index 63 gives 0x4103; the offset of 2 keeps names clear of
// kPortNull and kTaskPort.
Port port_name(std::size_t index) { return static_cast<Port>(((index + 2) << 8) | 3); }

// Inverse of port_name: 0x203 gives index 2, slot 0. A wrong low byte, an out-of-range index or a
// free slot gives nullptr.
PortSlot* port_slot(PortTable& table, Port port) REQUIRES(table.mutex) {
  if ((port & 0xFF) != 3) return nullptr;
  const std::size_t index = (port >> 8);
  if (index < 2 || index - 2 >= kPortSlotCount) return nullptr;
  PortSlot& slot = table.slots[index - 2];
  return slot.used ? &slot : nullptr;
}

// First free slot wins; generation and receivers are left as they were, so a receiver still
// waiting from before the free sees the bumped generation.
int port_allocate_locked(PortTable& table, Port* out) REQUIRES(table.mutex) {
  for (std::size_t i = 0; i < kPortSlotCount; ++i) {
    PortSlot& slot = table.slots[i];
    if (slot.used) continue;
    slot.used = true;
    slot.send = false;
    slot.queue.clear();
    slot.awaiting = nullptr;
    *out = port_name(i);
    return kKernSuccess;
  }
  return kKernNoSpace;
}

// Frees a slot: waiting senders get a failed delivery, receivers see the
// generation change.
void port_free_locked(PortSlot& slot) {
  // Each queued sender is marked replied with kMachSendInvalidDest; the caller must notify changed
  // so they wake.
  for (PortPending* pending : slot.queue) {
    pending->replied = true;
    pending->reply.ret_code = kMachSendInvalidDest;
  }
  slot.queue.clear();
  if (slot.awaiting && !slot.awaiting->replied) {
    slot.awaiting->replied = true;
    slot.awaiting->reply.ret_code = kMachSendInvalidDest;
  }
  slot.awaiting = nullptr;
  slot.used = false;
  slot.send = false;
  ++slot.generation;
}

// The mask and port are checked before any handler is touched, so an error leaves the table and
// saved unchanged.
int port_install_locked(PortTable& table, std::uint32_t mask, Port port, int behavior, int flavor, SavedPorts* saved)
    REQUIRES(table.mutex) {
  if (mask & ~kExcMaskAll) return kKernInvalidArgument;
  if (port != kPortNull) {
    PortSlot* slot = port_slot(table, port);
    if (!slot || !slot->send) return kKernInvalidRight;
  }
  if (saved) *saved = SavedPorts{};
  for (int type = 1; type <= kExceptionTypeCount; ++type) {
    if (!(mask & exception_mask(type))) continue;
    HandlerEntry& entry = table.handlers[type];
    if (saved) {
      // Linear search for an equal triple; at most 14 types are visited, so count never passes the
      // 14 array entries.
      std::uint32_t i = 0;
      while (i < saved->count && !(saved->ports[i] == entry.port && saved->behaviors[i] == entry.behavior &&
                                   saved->flavors[i] == entry.flavor)) {
        ++i;
      }
      if (i == saved->count) {
        saved->ports[i] = entry.port;
        saved->behaviors[i] = entry.behavior;
        saved->flavors[i] = entry.flavor;
        ++saved->count;
      }
      // Types 1 and 2 both held by (kPortNull, 0, 0) share one entry with mask 0x6.
      saved->masks[i] |= exception_mask(type);
    }
    entry = {port, behavior, flavor};
  }
  return kKernSuccess;
}

}  // namespace

Port task_self() { return kTaskPort; }

int port_allocate(Port* out) {
  if (!out) return kKernInvalidArgument;
  PortTable& table = port_table();
  platform::MutexLock lock(table.mutex);
  return port_allocate_locked(table, out);
}

int insert_send_right(Port port) {
  PortTable& table = port_table();
  platform::MutexLock lock(table.mutex);
  PortSlot* slot = port_slot(table, port);
  if (!slot) return kKernInvalidName;
  slot->send = true;
  return kKernSuccess;
}

int port_deallocate(Port port) {
  PortTable& table = port_table();
  platform::MutexLock lock(table.mutex);
  PortSlot* slot = port_slot(table, port);
  if (!slot) return kKernInvalidName;
  port_free_locked(*slot);
  table.changed.notify_all();
  return kKernSuccess;
}

int swap_exception_ports(std::uint32_t mask, Port port, int behavior, int flavor, SavedPorts* saved) {
  // Unlike set_exception_ports, a swap must have somewhere to put the replaced handlers.
  if (!saved) return kKernInvalidArgument;
  PortTable& table = port_table();
  platform::MutexLock lock(table.mutex);
  return port_install_locked(table, mask, port, behavior, flavor, saved);
}

int set_exception_ports(std::uint32_t mask, Port port, int behavior, int flavor) {
  PortTable& table = port_table();
  platform::MutexLock lock(table.mutex);
  return port_install_locked(table, mask, port, behavior, flavor, nullptr);
}

bool exception_handler(int exception, Port* port, int* behavior, int* flavor) {
  if (exception < 1 || exception > kExceptionTypeCount) return false;
  PortTable& table = port_table();
  platform::MutexLock lock(table.mutex);
  const HandlerEntry& entry = table.handlers[exception];
  // Only the non-null outputs are filled.
  if (port) *port = entry.port;
  if (behavior) *behavior = entry.behavior;
  if (flavor) *flavor = entry.flavor;
  return true;
}

int receive(Port port, ExceptionRequest* out) {
  if (!out) return kKernInvalidArgument;
  PortTable& table = port_table();
  platform::MutexLock lock(table.mutex);
  PortSlot* slot = port_slot(table, port);
  if (!slot) return kMachRcvInvalidName;
  // Taken before waiting: a free followed by reallocation leaves used true, and only the
  // generation shows the port died.
  const std::uint32_t generation = slot->generation;
  ++slot->receivers;
  table.changed.notify_all();
  // The wait releases the mutex and wakes when the port is freed, reallocated or has a request
  // queued.
  table.changed.wait(lock.native(),
                     [&] { return !slot->used || slot->generation != generation || !slot->queue.empty(); });
  --slot->receivers;
  if (!slot->used || slot->generation != generation) return kMachRcvPortDied;
  PortPending* pending = slot->queue.front();
  slot->queue.pop_front();
  // The request is copied out; the sender stays blocked until reply reaches its reply port.
  std::memcpy(out, &pending->request, sizeof *out);
  return kKernSuccess;
}

int reply(const ExceptionReply& message) {
  PortTable& table = port_table();
  platform::MutexLock lock(table.mutex);
  PortSlot* slot = port_slot(table, message.head.remote_port);
  // Only one reply per request: a second finds replied already true and gets kMachSendInvalidDest.
  if (!slot || !slot->awaiting || slot->awaiting->replied) return kMachSendInvalidDest;
  slot->awaiting->reply = message;
  slot->awaiting->replied = true;
  table.changed.notify_all();
  return kKernSuccess;
}

int raise_exception_for_testing(ThreadId thread, int exception, std::span<const std::int64_t> codes, Port task,
                                Port port, ExceptionReply* reply_out) {
  PortTable& table = port_table();
  platform::MutexLock lock(table.mutex);
  // With no port given, the exception type's installed handler is the destination; a type outside
  // 1 to 14 keeps kPortNull and fails below.
  if (port == kPortNull && exception >= 1 && exception <= kExceptionTypeCount) {
    port = table.handlers[exception].port;
  }
  PortSlot* destination = port_slot(table, port);
  if (!destination) return kMachSendInvalidDest;
  Port replyPort = kPortNull;
  // The reply port takes a slot from the same table, so a full table fails with kKernNoSpace
  // before anything is queued.
  if (port_allocate_locked(table, &replyPort) != kKernSuccess) return kKernNoSpace;
  PortSlot* replySlot = port_slot(table, replyPort);

  PortPending pending;
  ExceptionRequest& request = pending.request;
  const std::size_t travelling = codes.size() < 2 ? codes.size() : 2;
  request.head.bits = kMessageBitsComplex | kMessageTypeMoveSendOnce;
  // The packed layout puts code at offset 68, so two travelling codes give 84, one gives 76, none
  // gives 68.
  request.head.size = static_cast<std::uint32_t>(offsetof(ExceptionRequest, code) + travelling * sizeof(std::int64_t));
  request.head.remote_port = replyPort;  // as the receiver sees it
  request.head.local_port = port;
  request.head.id = kExceptionRaiseId;
  request.descriptor_count = 2;
  request.thread = {static_cast<Port>(thread), 0, 0, static_cast<std::uint8_t>(kMessageTypeCopySend),
                    static_cast<std::uint8_t>(kPortDescriptorType)};
  request.task = {task, 0, 0, static_cast<std::uint8_t>(kMessageTypeCopySend),
                  static_cast<std::uint8_t>(kPortDescriptorType)};
  request.ndr = kNdrRecord;
  request.exception = exception;
  request.code_count = static_cast<std::uint32_t>(codes.size());
  for (std::size_t i = 0; i < travelling; ++i) request.code[i] = codes[i];
  request.trailer_type = 0;
  request.trailer_size = 8;

  // Both pointers refer to this frame; the wait below keeps it alive until a reply or a free marks
  // it replied.
  replySlot->awaiting = &pending;
  destination->queue.push_back(&pending);
  table.changed.notify_all();
  table.changed.wait(lock.native(), [&] { return pending.replied; });
  // Still ours unless a reset freed it meanwhile.
  if (PortSlot* slot = port_slot(table, replyPort); slot && slot->awaiting == &pending) {
    slot->awaiting = nullptr;
    port_free_locked(*slot);
  }
  // ret_code is the receiver's reply code, or kMachSendInvalidDest when a free ended the wait.
  if (reply_out) *reply_out = pending.reply;
  return pending.reply.ret_code;
}

int waiting_receivers_for_testing(Port port) {
  PortTable& table = port_table();
  platform::MutexLock lock(table.mutex);
  PortSlot* slot = port_slot(table, port);
  return slot ? slot->receivers : 0;
}

// Senders are woken with kMachSendInvalidDest and receivers with kMachRcvPortDied through the same
// notify.
void reset_exception_ports_for_testing() {
  PortTable& table = port_table();
  platform::MutexLock lock(table.mutex);
  for (PortSlot& slot : table.slots) {
    if (slot.used) port_free_locked(slot);
  }
  // Every type goes back to kPortNull with behaviour and flavour 0.
  for (HandlerEntry& entry : table.handlers) entry = {};
  table.changed.notify_all();
}

}  // namespace platform::kernel
