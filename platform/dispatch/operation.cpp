// Operations and operation queues: readiness from dependencies, starting on
// the underlying queue or the pool, serial queues running operations in a row
// on one thread, waits, cancellation, and the main queue's reset.
#include "platform/dispatch/operation.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/detail.h"

namespace platform::dispatch {
namespace detail {

namespace {
thread_local OperationQueue* tl_current_queue = nullptr;

// A pool thread running operations of one serial queue in a row: when its
// operation finishes there, the next ready one is handed to it directly
// rather than to another pool thread.
struct SerialRun {
  const OperationQueueImpl* queue = nullptr;
  Qos qos = Qos::default_;
  std::shared_ptr<Operation> next;
  int count = 0;
};
thread_local SerialRun* tl_serial_run = nullptr;
constexpr int kSerialRunBatch = 64;  // then the thread goes back to the pool when other work waits
}  // namespace

struct OperationQueueImpl : std::enable_shared_from_this<OperationQueueImpl> {
  mutable platform::Mutex m;
  Parking parking;
  std::string name;
  int max GUARDED_BY(m) = -1;
  bool suspended GUARDED_BY(m) = false;
  bool running_here GUARDED_BY(m) = false;  // resume_here() starts the ready operations itself
  std::optional<Queue> underlying GUARDED_BY(m);
  std::optional<Qos> qos GUARDED_BY(m);
  // Added, not yet finished. A deque: a finished operation is mostly the
  // first, and a long queue must not shift every later one.
  std::deque<std::shared_ptr<Operation>> ops GUARDED_BY(m);
  std::unordered_set<const Operation*> started GUARDED_BY(m);
  int running GUARDED_BY(m) = 0;
  OperationQueue* facade GUARDED_BY(m) = nullptr;
  // Set while operations are pending, so a queue released by its owner still
  // runs them to the end.
  std::shared_ptr<OperationQueueImpl> self_keep GUARDED_BY(m);

  void schedule() {
    std::vector<std::tuple<std::shared_ptr<Operation>, Queue, Qos>> to_start;
    {
      platform::MutexLock lk(m);
      if (suspended || running_here) return;
      for (const auto& op : ops) {
        if (max > 0 && running >= max) break;
        if (started.count(op.get()) || !op->is_ready()) continue;
        started.insert(op.get());
        ++running;
        Qos q = qos ? *qos : op->quality_of_service;
        to_start.emplace_back(op, underlying ? *underlying : Queue::global(q), q);
      }
    }
    for (auto& [op, q, op_qos] : to_start) {
      std::weak_ptr<OperationQueueImpl> weak = weak_from_this();
      q.async([weak, op = op, op_qos = op_qos] {
        SerialRun run{nullptr, op_qos, op, 0};
        SerialRun* prev_run = tl_serial_run;
        tl_serial_run = &run;
        while (auto next = std::move(run.next)) {
          OperationQueue* owner = nullptr;
          if (auto self = weak.lock()) {
            platform::MutexLock lk(self->m);
            owner = self->facade;
            run.queue = self.get();
          }
          OperationQueue* prev = tl_current_queue;
          tl_current_queue = owner;
          next->start();
          tl_current_queue = prev;
          ++run.count;
        }
        tl_serial_run = prev_run;
      });
    }
  }

  // Called with `m` held by an operation finishing on the thread of `run`:
  // the next ready operation of this serial queue, claimed for that thread.
  std::shared_ptr<Operation> claim_for_run_locked(const SerialRun& run) REQUIRES(m) {
    if (suspended || running_here || underlying || max != 1 || running > 0) return nullptr;
    if (run.count + 1 >= kSerialRunBatch && pool_has_pending()) return nullptr;
    for (const auto& op : ops) {
      if (started.count(op.get()) || !op->is_ready()) continue;
      if ((qos ? *qos : op->quality_of_service) != run.qos) return nullptr;
      started.insert(op.get());
      ++running;
      return op;
    }
    return nullptr;
  }

  void finished(const Operation* op) {
    std::shared_ptr<OperationQueueImpl> released;  // dropped after the lock
    {
      platform::MutexLock lk(m);
      auto it = std::find_if(ops.begin(), ops.end(), [op](const auto& p) { return p.get() == op; });
      if (it == ops.end()) return;
      if (started.erase(op)) --running;
      ops.erase(it);
      if (ops.empty()) {
        released = std::move(self_keep);
        parking.notify_all();  // its only waiters wait for an empty queue
      } else if (tl_serial_run && tl_serial_run->queue == this && !tl_serial_run->next) {
        tl_serial_run->next = claim_for_run_locked(*tl_serial_run);
        if (tl_serial_run->next) return;  // the slot stays taken: nothing else can start
      }
    }
    schedule();
  }

