#pragma once
// Call chains without frame pointers for the unwinder's oracle tests (test thread).

using UnwindOracleProbe = void (*)(void* arg);

// Each calls probe(arg) once from inside the sort's callback.
void unwind_oracle_through_qsort(UnwindOracleProbe probe, void* arg);
void unwind_oracle_through_sort(UnwindOracleProbe probe, void* arg);
