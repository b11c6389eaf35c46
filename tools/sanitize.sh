#!/usr/bin/env bash
# Runs the whole test suite against the sanitizer build in $1 and fails on
# any test failure or any sanitizer report, printing the reports. R is not
# built with the sanitizers, so gcc's AddressSanitizer runtime is preloaded;
# leak detection is off (R keeps memory until it exits).
set -uo pipefail
lib=$1
logs=$2
rm -rf "$logs"
mkdir -p "$logs"
asan=$(gcc -print-file-name=libasan.so)

export LD_PRELOAD=$asan
export ASAN_OPTIONS="detect_leaks=0:log_path=$logs/asan:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$logs/ubsan"
export KELVOR_SANITIZE=1
export R_LIBS=$lib
Rscript tools/run-tests.R
status=$?
unset LD_PRELOAD

reports=$(ls "$logs" 2>/dev/null)
if [ -n "$reports" ]; then
  echo "sanitizer reports:"
  for f in "$logs"/*; do
    echo "==== $f"
    cat "$f"
  done
  exit 1
fi
if [ $status -ne 0 ]; then
  echo "the test suite failed under the sanitizers (status $status)"
  exit $status
fi
echo "sanitizers: no report"
