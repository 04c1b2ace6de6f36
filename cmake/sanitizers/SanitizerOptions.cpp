// Default options of the sanitizer runtimes, compiled into every test and
// benchmark of a sanitizer build (TV_SANITIZE, TV_SANITIZE_THREAD). The
// runtimes ask for these before main; options in the environment still win.
// Every finding ends the process, so a test cannot pass over one.

#ifndef TV_SANITIZER_DIR
#error "TV_SANITIZER_DIR must name cmake/sanitizers"
#endif

#define TV_SANITIZER_HOOK extern "C" __attribute__((used, visibility("default"))) const char*

TV_SANITIZER_HOOK __asan_default_options() {
    return "detect_leaks=1:strict_string_checks=1:check_initialization_order=1";
}

TV_SANITIZER_HOOK __lsan_default_options() { return "suppressions=" TV_SANITIZER_DIR "/lsan.supp:print_suppressions=0"; }

TV_SANITIZER_HOOK __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

TV_SANITIZER_HOOK __tsan_default_options() {
    return "suppressions=" TV_SANITIZER_DIR "/tsan.supp:halt_on_error=1:second_deadlock_stack=1";
}
