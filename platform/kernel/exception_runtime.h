#pragma once
// The C++ exception runtime as the crash reporter sees it: the type of the
// exception being handled, the library's own terminate handler and the
// demangler. Any thread; demangle allocates and is not for crash time.
#include <cstddef>
#include <exception>
#include <typeinfo>

namespace platform::kernel {

// The type of the exception the calling thread is handling (inside a catch or
// a terminate handler reached from one); nullptr when there is none.
const std::type_info* current_exception_type();

// True for the C++ library's own terminate handler, the one a process starts
// with (it reports the exception on standard error and aborts); false for
// any other, nullptr included.
bool is_library_terminate_handler(std::terminate_handler handler);

// The readable form of a mangled type or symbol name into `out` (NUL-terminated,
// cut to len - 1 bytes). False, with `out` untouched, when the name cannot be
// demangled or `out` has no room.
bool demangle(const char* mangled, char* out, std::size_t len);

}  // namespace platform::kernel
