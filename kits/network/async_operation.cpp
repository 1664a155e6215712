// FABAsyncOperation and FABCompoundOperation.
#include "kits/network/async_operation.h"

#include <utility>

namespace kits {

namespace fd = platform::foundation;

// ---- FABAsyncOperation ------------------------------------------------------

FABAsyncOperation::FABAsyncOperation() = default;
FABAsyncOperation::~FABAsyncOperation() = default;

std::string FABAsyncOperation::lockName() const { return "com.vidudur." + className() + "-lock"; }

bool FABAsyncOperation::isExecuting() const {
  platform::RecursiveMutexLock guard(lock_);
  return internalExecuting_;
}

bool FABAsyncOperation::isFinished() const {
  platform::RecursiveMutexLock guard(lock_);
  return internalFinished_;
}

void FABAsyncOperation::start() {
  // A cancelled operation skips main and is marked finished at once, so a queue holding it can
  // release it.
  if (checkForCancellation()) return;
  markStarted();
  main();
}

void FABAsyncOperation::changeValueForKey(std::string_view key, const std::function<void()>& block) {
  ChangeObserver observer;
  {
    platform::RecursiveMutexLock guard(lock_);
    // The observer is copied under the lock, so a setChangeObserver call made during this notice
    // does not affect it.
    observer = changeObserver_;
  }
  // The observer gets (key, false) before the block changes the flag and (key, true) after it.
  if (observer) observer(key, false);
  block();
  if (observer) observer(key, true);
  // The platform operation's own did-change notice, last: finishing releases
  // the queue, waiters and dependents.
  if (key == "isExecuting") {
    // Reads the new value through the getter so the platform operation's flag matches the internal
    // one.
    set_executing(isExecuting());
  } else if (key == "isFinished") {
    set_finished(isFinished());
  }
}

void FABAsyncOperation::lock(const std::function<void()>& block) {
  platform::RecursiveMutexLock guard(lock_);
  block();
}

bool FABAsyncOperation::checkForCancellation() {
  if (!is_cancelled()) return false;
  markDone();
  return true;
}

void FABAsyncOperation::unlockedMarkFinished() {
  changeValueForKey("isFinished", [this] {
    platform::RecursiveMutexLock guard(lock_);  // held already when called through markDone
    internalFinished_ = true;
  });
}

void FABAsyncOperation::unlockedMarkStarted() {
  changeValueForKey("isExecuting", [this] {
    platform::RecursiveMutexLock guard(lock_);  // held already when called through markStarted
    internalExecuting_ = true;
  });
}

void FABAsyncOperation::unlockedMarkComplete() {
  changeValueForKey("isExecuting", [this] {
    platform::RecursiveMutexLock guard(lock_);  // held already when called through markDone
    internalExecuting_ = false;
  });
}

void FABAsyncOperation::markStarted() {
  lock([this] { unlockedMarkStarted(); });
}

void FABAsyncOperation::markDone() {
  // Keeps the operation alive while its queue and completion block are told.
  auto keep = weak_from_this().lock();
  // isExecuting turns false before isFinished turns true, both under one hold of the recursive
  // lock, so other threads reading the flags wait until both have changed.
  lock([this] {
    unlockedMarkComplete();
    unlockedMarkFinished();
  });
}

void FABAsyncOperation::finishWithError(std::optional<fd::Error> error) {
  // The completion runs before markDone, so its effects are in place before the queue, any waiters
  // and the completion block see the operation as finished.
  if (Completion completion = asyncCompletion()) completion(std::move(error));
  markDone();
}

FABAsyncOperation::Completion FABAsyncOperation::asyncCompletion() const {
  platform::RecursiveMutexLock guard(lock_);
  return asyncCompletion_;
}

void FABAsyncOperation::setAsyncCompletion(Completion completion) {
  platform::RecursiveMutexLock guard(lock_);
  asyncCompletion_ = std::move(completion);
}

std::function<void()> FABAsyncOperation::completionBlock() const {
  platform::RecursiveMutexLock guard(lock_);
  return completionBlock_;
}

void FABAsyncOperation::setCompletionBlock(std::function<void()> block) {
  platform::RecursiveMutexLock guard(lock_);
  completionBlock_ = block;
  // Keeps a copy for completionBlock() and also gives the block to the platform operation, which
  // runs it when the operation finishes.
  set_completion_block(std::move(block));
}

void FABAsyncOperation::setChangeObserver(ChangeObserver observer) {
  platform::RecursiveMutexLock guard(lock_);
  changeObserver_ = std::move(observer);
}

// ---- FABCompoundOperation ---------------------------------------------------

FABCompoundOperation::FABCompoundOperation()
    : countingQueue_(platform::dispatch::Queue::serial("com.vidudur.FABCompoundOperation.dispatch-queue.counting-queue")) {}

FABCompoundOperation::~FABCompoundOperation() = default;

void FABCompoundOperation::setOperations(std::vector<std::shared_ptr<FABAsyncOperation>> operations) {
  operations_ = std::move(operations);
}

void FABCompoundOperation::injectCompoundAsyncCompletionInOperation(FABAsyncOperation& operation) {
  std::weak_ptr<FABCompoundOperation> weak =
      std::static_pointer_cast<FABCompoundOperation>(weak_from_this().lock());
  // The sub-operation's existing completion is kept and called first, on the counting queue, so
  // completions from sub-operations running in parallel never overlap.
  Completion old = operation.asyncCompletion();
  platform::dispatch::Queue counting = countingQueue_;
  operation.setAsyncCompletion([weak, old, counting](std::optional<fd::Error> error) {
    if (old) counting.sync([&] { old(error); });
    // Counted outside the sync above because updateCompletionCountsWithError enters the counting
    // queue itself.
    if (auto compound = weak.lock()) compound->updateCompletionCountsWithError(std::move(error));
  });
}

void FABCompoundOperation::injectCompoundSyncCompletionInOperation(FABAsyncOperation& operation) {
  std::weak_ptr<FABCompoundOperation> weak =
      std::static_pointer_cast<FABCompoundOperation>(weak_from_this().lock());
  std::function<void()> old = operation.completionBlock();
  platform::dispatch::Queue counting = countingQueue_;
  operation.setCompletionBlock([weak, old, counting] {
    // This block runs once the sub-operation has finished, after its async completion has already
    // counted it, so every attempt sees that sub-operation's result.
    if (old) counting.sync(old);
    if (auto compound = weak.lock()) {
      compound->countingQueue_.sync([&] { compound->attemptCompoundCompletion(); });
    }
  });
}

void FABCompoundOperation::updateCompletionCountsWithError(std::optional<fd::Error> error) {
  DCHECK_NOT_ON_QUEUE(countingChecker_);
  countingQueue_.sync([&] {
    // Each reported result adds exactly one to either the error list or the success count.
    if (error) {
      errors_.push_back(std::move(*error));
    } else {
      ++completedOperations_;
    }
  });
}

void FABCompoundOperation::attemptCompoundCompletion() {
  DCHECK_ON_QUEUE(countingChecker_);
  // Sub-operations finish in parallel: several may count before any of their
  // completion blocks attempts, and each attempt would see the full count.
  if (reported_) return;
  if (is_cancelled()) {
    reported_ = true;
    finishWithError(fd::Error(std::string(kFABCompoundOperationErrorDomain), kFABCompoundOperationErrorCodeCancelled,
                              fd::Dict{{std::string(fd::key_localized_description), name + " cancelled"}}));
    setAsyncCompletion(nullptr);
    return;
  }
  // With three operations, two successes and one error give 2 + 1 = 3, so the compound reports;
  // the single error makes it finish with SuboperationFailed, carrying that error under the
  // underlying-errors key.
  if (completedOperations_ + errors_.size() != operations_.size()) return;
  reported_ = true;
  if (errors_.empty()) {
    finishWithError(std::nullopt);
    return;
  }
  fd::Array underlying;
  for (const auto& error : errors_) underlying.push_back(fd::Value::object(std::make_shared<fd::Error>(error)));
  finishWithError(fd::Error(std::string(kFABCompoundOperationErrorDomain),
                            kFABCompoundOperationErrorCodeSuboperationFailed,
                            fd::Dict{{std::string(kFABCompoundOperationUnderlyingErrorsKey), fd::Value(std::move(underlying))}}));
}

void FABCompoundOperation::injectAll() {
  // Both main and cancel call this; call_once wraps each sub-operation only once, since wrapping
  // twice would count each result twice.
  std::call_once(injected_, [this] {
    for (const auto& operation : operations_) {
      if (!operation) continue;
      injectCompoundAsyncCompletionInOperation(*operation);
      injectCompoundSyncCompletionInOperation(*operation);
    }
  });
}

void FABCompoundOperation::main() {
  // No sub-operation would ever check the count: an empty list is done at once.
  if (operations_.empty()) {
    finishWithError(std::nullopt);
    return;
  }
  injectAll();
  for (const auto& operation : operations_) {
    // The compound finishes only when the completion blocks of these queued sub-operations bring
    // the count up to the number of operations.
    if (operation) compoundQueue_.add(operation);
  }
}

void FABCompoundOperation::cancel() {
  // Sub-operations are already queued: they are cancelled, then the attempt sees is_cancelled and
  // reports the cancellation at once unless a result was already reported.
  if (compoundQueue_.operation_count() > 0) {
    compoundQueue_.cancel_all();
    Operation::cancel();
    // attemptCompoundCompletion must run on the counting queue, which this sync provides.
    countingQueue_.sync([this] { attemptCompoundCompletion(); });
    return;
  }
  // Never started: the sub-operations run cancelled, and their completion
  // blocks report the compound's cancellation.
  Operation::cancel();
  // Wrapping before queueing the cancelled sub-operations makes their completion blocks call
  // attemptCompoundCompletion, which then reports the compound as cancelled.
  injectAll();
  if (operations_.empty()) {
    // With no sub-operations, no completion block would ever attempt, so the cancellation is
    // reported here.
    countingQueue_.sync([this] { attemptCompoundCompletion(); });
    return;
  }
  for (const auto& operation : operations_) {
    if (operation) operation->cancel();
  }
  for (const auto& operation : operations_) {
    if (operation) compoundQueue_.add(operation);
  }
}

std::uint64_t FABCompoundOperation::completedOperations() const {
  // The compound's own completion runs on the counting queue: a synchronous
  // call onto it from there would never return.
  if (countingChecker_.is_current()) return completedOperations_;
  std::uint64_t count = 0;
  countingQueue_.sync([&] { count = completedOperations_; });
  return count;
}

std::vector<fd::Error> FABCompoundOperation::errors() const {
  if (countingChecker_.is_current()) return errors_;
  std::vector<fd::Error> copy;
  countingQueue_.sync([&] { copy = errors_; });
  return copy;
}

}  // namespace kits
