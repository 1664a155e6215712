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
// DCHECK_ON_QUEUE asserts in debug builds and compiles to nothing with NDEBUG.
// A member whose check is behaviour (it reports a call off its queue and goes
// on, or returns early) asks is_current() itself, in every build.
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
  // The bound queue's label or name ("" when unbound).
  std::string label() const {
    if (queue_) return queue_->label();
    if (operations_) return operations_->name();
    return {};
  }

 private:
  std::optional<Queue> queue_;
  const OperationQueue* operations_ = nullptr;
};

}  // namespace platform::dispatch

#ifdef NDEBUG
#define DCHECK_ON_QUEUE(checker) static_cast<void>(0)
#else
#define DCHECK_ON_QUEUE(checker) assert((checker).is_current() && "called off the queue its object belongs to")
#endif
