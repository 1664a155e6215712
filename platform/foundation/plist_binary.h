#pragma once
// Binary property lists ("bplist00") read and written directly between bytes
// and Values, behind plist::parse and plist::serialize (internal).
// Stateless: any thread.
#include <cstdint>
#include <span>
#include <string>

#include "platform/foundation/value.h"

namespace platform::foundation::plist::binary {

// Nesting and expanded size of the object graph. An error text when it nests
// deeper than max_depth, refers back to itself, expands to too many objects,
// has a dict key holding NUL or a structure the check cannot read; empty when
// fine. read() runs it first; it also tells whether other readers may be
// given the input.
std::string check_graph(std::span<const std::uint8_t> bytes);

// Reads a whole binary plist into out. An error text when refused, empty on
// success.
std::string read(std::span<const std::uint8_t> bytes, Value& out);

// Writes value as a binary plist into out (replacing its content). An error
// text when value holds something a property list cannot, empty on success.
std::string write(const Value& value, Bytes& out);

}  // namespace platform::foundation::plist::binary
