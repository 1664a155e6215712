#pragma once
// QueueChecker: the queue a component's state belongs to, checked at the top
// of each member that must run there.
//
//   class Uploader {
//     void flushOnQueue() {
//       DCHECK_ON_QUEUE(queueChecker_);
//       ...
//     }
//     platform::dispatch::QueueChecker queueChecker_{queue_};
//   };
//
// DCHECK_ON_QUEUE asserts in debug builds and compiles to nothing with NDEBUG;
// DCHECK_NOT_ON_QUEUE is its opposite, for a member that waits for the queue
// (a sync onto it from there would never return). A member whose check is
// behaviour (it runs inline when already on the queue and hops otherwise, or
// reports a call off its queue and goes on) asks is_current() itself, in
// every build. Either way the checker is the one way to ask "am I on my queue".
//
// Threads: any. A checker is bound once, at construction or by bind() before
// the component is shared, and only read afterwards.
#include <cassert>
#include <optional>
#include <string>
#include <utility>

#include "platform/dispatch/operation.h"
#include "platform/dispatch/queue.h"

namespace platform::dispatch {

class QueueChecker {
 public:
  // Not bound: every thread passes.
  QueueChecker() = default;
  // A dispatch queue: current while the calling thread runs one of its blocks
  // (or a block of a queue that targets it); the main queue on the main thread.
  explicit QueueChecker(Queue queue) : queue_(std::move(queue)) {}
  // An operation queue: current while one of its operations runs.
  explicit QueueChecker(const OperationQueue* operations) : operations_(operations) {}

  void bind(Queue queue) {
    queue_ = std::move(queue);
    operations_ = nullptr;
  }
  void bind(const OperationQueue* operations) {
    queue_.reset();
    operations_ = operations;
  }

  // Whether the caller runs on the bound queue (true when unbound).
  bool is_current() const {
    if (queue_) return queue_->is_current();
    if (operations_) return OperationQueue::current() == operations_;
    return true;
  }
  // Whether the caller runs off the bound queue (true when unbound: an
  // unbound checker passes both forms).
  bool is_off_queue() const { return !(queue_ || operations_) || !is_current(); }
  // The bound queue's label or name ("" when unbound).
  std::string label() const {
    if (queue_) return queue_->label();
    if (operations_) return operations_->name();
    return {};
  }
  // For a report of a call off the queue: the caller's queue of the bound
  // kind, its dispatch queue's label or its operation queue's name (nullopt
  // when it runs on none, and when unbound).
  std::optional<std::string> current_label() const {
    if (queue_) {
      std::string current = Queue::current_label();
      if (current.empty()) return std::nullopt;
      return current;
    }
    if (operations_) {
      const OperationQueue* current = OperationQueue::current();
      if (!current) return std::nullopt;
      return current->name();
    }
    return std::nullopt;
  }

 private:
  std::optional<Queue> queue_;
  const OperationQueue* operations_ = nullptr;
};

}  // namespace platform::dispatch

#ifdef NDEBUG
#define DCHECK_ON_QUEUE(checker) static_cast<void>(0)
#define DCHECK_NOT_ON_QUEUE(checker) static_cast<void>(0)
#else
#define DCHECK_ON_QUEUE(checker) assert((checker).is_current() && "called off the queue its object belongs to")
#define DCHECK_NOT_ON_QUEUE(checker) assert((checker).is_off_queue() && "called on the queue it waits for")
#endif
