// The exception runtime: the active exception's type, the library's terminate
// handler and the demangler, over the C++ ABI library.
#include "platform/kernel/exception_runtime.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

namespace platform::kernel {

const std::type_info* current_exception_type() { return abi::__cxa_current_exception_type(); }

bool is_library_terminate_handler(std::terminate_handler handler) {
#if defined(__GLIBCXX__)
  return handler != nullptr && handler == &__gnu_cxx::__verbose_terminate_handler;
#else
  (void)handler;
  return false;
#endif
}

bool demangle(const char* mangled, char* out, std::size_t len) {
  if (!mangled || !out || len == 0) return false;
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || !readable) {
    std::free(readable);
    return false;
  }
  const std::size_t length = std::strlen(readable);
  const std::size_t kept = length < len - 1 ? length : len - 1;
  std::memcpy(out, readable, kept);
  out[kept] = '\0';
  std::free(readable);
  return true;
}

}  // namespace platform::kernel
