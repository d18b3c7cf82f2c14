// Built into every program of the sanitizer build. Programs started through the service manager
// layer get a fixed environment, so the options live in the programs themselves: every report of
// every process lands in one folder, which the test command then looks at.

#ifndef VQ_SANITIZER_LOG
#error "VQ_SANITIZER_LOG names the folder and prefix of the reports"
#endif

extern "C" {

const char *__asan_default_options()
{
    return "log_path=" VQ_SANITIZER_LOG "asan:detect_leaks=1:detect_stack_use_after_return=0:"
           "abort_on_error=0:allocator_may_return_null=1:print_suppressions=0";
}

const char *__ubsan_default_options()
{
    return "log_path=" VQ_SANITIZER_LOG "ubsan:print_stacktrace=1:halt_on_error=0";
}

// Leaks of libraries we do not build, which keep caches for the life of the process.
const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n" // its pattern and font caches, never freed
           "leak:libdbus-1.so\n";    // connections Qt's platform plugins open and keep
}
}
