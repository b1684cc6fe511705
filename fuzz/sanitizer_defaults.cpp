// AddressSanitizer settings for every fuzz target; ASAN_OPTIONS still overrides them.
//
// A freed block waits in the quarantine, poisoned, before it is handed out again, so that a
// use after free is caught. The default quarantine holds 256 MiB: with the many small
// blocks a target allocates and frees per input, nearly every allocation of a short run
// then lands on fresh pages, and the page faults and cache misses cost more than the
// input. Each input starts from nothing and frees a few hundred KiB at most, so 16 MiB
// still keeps every block freed while an input runs, and many inputs' worth besides.
//
// Every allocation also records the stack it was made from (and every free the stack it
// was freed from), for the "allocated by" and "freed by" parts of a report. Walking and
// storing 30 frames, most of them the fuzzer's own loop, is a fair share of what each of
// the many small allocations costs; 10 frames still reach from the allocation well into
// the code under test, which is what such a report is read for. The access that went
// wrong is always reported with its whole stack.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:malloc_context_size=10";
}
