// Thread start and names at ordinary times: full thread names, every
// thread's alternate signal stack, and the interposed starts that install it
// (pthread_create for the process; timer_create and mq_notify, whose
// SIGEV_THREAD functions the C library starts itself, hand their
// notification to the trampolines); see threads.h.
#include "platform/kernel/threads.h"

#include <dlfcn.h>
#include <mqueue.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/kernel/notify_trampolines.h"
#include "platform/kernel/threads_internal.h"

namespace platform::kernel {
namespace {

struct ThreadsNameOwner {
  ThreadsNameSlot* slot = nullptr;
  ~ThreadsNameOwner() {
    if (slot != nullptr) slot->tid.store(0, std::memory_order_release);
  }
};
thread_local ThreadsNameOwner threads_name_owner;

// --- alternate stack ---

struct ThreadsAltStack {
  void* mapping = nullptr;
  std::size_t mapping_size = 0;
  stack_t previous{};
  ~ThreadsAltStack() {
    if (mapping == nullptr) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0) return;
    if ((previous.ss_flags & SS_DISABLE) != 0 || previous.ss_sp == nullptr) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    } else {
      previous.ss_flags = 0;
      sigaltstack(&previous, nullptr);
    }
    munmap(mapping, mapping_size);
    mapping = nullptr;
  }
};
thread_local ThreadsAltStack threads_alt_stack;

}  // namespace

void set_current_thread_name(std::string_view name) {
  char kernel_name[16];
  const std::size_t short_len = name.size() < 15 ? name.size() : 15;
  std::memcpy(kernel_name, name.data(), short_len);
  kernel_name[short_len] = '\0';
  prctl(PR_SET_NAME, kernel_name, 0, 0, 0);

  ThreadsNameSlot* slot = threads_name_owner.slot;
  if (slot == nullptr) {
    const ThreadId self = current_thread_id();
    for (ThreadsNameSlot& candidate : threads_name_table) {
      ThreadId expected = 0;
      if (candidate.tid.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) {
        slot = &candidate;
        break;
      }
    }
    if (slot == nullptr) return;  // table full: the kernel's short name remains
    threads_name_owner.slot = slot;
  }
  const std::size_t len = name.size() < kThreadsNameBytes - 1 ? name.size() : kThreadsNameBytes - 1;
  slot->sequence.fetch_add(1, std::memory_order_acq_rel);
  std::memcpy(slot->name, name.data(), len);
  slot->name[len] = '\0';
  slot->sequence.fetch_add(1, std::memory_order_release);
}

void ensure_alt_stack() {
  ThreadsAltStack& own = threads_alt_stack;
  if (own.mapping != nullptr) return;
  const auto page = static_cast<std::size_t>(threads_page_size());
  const std::size_t size = kAltStackSize + page;
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  mprotect(mapping, page, PROT_NONE);  // guard below the stack
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = kAltStackSize;
  stack.ss_flags = 0;
  stack_t previous{};
  if (sigaltstack(&stack, &previous) != 0) {
    munmap(mapping, size);
    return;
  }
  own.previous = previous;
  own.mapping = mapping;
  own.mapping_size = size;
}

bool has_own_alt_stack() {
  const ThreadsAltStack& own = threads_alt_stack;
  if (own.mapping == nullptr) return false;
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) return false;
  return current.ss_sp == static_cast<char*>(own.mapping) + threads_page_size();
}

}  // namespace platform::kernel

