#pragma once
// Property lists: XML over libplist, and binary ("bplist00") read and written
// directly. Old-style ASCII property lists are not supported and fail to
// parse.
//
// Kinds map one to one: booleans stay booleans, integers (signed 64-bit, both
// directions) stay integers, reals stay reals, and data, dates, strings,
// arrays and dicts keep theirs. Dict order is kept; a repeated key keeps its
// last value. A keyed-archive UID reads as {"CF$UID": n}.
//
// Dates: binary keeps microseconds, XML whole seconds (the XML date form has
// no fraction). Dates must lie within the 32-bit seconds range around
// 2001-01-01 (about 1933 to 2069): libplist carries no other, and binary keeps
// the same; a date outside it fails to read (3840) and to write (3851).
//
// Parsing refuses nesting deeper than max_depth, binary object graphs that
// refer back to themselves or expand far beyond their size, and binary text
// that is not UTF-8 or holds a lone UTF-16 surrogate. Failures are
// Error{NSCocoaErrorDomain, 3840}. Writing null, an object, a string holding
// NUL or invalid UTF-8, a date out of range or a too deep value is
// Error{NSCocoaErrorDomain, 3851}.
// Stateless: any thread.
#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/expected.h"
#include "platform/foundation/value.h"

namespace platform::foundation::plist {

enum class Format { xml, binary };

inline constexpr int max_depth = 512;

Expected<Value> parse(std::span<const std::uint8_t> bytes);
Expected<Bytes> serialize(const Value& value, Format format);

// File errors: 260 when the file is missing, 257 without permission, 256
// otherwise (NSFilePath set); then the parse errors above.
Expected<Value> read_file(const std::filesystem::path& path);

// Serializes and writes through the atomic writer (atomic_file.h, which
// holds the mode rule): the destination is the new file or untouched.
// owner_only (secrets) makes the file 0600 and its folder 0700, the folder
// made when missing. File errors: 4 when the folder is missing, 513 without
// permission, 640 when out of space, 512 otherwise.
using Access = FileAccess;
Expected<void> write_file_atomically(const Value& value, const std::filesystem::path& path, Format format = Format::xml,
                                     Access access = Access::follow_umask);

}  // namespace platform::foundation::plist
