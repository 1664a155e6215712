// A module crash_child opens with the loader's dlopen and faults in.
namespace {
volatile int* volatile crash_child_module_null = nullptr;
}

extern "C" __attribute__((visibility("default"), noinline, no_sanitize("undefined"))) void crash_child_module_fault(
    bool dry) {
  if (dry) return;
  *crash_child_module_null = 1;
  asm volatile("" ::: "memory");
}