// ---- every thread gets its alternate stack ---------------------------------
//
// pthread_create is interposed for the whole process (the program's own
// definition comes before the C library's, for the C++ library's std::thread
// and every other library too): the new thread installs its alternate signal
// stack before it runs its start routine, so a stack overflow on any thread
// reaches the crash handlers.
namespace {

using ThreadsCreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct ThreadsStart {
  void* (*routine)(void*);
  void* argument;
};

// Start records in static slots, not on the heap: a thread may be started
// while another holds the allocator's lock (the crash road's own tests do).
// When every slot is taken, the record gets a page of its own (mmap takes no
// lock of the allocator's), given back by the new thread.
constexpr std::size_t kThreadsStartSlots = 256;
struct ThreadsStartSlot {
  std::atomic<bool> used{false};
  bool mapped = false;  // a record of its own page, not a slot
  ThreadsStart start{};
};
ThreadsStartSlot threads_start_slots[kThreadsStartSlots];
// Slots a start may take (tests lower it to reach the mapped records).
std::atomic<std::size_t> threads_start_slot_limit{kThreadsStartSlots};

ThreadsStartSlot* threads_take_start_record() {
  const std::size_t limit = threads_start_slot_limit.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < limit && i < kThreadsStartSlots; ++i) {
    ThreadsStartSlot& slot = threads_start_slots[i];
    bool expected = false;
    if (slot.used.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return &slot;
  }
  void* page = mmap(nullptr, sizeof(ThreadsStartSlot), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return nullptr;
  auto* record = new (page) ThreadsStartSlot;
  record->used.store(true, std::memory_order_relaxed);
  record->mapped = true;
  return record;
}

void threads_give_back_start_record(ThreadsStartSlot* record) {
  if (record->mapped) {
    munmap(record, sizeof(ThreadsStartSlot));
  } else {
    record->used.store(false, std::memory_order_release);
  }
}

void* threads_start_with_alt_stack(void* raw) {
  auto* record = static_cast<ThreadsStartSlot*>(raw);
  const ThreadsStart start = record->start;
  threads_give_back_start_record(record);
  platform::kernel::ensure_alt_stack();
  return start.routine(start.argument);
}

}  // namespace

// A sanitizer runtime's own pthread_create, when one is linked in: it
// registers the thread with the sanitizer (its stack scanned for leaks, its
// accesses tracked). A runtime linked into the program itself is not "next"
// to it, so the C library's would bypass it.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));

namespace {

ThreadsCreateFunction threads_next_create() {
  static const auto next = __interceptor_pthread_create != nullptr
                               ? &__interceptor_pthread_create
                               : reinterpret_cast<ThreadsCreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                                     const pthread_attr_t* attributes,
                                                                     void* (*routine)(void*), void* argument) noexcept {
  const ThreadsCreateFunction next = threads_next_create();
  if (next == nullptr) return EAGAIN;
  ThreadsStartSlot* record = threads_take_start_record();
  if (record == nullptr) return EAGAIN;  // out of memory: no thread without its stack
  record->start = ThreadsStart{routine, argument};
  const int result = next(thread, attributes, &threads_start_with_alt_stack, record);
  if (result != 0) threads_give_back_start_record(record);
  return result;
}

// ---- threads the C library starts itself ------------------------------------
//
// Their SIGEV_THREAD function is swapped for a trampoline (see
// notify_trampolines.h).
namespace {

template <typename Function>
Function threads_next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int timer_create(clockid_t clock, sigevent* event,
                                                                   timer_t* timer) noexcept {
  using Function = int (*)(clockid_t, sigevent*, timer_t*);
  static const auto next = threads_next<Function>("timer_create");
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  sigevent wrapped{};
  switch (platform::kernel::notify_wrap(event, &wrapped)) {
    case platform::kernel::NotifyWrap::kUnchanged: return next(clock, event, timer);
    case platform::kernel::NotifyWrap::kWrapped: return next(clock, &wrapped, timer);
    case platform::kernel::NotifyWrap::kFailed: break;
  }
  errno = EAGAIN;  // no callback runs without its set-up
  return -1;
}

extern "C" __attribute__((visibility("default"))) int mq_notify(mqd_t queue, const sigevent* event) noexcept {
  using Function = int (*)(mqd_t, const sigevent*);
  static const auto next = threads_next<Function>("mq_notify");
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  sigevent wrapped{};
  switch (platform::kernel::notify_wrap(event, &wrapped)) {
    case platform::kernel::NotifyWrap::kUnchanged: return next(queue, event);
    case platform::kernel::NotifyWrap::kWrapped: return next(queue, &wrapped);
    case platform::kernel::NotifyWrap::kFailed: break;
  }
  errno = ENOMEM;  // no callback runs without its set-up
  return -1;
}

namespace platform::kernel {

void limit_start_slots_for_testing(std::size_t slots) {
  threads_start_slot_limit.store(slots < kThreadsStartSlots ? slots : kThreadsStartSlots, std::memory_order_relaxed);
}

}  // namespace platform::kernel
