# The engine's own tests, written in C++ and run inside R so that they can
# use R's random generator and Rcpp's exceptions.
run_cpp_tests("kelvor")
