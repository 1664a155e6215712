#pragma once
// The faulting functions of crash_child and the callers above them. Each takes
// `dry`: a dry run records the return addresses of the same call sites and
// returns without faulting, so the child can announce them before the fault.
// Whichever thread of the crash child its scenario faults on (main or a pool
// thread).
#include <cstdint>

extern "C" {

// [0] the faulting function's return address (in the inner caller), [1] the
// inner caller's (in the outer one), [2] the outer caller's.
extern void* crash_child_return_addresses[3];

using CrashChildFault = void (*)(bool dry);

void crash_child_outer(CrashChildFault fault, bool dry);

void crash_child_fault_null(bool dry);
void crash_child_fault_divide(bool dry);
void crash_child_fault_trap(bool dry);
void crash_child_fault_int3(bool dry);
void crash_child_fault_bus(bool dry);
void crash_child_fault_abort(bool dry);
void crash_child_fault_raise(bool dry);
// The page written by crash_child_fault_bus (a mapping whose file was cut).
extern volatile char* crash_child_bus_target;

// Recursion without end (until the stack runs out).
int crash_child_recurse(int depth);

// In a separate unit built -O2 -fomit-frame-pointer: std::sort over 64 ints
// whose comparator (crash_child_sort_compare) faults on its 20th call unless dry.
void crash_child_sort_fault(bool dry);
bool crash_child_sort_compare(int a, int b);

}
