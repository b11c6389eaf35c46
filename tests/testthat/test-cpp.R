# The engine's own tests, written in C++ and run inside R so that they can
# use R's random generator and Rcpp's exceptions. They are compiled in only
# by the test build (`make test`); an ordinary installation skips them.
test_that("the engine's C++ tests are part of this build", {
  skip_if_not(is.loaded("run_testthat_tests", PACKAGE = "kelvor"),
              "kelvor was installed without its engine tests (use `make test`)")
  succeed()
})
if (is.loaded("run_testthat_tests", PACKAGE = "kelvor")) {
  skip_if_not_installed("xml2")
  run_cpp_tests("kelvor")
}
