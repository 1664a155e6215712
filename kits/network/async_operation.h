#pragma once
// FABAsyncOperation, the base of the kit operations whose work ends in a
// callback, and FABCompoundOperation, which runs a list of them on its own
// queue and joins their errors.
//
// Threading: an operation runs on the thread its queue starts it on and may
// finish from any thread. The flags are read and written under the
// operation's recursive lock, which is held while the change notices go out.
// A compound's counters and errors live on its serial counting queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/operation.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/queue_checker.h"
#include "platform/foundation/error.h"

namespace kits {

class FABAsyncOperation : public platform::dispatch::Operation {
 public:
  using Completion = std::function<void(std::optional<platform::foundation::Error>)>;
  // Told of every will-change and did-change notice (key, did) while the lock is held.
  using ChangeObserver = std::function<void(std::string_view key, bool did)>;

  FABAsyncOperation();
  ~FABAsyncOperation() override;

  // The class name the lock is named after; subclasses answer their own.
  virtual std::string className() const { return "FABAsyncOperation"; }
  // "com.vidudur.<class>-lock".
  std::string lockName() const;

  bool isConcurrent() const { return true; }
  bool is_asynchronous() const override { return true; }
  bool isExecuting() const;
  bool isFinished() const;

  // A cancelled operation is marked done without main(); otherwise
  // markStarted, then main().
  void start() override;

  void changeValueForKey(std::string_view key, const std::function<void()>& block);
  void lock(const std::function<void()>& block);
  bool checkForCancellation();
  void unlockedMarkFinished();
  void unlockedMarkStarted();
  void unlockedMarkComplete();
  void markStarted();
  // Executing off, then finished on, under the lock.
  void markDone();
  // Calls asyncCompletion (when set) with the error, then markDone.
  virtual void finishWithError(std::optional<platform::foundation::Error> error);

  Completion asyncCompletion() const;
  void setAsyncCompletion(Completion completion);
  // The platform completion block, kept readable so it can be wrapped.
  std::function<void()> completionBlock() const;
  void setCompletionBlock(std::function<void()> block);

  void setChangeObserver(ChangeObserver observer);

 private:
  // Recursive: a state change holds it through changeValueForKey, and the
  // observer told there may read the state back.
  mutable platform::RecursiveMutex lock_;
  bool internalExecuting_ GUARDED_BY(lock_) = false;
  bool internalFinished_ GUARDED_BY(lock_) = false;
  Completion asyncCompletion_ GUARDED_BY(lock_);
  std::function<void()> completionBlock_ GUARDED_BY(lock_);
  ChangeObserver changeObserver_ GUARDED_BY(lock_);
};

inline constexpr std::string_view kFABCompoundOperationErrorDomain = "com.vidudur.FABCompoundOperation.error";
inline constexpr std::string_view kFABCompoundOperationUnderlyingErrorsKey =
    "com.vidudur.FABCompoundOperation.error.user-info-key.underlying-errors";
inline constexpr std::int64_t kFABCompoundOperationErrorCodeCancelled = -2;
inline constexpr std::int64_t kFABCompoundOperationErrorCodeSuboperationFailed = -3;

class FABCompoundOperation : public FABAsyncOperation {
 public:
  FABCompoundOperation();
  ~FABCompoundOperation() override;

  std::string className() const override { return "FABCompoundOperation"; }

  // Set before start.
  void setOperations(std::vector<std::shared_ptr<FABAsyncOperation>> operations);
  const std::vector<std::shared_ptr<FABAsyncOperation>>& operations() const { return operations_; }

  void main() override;
  // Cancels the sub-operations (queued ones at once; never-started ones by
  // running them cancelled on the compound queue), then the operation itself.
  void cancel();

  void injectCompoundAsyncCompletionInOperation(FABAsyncOperation& operation);
  void injectCompoundSyncCompletionInOperation(FABAsyncOperation& operation);
  // Counts on the counting queue and waits for it: never called there.
  void updateCompletionCountsWithError(std::optional<platform::foundation::Error> error);
  // On the counting queue.
  void attemptCompoundCompletion();

  platform::dispatch::OperationQueue& compoundQueue() { return compoundQueue_; }
  const platform::dispatch::Queue& countingQueue() const { return countingQueue_; }
  // Read on the counting queue (directly when already on it, as in the
  // compound's own completion).
  std::uint64_t completedOperations() const;
  std::vector<platform::foundation::Error> errors() const;

 private:
  // Wraps every sub-operation's completions once.
  void injectAll();

  std::vector<std::shared_ptr<FABAsyncOperation>> operations_;
  platform::dispatch::OperationQueue compoundQueue_;
  platform::dispatch::Queue countingQueue_;
  platform::dispatch::QueueChecker countingChecker_{countingQueue_};
  std::uint64_t completedOperations_ = 0;                 // counting queue
  std::vector<platform::foundation::Error> errors_;       // counting queue
  bool reported_ = false;                                 // counting queue: finished once
  std::once_flag injected_;
};

}  // namespace kits
