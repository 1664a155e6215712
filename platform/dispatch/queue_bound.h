#pragma once
// QueueBound<T>: a value that belongs to one queue. The accessor checks
// (debug builds, DCHECK_ON_QUEUE) that the caller runs on the bound queue,
// so state only one queue reads and writes needs no hand-written checked
// accessor pair.
//
//   class Uploader {
//     void onQueue() { queueState_.get().pending = true; }
//     platform::dispatch::QueueBound<State> queueState_{queue_};
//   };
//
// Threads: bound once, at construction or by bind() before the owner is
// shared; get() only on the bound queue (any thread while unbound).
#include <utility>

#include "platform/dispatch/queue_checker.h"

namespace platform::dispatch {

template <class T>
class QueueBound {
 public:
  // Not bound: every thread passes.
  QueueBound() = default;
  explicit QueueBound(Queue queue, T value = T()) : checker_(std::move(queue)), value_(std::move(value)) {}
  QueueBound(const QueueBound&) = delete;
  QueueBound& operator=(const QueueBound&) = delete;

  void bind(Queue queue) { checker_.bind(std::move(queue)); }

  T& get() {
    DCHECK_ON_QUEUE(checker_);
    return value_;
  }
  const T& get() const {
    DCHECK_ON_QUEUE(checker_);
    return value_;
  }
  // The checker of the bound queue, for the owner's other members.
  const QueueChecker& checker() const { return checker_; }

 private:
  QueueChecker checker_;
  T value_{};
};

}  // namespace platform::dispatch
