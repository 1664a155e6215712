// The swizzler over classes of a fresh runtime registry: replacing inherited,
// own and missing methods on either side, reading current implementations,
// and many threads replacing and reading at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/delegate_proxy/swizzler.h"
#include "platform/runtime/runtime.h"

namespace {

namespace rt = platform::rt;
using core::GULSwizzler;

// Three selectors for the fixture: kValue is an instance method that SetUp defines on the base
// class. kMissing is never defined by SetUp, so swizzling it has to add a method. kKind is a
// class-side selector, so it lives apart from the instance side.
const rt::Sel<int()> kValue{"coreSwizzlerValue"};
const rt::Sel<int()> kMissing{"coreSwizzlerMissing"};
const rt::ClassSel<std::string()> kKind{"coreSwizzlerKind"};

class CoreSwizzlerTest : public ::testing::Test {
 protected:
  // The base class answers kValue with 1 and kKind with "base". The subclass defines nothing of
  // its own, so at first every lookup on sub_ falls through to the base.
  void SetUp() override {
    rt::ClassDefinition base;
    base.name = "CoreSwizzlerBase";
    base.superclass = "NSObject";
    base.methods = {{kValue.id, rt::Imp::make(kValue, [](rt::Object&) { return 1; })}};
    base.class_methods = {{kKind.id, rt::Imp::make(kKind, [](rt::Class&) { return std::string("base"); })}};
    base_ = &rt::Runtime::shared().define(std::move(base));
    rt::ClassDefinition sub;
    sub.name = "CoreSwizzlerSub";
    sub.superclass = "CoreSwizzlerBase";
    sub_ = &rt::Runtime::shared().define(std::move(sub));
  }

