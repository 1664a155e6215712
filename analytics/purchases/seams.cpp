// The engine's conditional-property, lifetime-value, purchase and search-ad
// seams, and the purchase dedupe the engine runs before reporting.
#include "analytics/purchases/seams.h"

#include "analytics/config/remote_config.h"
#include "analytics/config/scheduler.h"
#include "analytics/engine/conditional_properties.h"
#include "analytics/engine/measurement.h"
#include "analytics/engine_seams.h"
#include "analytics/purchases/lifetime_value.h"
#include "analytics/purchases/search_ad_reporter.h"
#include "analytics/purchases/transaction_reporter.h"
#include "analytics/store/database.h"
#include "analytics/support/errors.h"
#include "platform/dispatch/queue.h"
#include "platform/store/store.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Value;

namespace {

// Forwards conditional-property processing of each event to the shared controller and returns its
// result unchanged.
class ConditionalPropertiesSeamImpl : public APMConditionalPropertiesSeam {
 public:
  std::optional<APMConditionalEvents> processEventOnWorkerQueue(const APMSeamParts& engine,
                                                                const APMEventRef& event) override {
    return APMConditionalUserPropertyController::sharedInstance()->processEventOnWorkerQueue(engine, event);
  }
};

// Both checks go straight to the static lifetime-value recorder functions.
class LifetimeValueSeamImpl : public APMLifetimeValueSeam {
 public:
  bool isPurchaseEvent(const APMEvent& event) override { return APMLifetimeValueRecorder::isPurchaseEvent(event); }
  bool recordLifetimeValueToDatabase(APMDatabase& database, const APMEvent& event) override {
    return APMLifetimeValueRecorder::recordLifetimeValueToDatabase(database, event);
  }
};

class PurchasesSeamImpl : public APMPurchasesSeam {
 public:
  // Only purchases pass; with dedupe on, one whose fingerprint is stored is
  // dropped. The callback runs on the default-priority global queue.
  void filterPurchaseTransactions(const APMSeamParts& engine, const Transactions& transactions,
                                  std::function<void(Transactions)> callback) override {
    if (!callback) return;
    // Filtering runs on the engine's worker queue under this block ID; the engine parts, the
    // transactions and the callback are copied into the block.
    engine.scheduler->scheduleOnWorkerQueueBlockID("APMMeasurement:3982", [engine, transactions, callback] {
      // If the engine's owner is gone, nothing is filtered and the callback still runs, receiving
      // an empty list.
      auto hold = engine.owner.lock();
      Transactions kept = hold ? filterOnWorkerQueue(engine.readers, transactions) : Transactions();
      // The result always reaches the callback through the global queue, never on the worker
      // queue.
      platform::dispatch::Queue::global(platform::dispatch::Qos::default_)
          .async([callback, kept = std::move(kept)] { callback(kept); });
    });
  }

  void paymentQueueUpdatedFilteredTransactions(platform::store::PaymentQueue& queue,
                                               const Transactions& transactions) override {
    APMInAppPurchaseTransactionReporter::sharedInstance().paymentQueueUpdatedFilteredTransactions(queue, transactions);
  }

 private:
  static Transactions filterOnWorkerQueue(const APMEngineReaders& engine, const Transactions& transactions) {
    const auto config = engine.remoteConfig();
    // With no remote config, or with dedupe off, the list is returned exactly as given, including
    // transactions that are not in the purchased state.
    if (!config || !config->dedupePurchasesEnabled()) return transactions;
    const auto database = engine.database();
    auto& monitor = APMMeasurement::monitor();
    Transactions kept;
    for (const auto& transaction : transactions) {
      // Null transactions and any state other than purchased are left out of the result.
      if (!transaction || transaction->state != platform::store::TransactionState::purchased) continue;
      const Value productID(transaction->payment.product_identifier);
      const auto fingerprint = APMInAppPurchaseTransactionReporter::transactionFingerprint(transaction);
      // A missing or empty fingerprint cannot be stored, so the purchase is kept and reported
      // without a duplicate check.
      if (!fingerprint || fingerprint->empty()) {
        monitor.logWithLevel(kAPMLogErrorMonitored, 23139,
                             "Purchase has nil or empty fingerprint. Purchase will not be checked for duplicates. "
                             "Product ID",
                             productID);
        kept.push_back(transaction);
        continue;
      }
      std::optional<fd::Error> error;
      // nullopt when there is no database or the insert failed, true when the fingerprint was new,
      // false when it was already stored.
      const auto inserted =
          database ? database->insertIfNotDuplicatePurchaseFingerprint(*fingerprint, &error) : std::nullopt;
      // Storage failures keep the purchase: for three purchases where the first is new, the second
      // already stored and the third fails to save, the first and third are kept.
      if (!inserted) {
        monitor.logWithLevel(kAPMLogErrorMonitored, 23140,
                             "Failed to save purchase fingerprint. Purchase will not be checked for duplicates. "
                             "Product ID, error",
                             productID, error ? APMErrorContext(*error) : Value());
        kept.push_back(transaction);
      } else if (*inserted) {
        kept.push_back(transaction);
      } else {
        monitor.logWithLevel(kAPMLogWarningMonitored, 23141, "Purchase is a duplicate and will not be reported. Product ID", productID);
      }
    }
    return kept;
  }
};

class SearchAdsSeamImpl : public APMSearchAdsSeam {
 public:
  std::shared_ptr<APMSearchAdReporting> makeSearchAdReporter(const platform::dispatch::Queue& workerQueue,
                                                             APMPersistedConfig* persistedConfig) override {
    return APMSearchAdReporter::initWithWorkerQueue(workerQueue, persistedConfig);
  }
};

}  // namespace

// Registers one new implementation for each of the four seams.
void APMInstallPurchaseAndPropertySeams() {
  APMInstallConditionalPropertiesSeam(std::make_shared<ConditionalPropertiesSeamImpl>());
  APMInstallLifetimeValueSeam(std::make_shared<LifetimeValueSeamImpl>());
  APMInstallPurchasesSeam(std::make_shared<PurchasesSeamImpl>());
  APMInstallSearchAdsSeam(std::make_shared<SearchAdsSeamImpl>());
}

}  // namespace analytics
