// The store: the store.json catalogue, the payment queue's observers and open
// transactions, products requests answered on a platform thread, the runtime
// classes, purchases with identifiers that continue per device, and the reset.
#include "platform/store/store.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/json.h"
#include "platform/os/file_manager.h"
#include "platform/os/profile.h"
#include "platform/os/system.h"
#include "platform/runtime/runtime.h"

namespace platform::store {
namespace {

// Store errors use the Cocoa error domain, with the reason stored under NSDebugDescription.
foundation::Error store_error(std::int64_t code, std::string reason) {
  return foundation::Error(std::string(foundation::cocoa_error::domain), code,
                           foundation::Dict{{"NSDebugDescription", std::move(reason)}});
}

// A price must be a non-empty JSON string that strtod reads to its end: "4.99" gives {"4.99",
// 4.99}, but "4.99 EUR" stops at the space and is rejected, and so is a JSON number.
std::optional<Price> price_of(const foundation::Value& v) {
  const std::string* text = v.string();
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text->c_str(), &end);
  if (end != text->c_str() + text->size()) return std::nullopt;
  return Price{*text, value};
}

// A missing key, or one that is not a string, reads as empty.
std::string text_of(const foundation::Dict& d, std::string_view key) {
  const std::string* s = d.get(key).string();
  return s ? *s : std::string();
}

}  // namespace

foundation::Expected<std::vector<Product>> parse_catalogue(std::string_view text) {
  auto parsed = foundation::json::parse(text);
  if (!parsed) return parsed.error();
  const foundation::Dict* root = parsed->dict();
  const foundation::Array* list = root ? root->get("products").array() : nullptr;
  // The root must be an object with a "products" array; otherwise the whole catalogue is corrupt.
  if (!list) return store_error(foundation::cocoa_error::file_read_corrupt_file, "store.json has no products list");
  std::vector<Product> products;
  for (const auto& item : *list) {
    const foundation::Dict* d = item.dict();
    auto price = d ? price_of(d->get("price")) : std::nullopt;
    // One malformed item fails the whole catalogue. Only the id and the price are required; title,
    // locale and currency may be empty.
    if (!d || !price || text_of(*d, "id").empty()) {
      return store_error(foundation::cocoa_error::file_read_corrupt_file, "store.json has a malformed product");
    }
    Product product{text_of(*d, "id"), text_of(*d, "title"), *price, text_of(*d, "price_locale"),
                    text_of(*d, "currency_code"), std::nullopt};
    // An introductory price that is absent leaves the product without one; one that is present but
    // malformed fails the catalogue.
    if (d->contains("introductory_price")) {
      auto intro = price_of(d->get("introductory_price"));
      if (!intro) return store_error(foundation::cocoa_error::file_read_corrupt_file, "malformed introductory price");
      product.introductory_price = ProductDiscount{*intro};
    }
    products.push_back(std::move(product));
  }
  return products;
}

namespace {

// The products of store.json, or the reason it cannot be read.
foundation::Expected<std::vector<Product>> read_catalogue() {
  const auto file = os::device_directory() / "store.json";
  auto bytes = os::FileManager::shared().read(file);
  // Any failed read reports no such file, whatever the cause.
  if (!bytes) return store_error(foundation::cocoa_error::file_read_no_such_file, "no store.json");
  return parse_catalogue(foundation::to_string(*bytes));
}

}  // namespace

// ---- payment queue -------------------------------------------------------------

bool PaymentQueue::can_make_payments() { return os::profile().frameworks.contains("StoreKit"); }

PaymentQueue& PaymentQueue::default_queue() {
  static PaymentQueue queue;
  return queue;
}

void PaymentQueue::add_observer(std::weak_ptr<TransactionObserver> observer) {
  platform::MutexLock lock(mutex_);
  observers_.push_back(std::move(observer));
}

void PaymentQueue::remove_observer(const TransactionObserver* observer) {
  platform::MutexLock lock(mutex_);
  // Observers that have already expired are pruned along with the one named.
  std::erase_if(observers_, [observer](const auto& weak) {
    auto strong = weak.lock();
    return !strong || strong.get() == observer;
  });
}

void PaymentQueue::finish(const Transaction& transaction) {
  platform::MutexLock lock(mutex_);
  // Transactions are matched by address, so only the object the queue handed out is finished.
  std::erase_if(open_, [&](const auto& t) { return t.get() == &transaction; });
}

std::vector<std::shared_ptr<Transaction>> PaymentQueue::transactions() const {
  platform::MutexLock lock(mutex_);
  return open_;
}

void PaymentQueue::deliver(const std::vector<std::shared_ptr<Transaction>>& transactions) {
  std::vector<std::shared_ptr<TransactionObserver>> observers;
  {
    platform::MutexLock lock(mutex_);
    for (const auto& t : transactions) {
      // The list is deduplicated by pointer, so delivering the same transaction twice (purchasing,
      // then purchased) keeps one entry.
      if (std::find(open_.begin(), open_.end(), t) == open_.end()) open_.push_back(t);
    }
    for (const auto& weak : observers_) {
      if (auto strong = weak.lock()) observers.push_back(std::move(strong));
    }
  }
  // Observers are called on strong references and outside the lock, so they stay alive during the
  // call and can call finish or transactions, which take mutex_.
  for (const auto& observer : observers) observer->updated_transactions(*this, transactions);
}

