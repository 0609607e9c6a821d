// Leak-checker suppressions for this test binary (read only by AddressSanitizer builds).
//
// The runtime can leave the state of a finished task behind in a reference cycle (task state, its executor
// queue and coroutine frame); that is the runtime's to fix. Only allocations made while spawning a runtime
// task are suppressed, so leaks of the engine's own objects are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:spawn_with_locals\n"
         "leak:vornex::rt::detail::TaskCore::TaskCore\n";
}
