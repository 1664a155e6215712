// Purchase tracking over the platform store: completed purchases priced and
// reported through RerAvirorRegistration::sendPurchases.
#include "push/extras/purchases.h"

#include "platform/base/thread_safety.h"
#include "platform/runtime/runtime.h"
#include "push/extras/extras_facade.h"
#include "push/subscription/registration.h"

namespace push {

namespace store = platform::store;

namespace {

// Never destroyed: a tracker released at exit would reach the payment queue
// after the platform's statics are gone.
struct TrackerSlot {
  // Guards the one tracker start-up may create.
  platform::Mutex mutex;
  std::shared_ptr<RerAvirorTrackIAP> tracker GUARDED_BY(mutex);
};

TrackerSlot& slot() {
  static TrackerSlot* s = new TrackerSlot();
  return *s;
}

bool classPresent(std::string_view name) { return platform::rt::Runtime::shared().find(name) != nullptr; }

}  // namespace

// Both the store class must exist at run time and the device must allow payments.
bool RerAvirorTrackIAP::canTrack() { return classPresent("SKPaymentQueue") && store::PaymentQueue::can_make_payments(); }

// The constructor is private, so every tracker is shared-owned here, which weak_from_this in
// getProductInfo needs.
std::shared_ptr<RerAvirorTrackIAP> RerAvirorTrackIAP::make() {
  std::shared_ptr<RerAvirorTrackIAP> tracker(new RerAvirorTrackIAP());
  store::PaymentQueue::default_queue().add_observer(tracker);
  return tracker;
}

RerAvirorTrackIAP::~RerAvirorTrackIAP() {
  // The observer is removed by raw pointer only when the store class exists.
  if (classPresent("SKPaymentQueue")) store::PaymentQueue::default_queue().remove_observer(this);
  platform::MutexLock lock(mutex_);
  cancelPendingRequestLocked();
}

// The delegate is cleared before cancel so the cancelled request does not call back into this
// tracker.
void RerAvirorTrackIAP::cancelPendingRequestLocked() {
  if (!pendingRequest_) return;
  pendingRequest_->set_delegate({});
  pendingRequest_->cancel();
  pendingRequest_.reset();
}

void RerAvirorTrackIAP::updated_transactions(store::PaymentQueue&,
                                             const std::vector<std::shared_ptr<store::Transaction>>& transactions) {
  std::vector<std::string> identifiers;
  {
    platform::MutexLock lock(mutex_);
    // Dropped with the records it would answer for, so a late answer can
    // never be matched against this update's records.
    cancelPendingRequestLocked();
    // Records are rebuilt from scratch each update; earlier updates' purchases are not kept.
    skusToTrack_ = foundation::Dict{};
    for (const auto& transaction : transactions) {
      // Only transactions in the purchased state count; null entries are skipped.
      if (!transaction || transaction->state != store::TransactionState::purchased) continue;
      const auto& payment = transaction->payment;
      // Example: two purchased transactions for product A with quantities 1 and 2 give {"A":
      // {"count": 3}}.
      if (foundation::Value* record = skusToTrack_.find(payment.product_identifier)) {
        foundation::Dict* fields = record->dict();
        const auto count = static_cast<std::int32_t>(fields->get("count").as_int().value_or(0));
        // The sum is done in unsigned arithmetic so an overflowing count wraps instead of being a
        // signed overflow.
        fields->set("count", static_cast<std::int32_t>(static_cast<std::uint32_t>(count) +
                                                       static_cast<std::uint32_t>(payment.quantity)));
      } else {
        skusToTrack_.set(payment.product_identifier, foundation::Dict{{"count", payment.quantity}});
      }
    }
    identifiers = skusToTrack_.keys();
  }
  // No request when nothing was purchased.
  if (!identifiers.empty()) getProductInfo(identifiers);
}

// Without the products-request class no look-up happens and the records stay unreported.
void RerAvirorTrackIAP::getProductInfo(const std::vector<std::string>& productIdentifiers) {
  if (!classPresent("SKProductsRequest")) return;
  // The set drops duplicate identifiers.
  auto request = std::make_shared<store::ProductsRequest>(
      std::set<std::string>(productIdentifiers.begin(), productIdentifiers.end()));
  {
    platform::MutexLock lock(mutex_);
    // The request it replaces would answer for records that are gone.
    cancelPendingRequestLocked();
    // Stored before start so did_receive can match the answer against it.
    pendingRequest_ = request;
  }
  // A weak delegate so a pending request does not keep the tracker alive.
  request->set_delegate(weak_from_this());
  request->start();
}

void RerAvirorTrackIAP::did_receive(store::ProductsRequest& request, std::vector<store::Product> products,
                                    std::vector<std::string>) {
  foundation::Array purchases;
  {
    platform::MutexLock lock(mutex_);
    // Compared by address to the pending request; any other answer is dropped.
    if (&request != pendingRequest_.get()) return;  // a late answer of a replaced request
    pendingRequest_.reset();
    for (const auto& product : products) {
      foundation::Value* found = skusToTrack_.find(product.identifier);
      // Products the store returns that were not purchased in this update are skipped.
      if (!found || !found->dict()) continue;
      foundation::Dict record = *found->dict();
      record.set("sku", product.identifier);
      record.set("amount", product.price.value);
      record.set("iso", product.currency_code);
      // Example: a record {"count": 1} for product A priced 0.99 in USD is sent as {"sku": "A",
      // "amount": 0.99, "iso": "USD"}; a count of 3 stays in the record.
      if (record.get("count").as_int() == 1) record.erase("count");
      purchases.emplace_back(std::move(record));
    }
  }
  // Sent outside the tracker lock.
  if (!purchases.empty()) RerAvirorRegistration::sendPurchases(purchases);
}

std::shared_ptr<RerAvirorTrackIAP> RerAvirorTrackIAP::shared() {
  platform::MutexLock lock(slot().mutex);
  return slot().tracker;
}

void RerAvirorTrackIAP::resetForTesting() {
  // Declared before the lock so the tracker is destroyed after the slot mutex is released.
  std::shared_ptr<RerAvirorTrackIAP> released;
  platform::MutexLock lock(slot().mutex);
  released.swap(slot().tracker);
}

void RerAvirorExtras::startPurchaseTracker() {
  platform::MutexLock lock(slot().mutex);
  // At most one tracker per process unless resetForTesting clears the slot.
  if (slot().tracker || !RerAvirorTrackIAP::canTrack()) return;
  slot().tracker = RerAvirorTrackIAP::make();
}

}  // namespace push
