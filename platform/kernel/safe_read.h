#pragma once
// Reads of the process's own memory that fail instead of faulting. Any thread,
// async-signal-safe: no allocation, no locks that a signal could deadlock on
// (a spin flag guards the fallback pipe), errno preserved.
#include <cstddef>

namespace platform::kernel {

// Copies `len` bytes from `src` to `dst`. False when `src` lies below 4096
// (no system call is made), when any byte of the range cannot be read, or on
// a short copy. Uses process_vm_readv on the own pid; when that call is
// refused (EPERM, ENOSYS: a seccomp filter, an old kernel) the bytes are
// written into a pipe made at start-up, which fails with EFAULT on bad
// memory, and read back.
bool safe_read(const void* src, void* dst, std::size_t len);

// The fallback alone, so tests can compare both roads.
bool safe_read_through_pipe(const void* src, void* dst, std::size_t len);

}  // namespace platform::kernel
