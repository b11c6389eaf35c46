// Entry point of the engine's C++ tests, run from R by testthat.
#define TESTTHAT_TEST_RUNNER
#include <testthat.h>
