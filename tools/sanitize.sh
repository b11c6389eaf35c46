#!/usr/bin/env bash
# Runs the whole test suite against the sanitizer build in $1 and fails on
# any test failure or any sanitizer report, printing the reports. R is not
# built with the sanitizers, so gcc's AddressSanitizer runtime is preloaded;
# leak detection is off (R keeps memory until it exits). UndefinedBehaviorSanitizer
# writes to stderr whatever log_path says, so the run's output is searched too.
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
output=$logs.out
Rscript tools/run-tests.R 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
unset LD_PRELOAD

pattern=': runtime error: |ERROR: AddressSanitizer|SUMMARY: (Address|UndefinedBehavior)Sanitizer'
if grep -Eq "$pattern" "$output"; then
  echo "sanitizer reports in the output:"
  grep -E -A 12 "$pattern" "$output"
  exit 1
fi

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