  // Members are built in declaration order and destroyed in reverse, so scope_ exists before SetUp
  // defines the classes and outlives the pointers below.
  rt::Runtime::Scope scope_;
  rt::Class* base_ = nullptr;
  rt::Class* sub_ = nullptr;
};

TEST_F(CoreSwizzlerTest, InheritedInstanceMethodIsReplacedOnTheSubclassOnly) {
  // Before any swizzle, the subclass's current implementation is the base's own, so
  // currentImplementationForClass resolves through the superclass.
  const rt::Imp inherited = base_->lookup(kValue);
  EXPECT_EQ(GULSwizzler::currentImplementationForClass(sub_, kValue, false), inherited);

  GULSwizzler::swizzleClass(sub_, kValue, [](rt::Object&) { return 2; });

  const rt::Imp current = GULSwizzler::currentImplementationForClass(sub_, kValue, false);
  ASSERT_TRUE(current);
  EXPECT_NE(current, inherited);
  EXPECT_EQ(current, sub_->lookup(kValue));
  // The resolved entry is owned by sub_. The replacement was added to the subclass rather than
  // written over the base's entry, which is why the base still answers 1.
  EXPECT_EQ(sub_->resolve(kValue)->owner, sub_);
  EXPECT_EQ(rt::send(*sub_->create(), kValue), 2);
  // Calling the returned Imp directly gives the same answer as sending the message.
  EXPECT_EQ(current.call(kValue, *sub_->create()), 2);
  EXPECT_EQ(base_->lookup(kValue), inherited);
  EXPECT_EQ(rt::send(*base_->create(), kValue), 1);
  EXPECT_EQ(GULSwizzler::currentImplementationForClass(base_, kValue, false), inherited);
}

TEST_F(CoreSwizzlerTest, ClassSelectorsChangeTheClassSideOnly) {
  // kKind is found only on the class side, where sub_ inherits it; the instance-side query does
  // not see class methods.
  EXPECT_TRUE(GULSwizzler::selectorExistsInClass(kKind, sub_, true));
  EXPECT_FALSE(GULSwizzler::selectorExistsInClass(kKind, sub_, false));
  GULSwizzler::swizzleClass(sub_, kKind, [](rt::Class& cls) { return "swizzled " + std::string(cls.name()); });

  EXPECT_EQ(rt::send(*sub_, kKind), "swizzled CoreSwizzlerSub");
  EXPECT_EQ(rt::send(*base_, kKind), "base");
  EXPECT_EQ(GULSwizzler::currentImplementationForClass(sub_, kKind, true), sub_->lookup_class(kKind));
  // After the class side changes, the instance side still has no kKind, and the next check shows
  // the swizzle created no instance method.
  EXPECT_FALSE(GULSwizzler::currentImplementationForClass(sub_, kKind, false));
  EXPECT_FALSE(GULSwizzler::selectorExistsInClass(kKind, sub_, false));
}

TEST_F(CoreSwizzlerTest, MissingMethodIsAddedAndAbsentInputsGiveNothing) {
  struct Case {
    const char* name;
    const rt::Class* cls;
    rt::SelId selector;
    bool classSide;
  };
  // Every case must yield neither an implementation nor existence: a null class on either side, a
  // default SelId, and a selector defined on neither side.
  const Case nothing[] = {
      {"null class", nullptr, kValue, false},
      {"null class, class side", nullptr, kKind, true},
      {"empty selector", sub_, rt::SelId(), false},
      {"missing selector", sub_, kMissing, false},
      {"missing class selector", sub_, kMissing, true},
  };
  for (const auto& c : nothing) {
    EXPECT_FALSE(GULSwizzler::currentImplementationForClass(c.cls, c.selector, c.classSide)) << c.name;
    EXPECT_FALSE(GULSwizzler::selectorExistsInClass(c.selector, c.cls, c.classSide)) << c.name;
  }

  // With a null class nothing is installed, so the following swizzle is the first to define
  // kMissing.
  GULSwizzler::swizzleClass(nullptr, kMissing, [](rt::Object&) { return 0; });  // changes nothing
  GULSwizzler::swizzleClass(sub_, kMissing, [](rt::Object&) { return 3; });
  EXPECT_TRUE(GULSwizzler::selectorExistsInClass(kMissing, sub_, false));
  // The added method exists on sub_ only; the base class is untouched.
  EXPECT_FALSE(GULSwizzler::selectorExistsInClass(kMissing, base_, false));
  EXPECT_EQ(rt::send(*sub_->create(), kMissing), 3);

  // No undoing and no record of the replaced implementation; no instance variables.
  GULSwizzler::unswizzleClass(sub_, kMissing, false);
  // unswizzleClass leaves the replacement in place, so the send still answers 3.
  EXPECT_EQ(rt::send(*sub_->create(), kMissing), 3);
  EXPECT_FALSE(GULSwizzler::originalImplementationForClass(sub_, kValue, false));
  EXPECT_TRUE(GULSwizzler::ivarObjectsForObject(*sub_->create()).empty());
}

// Replacements and reads from many threads: every read finds one of the
// installed blocks, whole, and calling it answers that block's value.
TEST_F(CoreSwizzlerTest, ConcurrentReplacementsAndReadsStayConsistent) {
  // 8 threads each do 200 rounds, so 1600 swizzles of kValue on sub_. Each block answers 100 + t,
  // so every valid result lies in [100, 108).
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // One object is shared by all threads, so each send reaches whichever block is current at that
  // moment.
  rt::Id object = sub_->create();
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        GULSwizzler::swizzleClass(sub_, kValue, [t](rt::Object&) { return 100 + t; });
        const rt::Imp current = GULSwizzler::currentImplementationForClass(sub_, kValue, false);
        // A read that finds nothing gives -1, which the range check below counts as bad.
        const int read = current ? current.call(kValue, *object) : -1;
        const int sent = rt::send(*object, kValue);
        // Failures are counted in the atomic and checked once on the main thread after every
        // thread has joined.
        if (read < 100 || read >= 100 + kThreads || sent < 100 || sent >= 100 + kThreads) ++bad;
        if (!GULSwizzler::selectorExistsInClass(kValue, sub_, false)) ++bad;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
  // After all the concurrent swizzles of the subclass, the base class still answers 1.
  EXPECT_EQ(rt::send(*base_->create(), kValue), 1);
}

}  // namespace