// ---- products request ------------------------------------------------------------

ProductsRequest::ProductsRequest(std::set<std::string> identifiers) : identifiers_(std::move(identifiers)) {}

void ProductsRequest::set_delegate(std::weak_ptr<ProductsRequestDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

void ProductsRequest::start() {
  // The captured shared pointer keeps the request alive until answer runs, so the request must
  // already be owned by a shared_ptr when start is called.
  dispatch::Queue::global().async([self = shared_from_this()] { self->answer(); });
}

void ProductsRequest::cancel() { cancelled_ = true; }

void ProductsRequest::answer() {
  std::shared_ptr<ProductsRequestDelegate> delegate;
  {
    platform::MutexLock lock(mutex_);
    delegate = delegate_.lock();
  }
  // Without a delegate, or after cancel, the catalogue is not even read.
  if (cancelled_ || !delegate) return;
  auto catalogue = read_catalogue();
  if (!catalogue) {
    delegate->did_fail(*this, catalogue.error());
    return;
  }
  std::vector<Product> found;
  std::vector<std::string> invalid;
  // identifiers_ is a set, so the ids are visited in sorted order with no duplicates, and found
  // follows that order; if the catalogue repeats an id, its first product wins.
  for (const auto& id : identifiers_) {
    auto it = std::find_if(catalogue->begin(), catalogue->end(), [&](const Product& p) { return p.identifier == id; });
    if (it == catalogue->end()) {
      invalid.push_back(id);
    } else {
      found.push_back(*it);
    }
  }
  // Cancel is checked again because reading store.json can take time after the first check.
  if (!cancelled_) delegate->did_receive(*this, std::move(found), std::move(invalid));
}

// ---- runtime classes, OS side, reset ---------------------------------------------

void register_runtime_classes() {
  if (!os::profile().frameworks.contains("StoreKit")) return;
  auto& runtime = rt::Runtime::shared();
  // Only names the runtime does not know yet are defined, which is why a second registration
  // changes nothing.
  for (const char* name : {"SKPaymentQueue", "SKProductsRequest", "SKProductDiscount"}) {
    if (!runtime.find(name)) {
      rt::ClassDefinition definition;
      definition.name = name;
      definition.superclass = "NSObject";
      definition.image = "StoreKit";
      runtime.define(std::move(definition));
    }
  }
}

namespace system {
namespace {

// Transaction identifiers count up from 1000000001 per device: the last one
// given is kept in <device>/store-transaction-counter, so a relaunch never
// repeats an identifier. Without a readable counter the count starts over.
std::string next_transaction_identifier() {
  static platform::Mutex mutex;
  platform::MutexLock lock(mutex);
  const auto file = os::device_directory() / "store-transaction-counter";
  // For example, a file holding "1000000005" gives "1000000006", which is both written back and
  // returned; a missing or unreadable file, or a stored value of 1000000000 or less, gives
  // "1000000001". The result of the write is not checked.
  std::uint64_t last = 1000000000;
  if (auto bytes = os::FileManager::shared().read(file)) {
    const std::string text = foundation::to_string(*bytes);
    char* end = nullptr;
    const unsigned long long stored = std::strtoull(text.c_str(), &end, 10);
    if (end != text.c_str() && stored > last) last = stored;
  }
  const std::string identifier = std::to_string(last + 1);
  (void)os::FileManager::shared().write_atomically(file, foundation::to_bytes(identifier));
  return identifier;
}

}  // namespace

bool purchase(std::string product_identifier, int quantity) {
  // The checks run before anything is posted, so a false result means nothing is delivered.
  if (!PaymentQueue::can_make_payments() || quantity < 1) return false;
  auto transaction = std::make_shared<Transaction>();
  transaction->payment = Payment{std::move(product_identifier), quantity};
  // The second post is queued from inside the first, so purchased always follows purchasing. The
  // same Transaction object is changed in place and delivered again, so the queue keeps one open
  // entry for it.
  dispatch::Queue::main().async([transaction] {
    PaymentQueue::default_queue().deliver({transaction});
    dispatch::Queue::main().async([transaction] {
      transaction->state = TransactionState::purchased;
      // The identifier is taken only when the purchase completes, on the main thread, so the
      // counter file is read and written there.
      transaction->identifier = next_transaction_identifier();
      transaction->date = foundation::Date::now();
      PaymentQueue::default_queue().deliver({transaction});
    });
  });
  return true;
}

}  // namespace system

void reset_for_testing() {
  auto& queue = PaymentQueue::default_queue();
  // This code has friend access, so it clears the queue's private lists under the queue's own
  // mutex.
  platform::MutexLock lock(queue.mutex_);
  queue.observers_.clear();
  queue.open_.clear();
}

}  // namespace platform::store
