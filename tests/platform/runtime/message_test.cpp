// Message sends: the nearest entry of the chain, unrecognized selectors,
// empty and mismatched implementations, send-if-responds, saved
// implementations, class methods and the crash-time look-up.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"

namespace platform::rt::test {
namespace {

const Sel<int()> message_value{"value"};
const Sel<std::string(std::string, int)> repeat{"repeat:times:"};
const Sel<void(bool)> did_appear{"viewDidAppear:"};
const Sel<void(std::string)> marker{"loadedTagSelector:"};
// ClassSel names a class-side selector, which is sent to a Class and not to an instance.
const ClassSel<std::string()> shared_name{"sharedName"};

class MessageTest : public RuntimeTest {
 protected:
  // Base implements value (1); Sub overrides it (2); Leaf inherits Sub's.
  void SetUp() override {
    base_ = &define("Base");
    sub_ = &define("Sub", "Base");
    leaf_ = &define("Leaf", "Sub");
    base_->add_method(message_value, returning(message_value, 1));
    // Leaf has no own entry for value and answers with Sub's 2.
    sub_->add_method(message_value, returning(message_value, 2));
  }

  Class* base_ = nullptr;
  Class* sub_ = nullptr;
  Class* leaf_ = nullptr;
};

TEST_F(MessageTest, SendRunsTheNearestEntryOfTheReceiversChain) {
  struct Case {
    const char* cls;
    int expected;
  };
  for (Case c : {Case{"Base", 1}, Case{"Sub", 2}, Case{"Leaf", 2}}) {
    Id object = runtime_.find(c.cls)->create();
    EXPECT_EQ(send(*object, message_value), c.expected) << c.cls;
  }

  base_->add_method(repeat, Imp::make(repeat, [](Object&, std::string text, int times) {
                      std::string out;
                      for (int i = 0; i < times; ++i) out += text;
                      return out;
                    }));
  Id leaf = leaf_->create();
  // Leaf reaches Base's two-argument method through Sub, and "ab" repeated 3 times gives "ababab".
  EXPECT_EQ(send(*leaf, repeat, "ab", 3), "ababab");
}

TEST_F(MessageTest, UnrecognizedSelectorNamesSideClassSelectorAndAddress) {
  Id object = sub_->create();
  try {
    send(*object, did_appear, true);
    FAIL() << "expected UnrecognizedSelector";
  } catch (const UnrecognizedSelector& e) {
    // The message shows the side ("-" for instances, "+" for classes), the receiver's class, the
    // selector and the receiver's address.
    EXPECT_EQ(std::string(e.what()),
              "-[Sub viewDidAppear:]: unrecognized selector sent to instance " + pointer_text(object.get()));
  }
  try {
    send(*sub_, shared_name);
    FAIL() << "expected UnrecognizedSelector";
  } catch (const UnrecognizedSelector& e) {
    EXPECT_EQ(std::string(e.what()), "+[Sub sharedName]: unrecognized selector sent to class " + pointer_text(sub_));
  }
}

TEST_F(MessageTest, EntryWithEmptyImpResolvesButSendingItThrows) {
  ASSERT_TRUE(base_->add_method(marker, Imp{}));
  Id object = leaf_->create();

  ASSERT_TRUE(leaf_->resolve(marker).has_value());
  EXPECT_EQ(leaf_->resolve(marker)->owner, base_);
  // The entry exists, so responds_to is true even though its Imp is empty. Both sends therefore
  // throw UnrecognizedSelector, and send_if_responds does not return nullopt.
  EXPECT_TRUE(object->responds_to(marker));
  EXPECT_THROW(send(*object, marker, "x"), UnrecognizedSelector);
  EXPECT_THROW(send_if_responds(*object, marker, "x"), UnrecognizedSelector);
  // The second add is the double-load signal: refused, entry unchanged.
  EXPECT_FALSE(base_->add_method(marker, Imp::make(marker, [](Object&, std::string) {})));
  // The lookup still gives the empty Imp, which tests false.
  EXPECT_FALSE(base_->lookup(marker));
}

TEST_F(MessageTest, TypedCallOfAnImpMadeForAnotherSignatureThrows) {
  const Sel<long()> value_as_long{"value"};
  Id object = sub_->create();
  // The entry holds an int() Imp, while this selector asks for long().
  EXPECT_THROW(send(*object, value_as_long), SignatureMismatch);

  Imp saved = sub_->lookup(message_value);
  // A saved Imp can be called directly with a selector of its own signature.
  EXPECT_EQ(saved.call(message_value, *object), 2);
  EXPECT_THROW(saved.call(value_as_long, *object), SignatureMismatch);

  // Same R(A...) on the class side is still another receiver: refused too.
  const ClassSel<int()> class_value{"value"};
  // The Imp is built for the class side but has the same int() signature.
  sub_->replace_method(message_value, Imp::make(class_value, [](Class&) { return 9; }));
  EXPECT_EQ(sub_->lookup(message_value).signature(), base_->lookup(message_value).signature());
  // Its signature() equals that of Base's entry, yet the instance send still throws, because the
  // receiver side is checked as well.
  EXPECT_THROW(send(*object, message_value), SignatureMismatch);
}

TEST_F(MessageTest, SendIfRespondsSendsOnlyToRespondingReceivers) {
  Id object = leaf_->create();
  // A selector with a result gives an optional: the result if the receiver responds, nullopt
  // otherwise.
  EXPECT_EQ(send_if_responds(*object, message_value), std::optional<int>(2));
  EXPECT_EQ(send_if_responds(*object, repeat, "a", 1), std::nullopt);
  // A void selector gives a bool telling whether it was sent.
  EXPECT_FALSE(send_if_responds(*object, did_appear, true));

  std::vector<bool> seen;
  base_->add_method(did_appear, Imp::make(did_appear, [&seen](Object&, bool animated) { seen.push_back(animated); }));
  EXPECT_TRUE(send_if_responds(*object, did_appear, true));
  EXPECT_EQ(seen, std::vector<bool>{true});
}

TEST_F(MessageTest, SavedImpIsCalledByTheBlockThatReplacedIt) {
  std::vector<std::string> log;
  base_->add_method(did_appear, Imp::make(did_appear, [&log](Object& self, bool animated) {
                      log.push_back(std::string(self.isa().name()) + (animated ? " appeared" : " appeared still"));
                    }));
  Imp saved = base_->lookup(did_appear);
  // The block holds its own copy of the saved Imp, so it can reach the old implementation after
  // the table entry has been replaced.
  Imp block = Imp::make(did_appear, [saved, &log](Object& self, bool animated) {
    saved.call(did_appear, self, animated);
    log.push_back("tracked");
  });
  EXPECT_EQ(base_->replace_method(did_appear, block), saved);
  EXPECT_EQ(base_->lookup(did_appear), block);

  send(*leaf_->create(), did_appear, true);
  // self is the Leaf instance, so the saved implementation prints "Leaf".
  EXPECT_EQ(log, (std::vector<std::string>{"Leaf appeared", "tracked"}));
}

TEST_F(MessageTest, OverrideTestComparesLookupsAgainstTheSuperclass) {
  // A class overrides a selector when its lookup differs from its superclass's.
  const Sel<int()> nobody{"implementedByNobody"};
  const Sel<int()> base_only{"implementedByBase"};
  const Sel<int()> empty_entry{"emptyEntry"};
  base_->add_method(base_only, returning(base_only, 5));
  leaf_->add_method(empty_entry, Imp{});

  struct Case {
    const char* what;
    Class* cls;
    SelId sel;
    bool overrides;
  };
  for (const Case& c : {Case{"implemented by neither", leaf_, nobody, false},
                        Case{"inherited only", leaf_, base_only, false},
                        Case{"own override", sub_, message_value, true},
                        Case{"empty own entry over nothing", leaf_, empty_entry, false}}) {
    // If neither the class nor its superclass has an entry, both lookups give empty Imps, which
    // compare equal and so count as no override.
    EXPECT_EQ(c.cls->lookup(c.sel) != c.cls->superclass()->lookup(c.sel), c.overrides) << c.what;
  }
  Imp copy = sub_->lookup(message_value);
  EXPECT_EQ(copy, sub_->lookup(message_value));
  // Imps compare by identity. Copies of one Imp are equal, while two Imps made alike are not.
  EXPECT_NE(returning(message_value, 2), returning(message_value, 2));
  EXPECT_EQ(copy.signature(), std::type_index(typeid(int())));
  // An empty Imp's signature is typeid(void).
  EXPECT_EQ(Imp{}.signature(), std::type_index(typeid(void)));
}

TEST_F(MessageTest, ClassMethodsAreInheritedAndKeptApartFromInstanceMethods) {
  ASSERT_TRUE(base_->add_class_method(
      shared_name, Imp::make(shared_name, [](Class& self) { return "shared " + std::string(self.name()); })));
  EXPECT_EQ(send(*leaf_, shared_name), "shared Leaf");
  EXPECT_EQ(send_if_responds(*leaf_, shared_name), std::optional<std::string>("shared Leaf"));
  EXPECT_EQ(leaf_->resolve_class(shared_name)->owner, base_);
  EXPECT_TRUE(leaf_->resolve_class(shared_name)->class_side);
  // Class entries are found only by resolve_class. Instance look-ups and responds_to do not see
  // them.
  EXPECT_FALSE(leaf_->resolve(shared_name).has_value());
  EXPECT_FALSE(leaf_->create()->responds_to(shared_name));

  const ClassSel<int()> missing{"missingClassMethod"};
  EXPECT_EQ(send_if_responds(*leaf_, missing), std::nullopt);

  // The add is refused because Base already has its own class entry.
  EXPECT_FALSE(base_->add_class_method(shared_name, Imp::make(shared_name, [](Class&) { return std::string(); })));
  Imp previous =
      sub_->replace_class_method(shared_name, Imp::make(shared_name, [](Class&) { return std::string("own"); }));
  // Sub had no own class entry, so the replace adds one and returns an empty Imp. Leaf then
  // reaches Sub's "own", while Base keeps its own.
  EXPECT_FALSE(previous);
  EXPECT_EQ(send(*leaf_, shared_name), "own");
  EXPECT_EQ(send(*base_, shared_name), "shared Base");
}

TEST_F(MessageTest, SendsFollowEveryTableChangeMadeAfterEarlierSends) {
  const Sel<int()> other{"otherValue"};
  const Sel<int()> late{"addedLater"};
  base_->add_method(other, returning(other, 7));
  Id base = base_->create();
  Id leaf = leaf_->create();
  struct Case {
    const char* change;
    std::function<void()> apply;
    std::function<int()> send_after;
    int expected;
  };
  // Each change follows a send whose answer may already be cached. For example, after case 2
  // Base's value is 4, so exchanging it with otherValue makes otherValue answer 4.
  const std::vector<Case> cases{
      {"override added on the receiver's own class", [&] { leaf_->add_method(message_value, returning(message_value, 3)); },
       [&] { return send(*leaf, message_value); }, 3},
      {"inherited entry replaced on the ancestor", [&] { base_->replace_method(message_value, returning(message_value, 4)); },
       [&] { return send(*base, message_value); }, 4},
      {"entries exchanged on the ancestor", [&] { exchange(*base_->resolve(message_value), *base_->resolve(other)); },
       [&] { return send(*base, other); }, 4},
      {"method added where none answered", [&] { base_->add_method(late, returning(late, 8)); },
       [&] { return send(*leaf, late); }, 8},
  };
  for (const Case& c : cases) {
    // Sent before the change, so the answer sits in the dispatch caches.
    try {
      (void)c.send_after();
    } catch (const UnrecognizedSelector&) {
    }
    // The send before the change fills the dispatch cache, or throws for the selector that has no
    // entry yet.
    c.apply();
    EXPECT_EQ(c.send_after(), c.expected) << c.change;
  }

  const ClassSel<int()> count{"count"};
  base_->add_class_method(count, Imp::make(count, [](Class&) { return 1; }));
  EXPECT_EQ(send(*leaf_, count), 1);
  leaf_->add_class_method(count, Imp::make(count, [](Class&) { return 2; }));
  // The class-side dispatch also follows an override added after an earlier send.
  EXPECT_EQ(send(*leaf_, count), 2);
}

TEST_F(MessageTest, ImpTakenOutOfTheTableDuringItsOwnSendFinishesSoundly) {
  // The block replaces itself and then reads what it owns: the tables hold it
  // no longer, so only the send's own hold keeps it alive (a use-after-free
  // shows under the sanitizers).
  auto payload = std::make_shared<std::string>("payload");
  // The block replaces its own entry and then reads its captured payload.
  base_->replace_method(message_value, Imp::make(message_value, [this, payload](Object&) {
                          base_->replace_method(message_value, returning(message_value, 5));
                          return static_cast<int>(payload->size());
                        }));
  // After this reset, the lambda's capture is the only owner of the payload string.
  payload.reset();
  Id object = base_->create();
  // "payload" has 7 characters.
  EXPECT_EQ(send(*object, message_value), 7);
  // The next send finds the Imp that replaced the block.
  EXPECT_EQ(send(*object, message_value), 5);
}

// The crash-time look-up never waits for the table lock: with it free it
// answers from the tables (an entry not sent yet) or the dispatch cache;
// with a writer holding it (another thread, as a stopped one would) only a
// current cache entry answers, and nullopt comes at once otherwise. answers()
// tells an Imp that a call runs from one it would throw on.
TEST_F(MessageTest, LookupWithoutWaitingAnswersWithoutTheTableLockOrSaysItCannot) {
  Id sub = sub_->create();
  Id leaf = leaf_->create();
  // Nothing has been sent to Leaf yet, so this answer comes from the tables rather than the cache.
  const std::optional<Imp> fromTables = leaf_->lookup_without_waiting(message_value.id);
  ASSERT_TRUE(fromTables.has_value());
  ASSERT_TRUE(fromTables->answers(message_value));
  EXPECT_EQ(fromTables->call(message_value, *leaf), 2);
  EXPECT_FALSE(fromTables->answers(did_appear)) << "made for another signature";
  const std::optional<Imp> none = leaf_->lookup_without_waiting(did_appear.id);
  // has_value means the look-up ran. answers() being false means there is no entry to call.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->answers(did_appear)) << "no entry";
  EXPECT_EQ(send(*sub, message_value), 2);  // now in Sub's dispatch cache

  std::promise<void> held;
  std::promise<void> release;
  std::thread writer([&] {
    // The writer holds the table lock until released. The held promise makes sure both look-ups
    // run while the lock is held.
    platform::WriterLock lock(detail::table_mutex());
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  // Sub's answer is in the dispatch cache, but no Base instance has been sent value yet, so Base
  // can only say nullopt.
  const std::optional<Imp> cached = sub_->lookup_without_waiting(message_value.id);
  const std::optional<Imp> uncached = base_->lookup_without_waiting(message_value.id);
  // The writer is released and joined before any ASSERT. An early return with the thread still
  // joinable would end the process.
  release.set_value();
  writer.join();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->call(message_value, *sub), 2);
  EXPECT_FALSE(uncached.has_value());
}

TEST_F(MessageTest, AFreshRegistryDispatchesToItsOwnClasses) {
  Id object = base_->create();
  ASSERT_EQ(send(*object, message_value), 1);
  for (int round = 0; round < 3; ++round) {
    // Classes of the same name made one after another may reuse addresses:
    // nothing of an earlier registry's dispatch answers for them.
    Runtime::Scope scope;
    // Each round defines a new "Base" in a fresh registry, and it must answer with its own 10 +
    // round.
    Class& fresh = define("Base");
    fresh.add_method(message_value, returning(message_value, 10 + round));
    EXPECT_EQ(send(*fresh.create(), message_value), 10 + round);
  }
  // After the scopes end, the first object still dispatches to its own Base and answers 1.
  EXPECT_EQ(send(*object, message_value), 1);
}

}  // namespace
}  // namespace platform::rt::test
