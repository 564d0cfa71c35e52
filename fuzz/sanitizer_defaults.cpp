// Linked into every fuzz target: undefined behaviour ends the run like a crash does, so that the
// fuzzer keeps the input instead of printing a line and going on.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
