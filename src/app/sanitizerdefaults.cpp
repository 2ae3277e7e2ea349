// Built into the program only when it is built with AddressSanitizer: what its leak checker must
// know, so that the program ends with its own exit code when it is run by hand as well as under
// the tests.

extern "C" {

// Qt's offscreen platform (headless runs) keeps its screen objects to the end of the process.
// Their allocations are told apart only by a frame of the plugin further up the stack, which the
// fast unwinder does not reach through Qt's code; so every allocation keeps its full stack.
const char *__lsan_default_options()
{
    return "fast_unwind_on_malloc=0:print_suppressions=0";
}

const char *__lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\n";
}

} // extern "C"
