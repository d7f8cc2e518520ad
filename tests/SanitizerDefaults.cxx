// Sanitizer settings of the sanitized test build, compiled into each test
// program so that every run (ctest, a death test's child, a driver started
// by a test) uses them without environment variables.

extern "C" {

const char* __asan_default_options() { return "detect_odr_violation=0"; }

const char* __lsan_default_options() { return "print_suppressions=0"; }

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

// ROOT keeps its global registries (classes, streamers, directories) alive
// until the process ends; what ROOT's own libraries allocate that way is not a
// leak of ours.
const char* __lsan_default_suppressions() {
  return "leak:libCore.so\n"
         "leak:libRIO.so\n"
         "leak:libCling.so\n"
         "leak:libTree.so\n"
         "leak:libHist.so\n"
         "leak:libMatrix.so\n"
         "leak:libMathCore.so\n"
         "leak:libThread.so\n"
         "leak:libNet.so\n";
}
}
