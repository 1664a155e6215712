#pragma once
// Comparison of property-list values for the tests: kind by kind and in dict
// key order (Value's == treats true, 1 and 1.0 as equal and ignores order),
// with the sign of reals (-0.0 is not 0.0).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/foundation/value.h"

namespace plist_testing {

inline ::testing::AssertionResult plist_same_kinds(const platform::foundation::Value& a,
                                                   const platform::foundation::Value& b,
                                                   const std::string& at = "root") {
  namespace pf = platform::foundation;
  if (a.kind() != b.kind()) return ::testing::AssertionFailure() << "kind differs at " << at;
  if (const pf::Array* x = a.array()) {
    if (x->size() != b.array()->size()) return ::testing::AssertionFailure() << "size differs at " << at;
    for (std::size_t i = 0; i < x->size(); ++i)
      if (auto r = plist_same_kinds((*x)[i], (*b.array())[i], at + "/" + std::to_string(i)); !r) return r;
  }
  if (const pf::Dict* x = a.dict()) {
    if (x->keys() != b.dict()->keys()) return ::testing::AssertionFailure() << "keys differ at " << at;
    for (const auto& [key, value] : *x)
      if (auto r = plist_same_kinds(value, b[key], at + "/" + key); !r) return r;
  }
  if (a.is_real() && std::signbit(*a.as_double()) != std::signbit(*b.as_double()))
    return ::testing::AssertionFailure() << "sign differs at " << at;
  if (!(a == b))
    return ::testing::AssertionFailure() << "value differs at " << at << ": " << pf::describe(a) << " vs " << pf::describe(b);
  return ::testing::AssertionSuccess();
}

}  // namespace plist_testing
