// Products requests over the platform store and the process-wide product cache.
#include "analytics/purchases/product_cache.h"

#include <utility>
#include <vector>

#include "analytics/support/errors.h"
#include "platform/base/thread_safety.h"
#include "platform/runtime/runtime.h"

namespace analytics {

namespace fd = platform::foundation;
namespace store = platform::store;
using platform::dispatch::Queue;

// ---- products request -----------------------------------------------------

void APMProductsRequest::requestProductsWithProductIdentifiers(const std::set<std::string>& identifiers,
                                                               std::optional<Queue> queue, APMProductsHandler handler) {
  // A call missing either a queue or a handler returns at once, so no store request is started and
  // nothing is ever called back.
  if (!queue || !handler) return;
  auto request = initWithProductIdentifiers(identifiers);
  if (!request) {
    // Even the failure is delivered asynchronously on the caller's queue, never inline, so callers
    // see the same threading whether or not the store is present.
    queue->async([handler] {
      handler({}, {}, apm_errorWithCode(1, kInvalidProductIdentifiers));
    });
    return;
  }
  // The handler holds the request until it has run (clearInstance then drops it).
  request->requestWithQueue(queue, [request, handler](const APMProductsByIdentifier& products,
                                                      const std::set<std::string>& invalid,
                                                      const std::optional<fd::Error>& error) {
    handler(products, invalid, error);
  });
}

std::shared_ptr<APMProductsRequest> APMProductsRequest::initWithProductIdentifiers(
    const std::set<std::string>& identifiers) {
  // The store's products request class is looked up by name in the runtime; when it is absent no
  // store request is built and the caller gets nullptr.
  if (platform::rt::Runtime::shared().find("SKProductsRequest") == nullptr) return nullptr;
  return std::make_shared<APMProductsRequest>(Token{}, std::make_shared<store::ProductsRequest>(identifiers));
}

void APMProductsRequest::requestWithQueue(std::optional<Queue> queue, APMProductsHandler handler) {
  if (!queue || !handler) return;
  std::shared_ptr<store::ProductsRequest> request;
  {
    // The handler, the queue and the store request are exchanged together under the lock, so a
    // concurrent clearInstance cannot leave them half set; the store request is started outside
    // the lock.
    platform::MutexLock lock(mutex_);
    completionHandler_ = std::move(handler);
    queue_ = std::move(queue);
    request = productsRequest_;
  }
  // A request that clearInstance has already emptied has no store request, so nothing is started.
  if (!request) return;
  // The delegate link is weak, so the store request does not keep this object alive; the handler
  // passed in by the static entry point does.
  request->set_delegate(weak_from_this());
  request->start();
}

void APMProductsRequest::clearInstance() {
  std::shared_ptr<store::ProductsRequest> request;
  APMProductsHandler handler;
  {
    platform::MutexLock lock(mutex_);
    // Moving all three members out under the lock means a second call finds them empty and does
    // nothing more.
    request = std::move(productsRequest_);
    handler = std::move(completionHandler_);
    queue_.reset();
  }
  // Released outside the lock: the handler may hold this request's last reference.
}

void APMProductsRequest::did_receive(store::ProductsRequest&, std::vector<store::Product> products,
                                     std::vector<std::string> invalid) {
  {
    platform::MutexLock lock(mutex_);
    // Answers arriving before requestWithQueue stored a handler, or after clearInstance emptied
    // it, are dropped here.
    if (!completionHandler_ || !queue_) return;
  }
  APMProductsByIdentifier byIdentifier;
  for (auto& product : products) {
    // Products without an identifier cannot be keyed and are skipped; a repeated identifier keeps
    // the later product, e.g. [a#1, a#2, ""] becomes {a: a#2}.
    if (product.identifier.empty()) continue;
    std::string identifier = product.identifier;
    byIdentifier.insert_or_assign(std::move(identifier), std::move(product));
  }
  // Turning the invalid list into a set drops repeated identifiers.
  answer(std::move(byIdentifier), std::set<std::string>(invalid.begin(), invalid.end()), std::nullopt);
}

// A failure answers with no products, no invalid identifiers and the error; unlike did_receive it
// does not check the handler first, and answer only checks for a queue.
void APMProductsRequest::did_fail(store::ProductsRequest&, fd::Error error) { answer({}, {}, std::move(error)); }

void APMProductsRequest::answer(APMProductsByIdentifier products, std::set<std::string> invalid,
                                std::optional<fd::Error> error) {
  std::optional<Queue> queue;
  {
    platform::MutexLock lock(mutex_);
    queue = queue_;
  }
  if (!queue) return;
  // The queued block holds this request weakly; the strong reference normally lives in the stored
  // handler, so the request survives until clearInstance runs below.
  std::weak_ptr<APMProductsRequest> weak = weak_from_this();
  queue->async([weak, products = std::move(products), invalid = std::move(invalid), error = std::move(error)] {
    const auto self = weak.lock();
    if (!self) return;
    APMProductsHandler handler;
    {
      platform::MutexLock lock(self->mutex_);
      // The handler is copied under the lock and called outside it, so it may call back into this
      // request without blocking on mutex_.
      handler = self->completionHandler_;
    }
    if (handler) handler(products, invalid, error);
    // Clearing after the handler breaks the handler-to-request cycle, and any later answer finds
    // no handler, so each request answers at most once.
    self->clearInstance();
  });
}

// ---- product cache --------------------------------------------------------

APMInAppPurchaseProductCache::APMInAppPurchaseProductCache(Token)
    : lockQueue_(Queue::serial(std::string(kQueueLabel))) {}

std::shared_ptr<APMInAppPurchaseProductCache> APMInAppPurchaseProductCache::init() {
  return std::make_shared<APMInAppPurchaseProductCache>(Token{});
}

namespace {
// The shared cache, made on first use. A test reset retires it (work still
// queued may hold it; retired ones are kept) and the next use starts empty.
struct ProductCacheShared {
  platform::Mutex mutex;
  std::shared_ptr<APMInAppPurchaseProductCache> current GUARDED_BY(mutex);
  std::vector<std::shared_ptr<APMInAppPurchaseProductCache>> retired GUARDED_BY(mutex);
};

ProductCacheShared& productCacheShared() {
  // Allocated once and never deleted, so the shared state outlives static destruction at process
  // exit.
  static auto* shared = new ProductCacheShared();
  return *shared;
}
}  // namespace

void resetProductCacheForTesting() {
  ProductCacheShared& shared = productCacheShared();
  platform::MutexLock lock(shared.mutex);
  // std::exchange leaves current null, so the next sharedInstance builds a fresh, empty cache.
  if (shared.current) shared.retired.push_back(std::exchange(shared.current, nullptr));
}

std::shared_ptr<APMInAppPurchaseProductCache> APMInAppPurchaseProductCache::sharedInstance() {
  ProductCacheShared& shared = productCacheShared();
  platform::MutexLock lock(shared.mutex);
  // Created lazily under the mutex, so concurrent first callers all get the same cache.
  if (!shared.current) shared.current = init();
  return shared.current;
}

std::optional<store::Product> APMInAppPurchaseProductCache::cachedProductForProductIdentifier(
    std::string_view identifier) const {
  std::optional<store::Product> product;
  // sync blocks the caller until the cache's queue has run the look-up; the product is copied out.
  lockQueue_.sync([&] {
    const auto it = validProducts_.find(std::string(identifier));
    if (it != validProducts_.end()) product = it->second;
  });
  return product;
}

APMProductsByIdentifier APMInAppPurchaseProductCache::validProducts() const {
  APMProductsByIdentifier products;
  lockQueue_.sync([&] { products = validProducts_; });
  return products;
}

std::set<std::string> APMInAppPurchaseProductCache::invalidProductIdentifiers() const {
  std::set<std::string> invalid;
  lockQueue_.sync([&] { invalid = invalidProductIdentifiers_; });
  return invalid;
}

void APMInAppPurchaseProductCache::requestProductsWithProductIdentifiers(const std::set<std::string>& identifiers,
                                                                         std::optional<Queue> queue,
                                                                         APMProductsHandler handler) {
  if (!queue || !handler) return;
  // The pending request holds the cache weakly; if the cache is gone when the answer arrives,
  // nothing is merged and the caller's handler is never called.
  std::weak_ptr<APMInAppPurchaseProductCache> weak = weak_from_this();
  Queue callerQueue = *queue;
  // Giving lockQueue_ as the request's queue makes the answer run on the cache's serial queue,
  // which is what lets mergeAnswer touch both containers without further locking.
  APMProductsRequest::requestProductsWithProductIdentifiers(
      identifiers, lockQueue_,
      [weak, callerQueue, handler](const APMProductsByIdentifier& products, const std::set<std::string>& invalid,
                                   const std::optional<fd::Error>& error) {
        const auto self = weak.lock();
        if (!self) return;
        self->mergeAnswer(products, invalid);
        // The caller gets the answer as received, not the merged cache; because it is queued after
        // the merge, a look-up made from the handler already sees the new entries.
        callerQueue.async([handler, products, invalid, error] { handler(products, invalid, error); });
      });
}

void APMInAppPurchaseProductCache::mergeAnswer(const APMProductsByIdentifier& products,
                                               const std::set<std::string>& invalid) {
  // Runs on lockQueue_ only. A newly valid identifier leaves the invalid set and a newly invalid
  // one leaves the valid map; one named in both lists of a single answer ends in neither.
  for (const auto& [identifier, product] : products) validProducts_.insert_or_assign(identifier, product);
  for (const auto& identifier : invalid) validProducts_.erase(identifier);
  invalidProductIdentifiers_.insert(invalid.begin(), invalid.end());
  for (const auto& entry : products) invalidProductIdentifiers_.erase(entry.first);
  // Example: 60 valid products and 45 invalid identifiers after merging make 105 > 100, so the
  // cache is replaced by just this answer; the answer itself is never trimmed.
  if (validProducts_.size() + invalidProductIdentifiers_.size() > kMaxEntries) {
    validProducts_ = products;
    invalidProductIdentifiers_ = invalid;
  }
}

}  // namespace analytics