  void clear() {
    platform::MutexLock lk(m);
    for (auto& op : ops) op->cancelled_.store(true);
    ops.clear();
    started.clear();
    self_keep.reset();
    running = 0;
    suspended = false;
    running_here = false;
    parking.notify_all();
  }
};

}  // namespace detail

// ---- Operation ------------------------------------------------------------------------
Operation::Operation() = default;
Operation::~Operation() = default;

void Operation::start() {
  if (finished_.load()) return;
  if (cancelled_.load()) {
    set_finished(true);
    return;
  }
  set_executing(true);
  main();
  if (!is_asynchronous()) {
    set_executing(false);
    set_finished(true);
  }
}

void Operation::cancel() {
  if (cancelled_.exchange(true)) return;
  std::shared_ptr<detail::OperationQueueImpl> q;
  {
    platform::MutexLock lk(m_);
    q = queue_.lock();
  }
  if (q) q->schedule();  // a cancelled operation is ready at once
}

bool Operation::is_cancelled() const { return cancelled_.load(); }
bool Operation::is_executing() const { return executing_.load(); }
bool Operation::is_finished() const { return finished_.load(); }

bool Operation::is_ready() const {
  if (cancelled_.load()) return true;
  platform::MutexLock lk(m_);
  return std::all_of(deps_.begin(), deps_.end(), [](const auto& d) { return d->is_finished(); });
}

void Operation::add_dependency(std::shared_ptr<Operation> op) {
  if (!op || op.get() == this) return;
  {
    platform::MutexLock lk(m_);
    if (std::find(deps_.begin(), deps_.end(), op) != deps_.end()) return;
    deps_.push_back(op);
  }
  platform::MutexLock lk(op->m_);
  op->dependents_.push_back(weak_from_this());
}

void Operation::remove_dependency(const std::shared_ptr<Operation>& op) {
  std::shared_ptr<detail::OperationQueueImpl> q;
  {
    platform::MutexLock lk(m_);
    std::erase(deps_, op);
    q = queue_.lock();
  }
  if (q) q->schedule();
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
  platform::MutexLock lk(m_);
  return deps_;
}

void Operation::set_completion_block(std::function<void()> block) {
  platform::MutexLock lk(m_);
  completion_ = std::move(block);
}

void Operation::wait_until_finished() {
  platform::MutexLock lk(m_);
  parking_.wait(lk.native(), [this] {
    m_.assert_held();
    return released_;
  });
}

void Operation::set_executing(bool executing) { executing_.store(executing); }

void Operation::set_finished(bool finished) {
  if (!finished || finished_.exchange(true)) return;
  executing_.store(false);
  // Keep this operation alive while dependents and the queue are told.
  std::shared_ptr<Operation> keep = weak_from_this().lock();
  std::function<void()> completion;
  {
    platform::MutexLock lk(m_);
    completion = std::move(completion_);
    completion_ = nullptr;
  }
  if (completion) completion();
  std::vector<std::weak_ptr<Operation>> dependents;
  std::shared_ptr<detail::OperationQueueImpl> q;
  {
    platform::MutexLock lk(m_);
    released_ = true;
    dependents = dependents_;
    q = queue_.lock();
    parking_.notify_all();
  }
  if (q) q->finished(this);
  for (auto& w : dependents) {
    if (auto d = w.lock()) d->dependency_finished();
  }
}

void Operation::dependency_finished() {
  std::shared_ptr<detail::OperationQueueImpl> q;
  {
    platform::MutexLock lk(m_);
    q = queue_.lock();
  }
  if (q) q->schedule();
}

// ---- BlockOperation -------------------------------------------------------------------
BlockOperation::BlockOperation(std::function<void()> block) { blocks_.push_back(std::move(block)); }

void BlockOperation::add_execution_block(std::function<void()> block) { blocks_.push_back(std::move(block)); }

void BlockOperation::main() {
  for (auto& b : blocks_) {
    if (b) b();
  }
}

// ---- OperationQueue -------------------------------------------------------------------
OperationQueue& OperationQueue::main() {
  static OperationQueue* q = [] {
    auto* oq = new OperationQueue("NSOperationQueue Main Queue");  // never destroyed
    oq->set_underlying_queue(Queue::main());
    oq->set_max_concurrent(1);
    return oq;
  }();
  return *q;
}

OperationQueue* OperationQueue::current() {
  if (detail::tl_current_queue) return detail::tl_current_queue;
  return is_main_thread() ? &main() : nullptr;
}

OperationQueue::OperationQueue(std::string name) : impl_(std::make_shared<detail::OperationQueueImpl>()) {
  impl_->name = std::move(name);
  impl_->facade = this;
}

OperationQueue::~OperationQueue() {
  platform::MutexLock lk(impl_->m);
  impl_->facade = nullptr;
}

const std::string& OperationQueue::name() const { return impl_->name; }

void OperationQueue::set_max_concurrent(int n) {
  {
    platform::MutexLock lk(impl_->m);
    impl_->max = n == 0 ? 1 : n;
  }
  impl_->schedule();
}

int OperationQueue::max_concurrent() const {
  platform::MutexLock lk(impl_->m);
  return impl_->max;
}

void OperationQueue::set_suspended(bool suspended) {
  {
    platform::MutexLock lk(impl_->m);
    impl_->suspended = suspended;
  }
  if (!suspended) impl_->schedule();
}

bool OperationQueue::is_suspended() const {
  platform::MutexLock lk(impl_->m);
  return impl_->suspended;
}

void OperationQueue::set_underlying_queue(Queue q) {
  platform::MutexLock lk(impl_->m);
  impl_->underlying = std::move(q);
}

void OperationQueue::set_quality_of_service(Qos qos) {
  platform::MutexLock lk(impl_->m);
  impl_->qos = qos;
}

void OperationQueue::add(std::shared_ptr<Operation> op) {
  if (!op || op->is_finished()) return;
  {
    platform::MutexLock lk(op->m_);
    if (!op->queue_.expired()) return;  // already in a queue: an operation runs in one queue, once
    op->queue_ = impl_;
  }
  {
    platform::MutexLock lk(impl_->m);
    if (impl_->ops.empty()) impl_->self_keep = impl_;
    impl_->ops.push_back(std::move(op));
  }
  impl_->schedule();
}

void OperationQueue::add(std::function<void()> block) { add(std::make_shared<BlockOperation>(std::move(block))); }

namespace {
// Starts `op` of `queue` on the calling thread, as a pool thread of its QoS would.
void start_here(OperationQueue* queue, Qos qos, Operation& op) {
  Queue::global(qos).sync([queue, &op] {
    OperationQueue* prev = detail::tl_current_queue;
    detail::tl_current_queue = queue;
    struct Restore {
      OperationQueue* prev;
      ~Restore() { detail::tl_current_queue = prev; }
    } restore{prev};
    op.start();
  });
}
}  // namespace

void OperationQueue::resume_here() {
  {
    platform::MutexLock lk(impl_->m);
    impl_->suspended = false;
    if (impl_->underlying || impl_->max != 1 || impl_->running > 0 || impl_->running_here) {
      // Not a queue this thread may run: as set_suspended(false).
    } else {
      impl_->running_here = true;
    }
  }
  for (;;) {
    std::shared_ptr<Operation> op;
    Qos qos = Qos::default_;
    {
      auto& q = *impl_;
      platform::MutexLock lk(q.m);
      if (!q.running_here) break;
      if (!q.suspended && q.running == 0) {
        for (const auto& candidate : q.ops) {
          if (q.started.count(candidate.get()) || !candidate->is_ready()) continue;
          op = candidate;
          break;
        }
      }
      if (!op) {
        q.running_here = false;
        break;
      }
      q.started.insert(op.get());
      ++q.running;
      qos = q.qos ? *q.qos : op->quality_of_service;
    }
    start_here(this, qos, *op);
  }
  impl_->schedule();
}

bool OperationQueue::try_run_here(std::function<void()> block) {
  auto op = std::make_shared<BlockOperation>(std::move(block));
  {
    platform::MutexLock lk(op->m_);
    op->queue_ = impl_;  // not yet shared with any other thread
  }
  Qos qos;
  {
    auto& q = *impl_;
    platform::MutexLock lk(q.m);
    if (q.suspended || q.underlying || (q.max > 0 && q.running >= q.max)) return false;
    for (const auto& waiting : q.ops) {
      if (!q.started.count(waiting.get()) && waiting->is_ready()) return false;
    }
    if (q.ops.empty()) q.self_keep = impl_;
    q.ops.push_back(op);
    q.started.insert(op.get());
    ++q.running;
    qos = q.qos ? *q.qos : op->quality_of_service;
  }
  start_here(this, qos, *op);
  return true;
}

void OperationQueue::add_all(std::vector<std::shared_ptr<Operation>> ops, bool wait_until_finished) {
  for (auto& op : ops) add(op);
  if (wait_until_finished) {
    for (auto& op : ops) {
      if (op) op->wait_until_finished();
    }
  }
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  platform::MutexLock lk(impl_->m);
  return {impl_->ops.begin(), impl_->ops.end()};
}

std::size_t OperationQueue::operation_count() const {
  platform::MutexLock lk(impl_->m);
  return impl_->ops.size();
}

void OperationQueue::cancel_all() {
  for (auto& op : operations()) op->cancel();
}

void OperationQueue::wait_until_all_finished() {
  platform::MutexLock lk(impl_->m);
  impl_->parking.wait(lk.native(), [this] {
    impl_->m.assert_held();
    return impl_->ops.empty();
  });
}

namespace detail {
// Operations of the main queue are dropped; their main-queue blocks go with
// the main run loop's pending work.
void reset_operation_queues() { OperationQueue::main().impl_->clear(); }
}  // namespace detail

}  // namespace platform::dispatch
