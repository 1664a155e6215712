#pragma once
// The C++ exception runtime as the crash reporter sees it: the type of the
// exception being handled and the demangler. Any thread; demangle allocates
// and is not for crash time.
#include <cstddef>
#include <typeinfo>

namespace platform::kernel {

// The type of the exception the calling thread is handling (inside a catch or
// a terminate handler reached from one); nullptr when there is none.
const std::type_info* current_exception_type();

// The readable form of a mangled type or symbol name into `out` (NUL-terminated,
// cut to len - 1 bytes). False, with `out` untouched, when the name cannot be
// demangled or `out` has no room.
bool demangle(const char* mangled, char* out, std::size_t len);

}  // namespace platform::kernel
