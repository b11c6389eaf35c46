# Everything from a fresh Debian machine, as root: `make demo`, `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# Debian packages: the build itself, the test suite (the peers serve as
# independent exact answers) and the benchmarks.
BUILD_DEBS = r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-xml2 r-cran-cli
TEST_DEBS = $(BUILD_DEBS) r-cran-rann r-cran-fnn r-cran-dbscan
# nabor, an exact peer of the benchmarks, comes from CRAN and builds on
# Debian's RcppEigen and BH.
BENCH_DEBS = $(TEST_DEBS) r-cran-rcpphnsw r-cran-rcppannoy r-cran-bench r-cran-rcppeigen r-cran-bh
DOC_DEBS = r-cran-roxygen2
# The vignette, built by R CMD build for `make check`.
VIGNETTE_DEBS = r-cran-knitr r-cran-rmarkdown pandoc

.PHONY: all demo test sanitize check install install-test bench bench-more docs fuzz layout deps-build deps-test deps-bench clean

all: install

# Installs only what is missing; apt-get update runs once, when needed.
define apt_install
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

deps-build:
	$(call apt_install,$(BUILD_DEBS))

deps-test:
	$(call apt_install,$(TEST_DEBS))

deps-bench:
	$(call apt_install,$(BENCH_DEBS))
	@Rscript -e 'if (!requireNamespace("nabor", quietly = TRUE)) install.packages("nabor")'

# The test build (engine tests compiled in) goes to a library of its own in
# the work tree, so that it never replaces the installed package and several
# work trees can test side by side.
TEST_LIB = $(CURDIR)/.testlib
CLEAN_OBJECTS = rm -f src/*.o src/*/*.o src/*/*/*.o src/*.so

install: deps-build
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --preclean --no-multiarch .
	@$(CLEAN_OBJECTS)

install-test: deps-test
	mkdir -p $(TEST_LIB)
	KELVOR_ENGINE_TESTS=yes MAKEFLAGS=-j$(JOBS) R CMD INSTALL --preclean --no-multiarch \
	  --library=$(TEST_LIB) .
	@$(CLEAN_OBJECTS)

demo: install
	Rscript tools/demo.R

test: install-test
	R_LIBS=$(TEST_LIB) Rscript tools/run-tests.R

# The whole suite, engine tests included, against a build with
# AddressSanitizer and UndefinedBehaviorSanitizer; fails on any report.
SAN_LIB = $(CURDIR)/.sanlib
sanitize: deps-test
	mkdir -p $(SAN_LIB)
	KELVOR_ENGINE_TESTS=yes R_MAKEVARS_USER=$(CURDIR)/tools/sanitize.mk MAKEFLAGS=-j$(JOBS) \
	  R CMD INSTALL --preclean --no-multiarch --no-test-load --library=$(SAN_LIB) .
	@$(CLEAN_OBJECTS)
	tools/sanitize.sh $(SAN_LIB) $(CURDIR)/.sanlog

check: deps-test
	$(call apt_install,$(VIGNETTE_DEBS))
	rm -rf kelvor.Rcheck kelvor_*.tar.gz
	R CMD build .
	MAKEFLAGS=-j$(JOBS) _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual kelvor_*.tar.gz
	rm -rf kelvor.Rcheck kelvor_*.tar.gz

# The main suite (exact and approximate against the peers), then the build
# threads and query speed of the approximate kinds.
bench: deps-bench install
	Rscript bench/run.R
	Rscript bench/approx_speed.R

# The longer special runs: peak memory, the autotuned index, sharded indexes.
bench-more: deps-bench install
	$(call apt_install,time)
	Rscript bench/memory.R
	Rscript bench/autotuned.R
	Rscript bench/sharded.R

# The index file loader's fuzz target (tools/fuzz/): clang and libFuzzer from
# Debian, AddressSanitizer and UndefinedBehaviorSanitizer, FUZZ_SECONDS of
# fuzzing from the saved files of the engine tests' fixtures.
LLVM_VERSION = $(or $(shell apt-cache depends clang 2>/dev/null | \
  sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$$/\1/p' | head -n 1),14)
FUZZ_DEBS = $(BUILD_DEBS) clang libfuzzer-$(LLVM_VERSION)-dev libclang-rt-$(LLVM_VERSION)-dev
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 1

fuzz:
	$(call apt_install,$(FUZZ_DEBS))
	$(MAKE) -C tools/fuzz run CLANGXX=clang++-$(LLVM_VERSION) FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS)

# The include check by floor, on the tree and on a copy with a core header
# that includes the facade, which it must refuse by name.
layout:
	tools/check-layout.sh
	@planted=$$(mktemp -d); trap 'rm -rf "$$planted"' EXIT; \
	mkdir -p "$$planted/tools" && cp -r src "$$planted/" && cp -r tools/fuzz "$$planted/tools/"; \
	echo '#include "../Index.h"' >> "$$planted/src/nuvik/core/defines.h"; \
	if out=$$(tools/check-layout.sh "$$planted" 2>&1); then \
	  echo "check-layout missed a core header including the facade"; exit 1; fi; \
	echo "$$out" | grep -q 'nuvik/core/defines.h: includes "../Index.h"' || \
	  { echo "check-layout refused the planted include without naming it:"; echo "$$out"; exit 1; }; \
	echo "check-layout refuses a planted violation: $$(echo "$$out" | head -n 1)"

docs:
	$(call apt_install,$(DOC_DEBS))
	Rscript -e 'roxygen2::roxygenise(load_code = roxygen2::load_source)'

clean:
	rm -rf kelvor.Rcheck kelvor_*.tar.gz $(TEST_LIB) $(SAN_LIB) .sanlog .sanlog.out
	$(CLEAN_OBJECTS)
