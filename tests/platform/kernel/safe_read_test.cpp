// safe_read: low addresses, protected and unmapped pages fail without
// faulting; a child whose seccomp filter refuses process_vm_readv reads the
// same bytes through the pipe fallback.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/safe_read.h"

namespace {

namespace kernel = platform::kernel;

// Three pages: readable, PROT_NONE, then one that is unmapped.
class SafeReadPages {
 public:
  // Maps three read-write pages, fills the first with `i * 7 + 1` mod 256 (byte 0 is 1, byte 1 is
  // 8), then makes the second `PROT_NONE` and unmaps the third.
  SafeReadPages() : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
    void* p = ::mmap(nullptr, page_ * 3, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    base_ = static_cast<std::uint8_t*>(p);
    for (std::size_t i = 0; i < page_; ++i) base_[i] = static_cast<std::uint8_t>(i * 7 + 1);
    EXPECT_EQ(::mprotect(base_ + page_, page_, PROT_NONE), 0);
    EXPECT_EQ(::munmap(base_ + 2 * page_, page_), 0);
  }
  // Releases only two pages, because the constructor already unmapped the third.
  ~SafeReadPages() { ::munmap(base_, page_ * 2); }
  std::uint8_t* readable() const { return base_; }
  std::uint8_t* protected_page() const { return base_ + page_; }
  std::uint8_t* unmapped_page() const { return base_ + 2 * page_; }
  std::size_t page() const { return page_; }

 private:
  std::size_t page_;
  std::uint8_t* base_ = nullptr;
};

using ReadFn = bool (*)(const void*, void*, std::size_t);

TEST(SafeReadTest, BothRoadsCopyReadableMemory) {
  SafeReadPages pages;
  for (ReadFn read : {&kernel::safe_read, &kernel::safe_read_through_pipe}) {
    // One buffer of a page, reused below for the zero-length read.
    std::vector<std::uint8_t> out(pages.page() + 0, 0);
    ASSERT_TRUE(read(pages.readable(), out.data(), pages.page()));
    EXPECT_EQ(std::memcmp(out.data(), pages.readable(), pages.page()), 0);
    // Spans several pipe chunks and an odd length.
    std::vector<std::uint8_t> big(10007, 0xAB), copy(big.size());
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(read(big.data(), copy.data(), big.size()));
    EXPECT_EQ(big, copy);
    // A zero-length read succeeds even though nothing is copied.
    EXPECT_TRUE(read(pages.readable(), out.data(), 0));
  }
}

TEST(SafeReadTest, RefusesLowProtectedAndUnmappedAddressesWithoutFaulting) {
  SafeReadPages pages;
  struct Case {
    const char* name;
    const void* src;
    std::size_t len;
  };
  const Case cases[] = {
      {"null", nullptr, 8},
      {"4095", reinterpret_cast<const void*>(std::uintptr_t{4095}), 1},
      {"PROT_NONE", pages.protected_page(), 8},
      {"unmapped", pages.unmapped_page(), 8},
      {"readable then PROT_NONE (short count)", pages.protected_page() - 4, 8},
  };
  for (ReadFn read : {&kernel::safe_read, &kernel::safe_read_through_pipe}) {
    for (const Case& c : cases) {
      std::uint8_t out[8] = {};
      // A sentinel that would expose any `errno` the reader leaves behind after failing.
      errno = 1234;
      EXPECT_FALSE(read(c.src, out, c.len)) << c.name;
      EXPECT_EQ(errno, 1234) << c.name;
    }
  }
  // After failures the pipe holds nothing stale.
  std::uint8_t out[16] = {};
  // A successful read after the failures must return the current bytes, which shows that failed
  // reads leave nothing in the pipe.
  ASSERT_TRUE(kernel::safe_read_through_pipe(pages.readable(), out, sizeof out));
  EXPECT_EQ(std::memcmp(out, pages.readable(), sizeof out), 0);
}

// Installs a filter that answers EPERM to process_vm_readv and allows the rest.
bool safe_read_refuse_vm_readv() {
  // Loads the architecture and allows every call when it is not x86-64; otherwise loads the
  // syscall number, returns `EPERM` for `process_vm_readv` and allows everything else.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // `PR_SET_NO_NEW_PRIVS` must be set before an unprivileged process may install a seccomp filter.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

TEST(SafeReadTest, SeccompRefusalFallsBackToThePipe) {
  SafeReadPages pages;
  // The child inherits a copy of the three-page layout, so `pages` keeps its readable, protected
  // and unmapped addresses.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the child of a threaded process.
    if (!safe_read_refuse_vm_readv()) ::_exit(10);
    std::uint8_t probe = 0;
    iovec local{&probe, 1}, remote{pages.readable(), 1};
    // Confirms the filter took effect before trusting that `safe_read` really went through its
    // fallback.
    if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != -1 || errno != EPERM) ::_exit(11);
    static std::uint8_t out[4096];
    // Reads the smaller of one page and the 4096-byte buffer.
    if (!kernel::safe_read(pages.readable(), out, pages.page() < sizeof out ? pages.page() : sizeof out)) ::_exit(12);
    if (std::memcmp(out, pages.readable(), sizeof out < pages.page() ? sizeof out : pages.page()) != 0) ::_exit(13);
    if (kernel::safe_read(pages.protected_page(), out, 8)) ::_exit(14);
    if (kernel::safe_read(pages.unmapped_page(), out, 8)) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal, for example a fault inside `safe_read`, fails here instead of
  // reporting an exit code.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
