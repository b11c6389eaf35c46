# Everything from a fresh Debian machine, as root: `make demo`, `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# Debian packages: the build itself, the test suite (the peers serve as
# independent exact answers; dbscan, uwot and igraph also take kelvor's
# neighbour objects) and the benchmarks. testthat's headers serve only the
# test build, which compiles the engine's tests in.
BUILD_DEBS = r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-xml2 r-cran-matrix r-cran-cli
TEST_DEBS = $(BUILD_DEBS) r-cran-testthat r-cran-rann r-cran-fnn r-cran-dbscan r-cran-uwot r-cran-igraph \
  r-cran-processx r-cran-future
# nabor, an exact peer of the benchmarks, comes from CRAN and builds on
# Debian's RcppEigen and BH.
BENCH_DEBS = $(TEST_DEBS) r-cran-rcpphnsw r-cran-rcppannoy r-cran-bench r-cran-rcppeigen r-cran-bh
# The exact peers' second benchmark: BiocNeighbors' KMKNN and VP tree, and
# the data sets of mlbench and kernlab.
PEER_DEBS = $(BENCH_DEBS) r-bioc-biocneighbors r-cran-mlbench r-cran-kernlab r-cran-modeldata \
  r-cran-cardata r-cran-aer r-cran-hsaur3 r-cran-palmerpenguins
DOC_DEBS = r-cran-roxygen2
# The vignette, built by R CMD build for `make demo` and `make check`.
VIGNETTE_DEBS = r-cran-knitr r-cran-rmarkdown pandoc
# The documentation site, and the headless browser that checks it.
SITE_DEBS = $(VIGNETTE_DEBS) r-cran-pkgdown
SITE_CHECK_DEBS = chromium python3 python3-websocket fonts-dejavu-core
# R CMD check --as-cran also checks the PDF sizes with qpdf and the HTML
# manual with tidy.
# Every package the tests suggest, so that the check needs no look-up online.
CHECK_DEBS = qpdf tidy r-bioc-biocneighbors

.PHONY: all demo test sanitize check check-cran install install-test bench bench-more bench-peers bench-scale docs site site-check fuzz layout deps-build deps-test deps-bench clean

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

# The package as users get it: R CMD build makes the tarball (the vignette
# built into it) in a folder of its own, and R CMD INSTALL puts it into the
# first library R has (the site library, as root), so that vignette("kelvor")
# opens; then a real search.
demo: deps-build
	$(call apt_install,$(VIGNETTE_DEBS))
	@built=$$(mktemp -d); trap 'rm -rf "$$built"' EXIT; \
	(cd "$$built" && MAKEFLAGS=-j$(JOBS) R CMD build "$(CURDIR)") && \
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --no-multiarch "$$built"/kelvor_*.tar.gz
	Rscript tools/demo.R

# The tests take at most 2 threads unless KELVOR_TEST_THREADS allows more:
# here, every thread count they ask for.
test: install-test
	KELVOR_TEST_THREADS=all R_LIBS=$(TEST_LIB) Rscript tools/run-tests.R

# The whole suite, engine tests included, against a build with
# AddressSanitizer and UndefinedBehaviorSanitizer; fails on any report.
SAN_LIB = $(CURDIR)/.sanlib
sanitize: deps-test
	mkdir -p $(SAN_LIB)
	KELVOR_ENGINE_TESTS=yes R_MAKEVARS_USER=$(CURDIR)/tools/sanitize.mk MAKEFLAGS=-j$(JOBS) \
	  R CMD INSTALL --preclean --no-multiarch --no-test-load --library=$(SAN_LIB) .
	@$(CLEAN_OBJECTS)
	KELVOR_TEST_THREADS=all tools/sanitize.sh $(SAN_LIB) $(CURDIR)/.sanlog

check: deps-test
	$(call apt_install,$(VIGNETTE_DEBS))
	rm -rf kelvor.Rcheck kelvor_*.tar.gz
	R CMD build .
	MAKEFLAGS=-j$(JOBS) _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual kelvor_*.tar.gz
	rm -rf kelvor.Rcheck kelvor_*.tar.gz

# R CMD check --as-cran on the built tarball, as CRAN runs it: the tests on
# 2 threads, the PDF manual only where LaTeX is installed (in Times alone
# where the inconsolata font is missing). The log stays in kelvor.Rcheck/;
# without internet the incoming checks say so in NOTEs.
check-cran: deps-test
	$(call apt_install,$(VIGNETTE_DEBS) $(CHECK_DEBS))
	rm -rf kelvor.Rcheck kelvor_*.tar.gz
	R CMD build .
	MAKEFLAGS=-j$(JOBS) _R_CHECK_FORCE_SUGGESTS_=false \
	  $(if $(shell kpsewhich inconsolata.sty 2>/dev/null),,R_RD4PDF=times,hyper) \
	  R CMD check --as-cran $(if $(shell command -v pdflatex),,--no-manual) kelvor_*.tar.gz
	rm -f kelvor_*.tar.gz
	@! grep -q '^Status:.*WARNING' kelvor.Rcheck/00check.log || \
	  { echo "R CMD check --as-cran gave a WARNING: see kelvor.Rcheck/00check.log"; exit 1; }

# The main suite (exact and approximate against the peers), then the build
# threads and query speed of the approximate kinds.
bench: deps-bench install
	Rscript bench/run.R
	Rscript bench/approx_speed.R

# The longer special runs: peak memory, the autotuned index, sharded indexes,
# neighbour graphs.
bench-more: deps-bench install
	$(call apt_install,time)
	Rscript bench/memory.R
	Rscript bench/graph.R
	Rscript bench/autotuned.R
	Rscript bench/sharded.R

# Exact search on one thread against every exact peer, d = 2 to 64 and the
# data sets R packages ship; the single k-d tree from n = 1e5 to 1e7 on all
# cores (SCALE_MAX=1e8 for the largest, some 6 GB of memory).
SCALE_MAX ?= 1e7
bench-peers: deps-bench install
	$(call apt_install,$(PEER_DEBS))
	Rscript bench/exact_peers.R

bench-scale: install
	Rscript bench/scale.R $(SCALE_MAX)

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

# The pkgdown site in site/ (README, reference, vignette, benchmarks article),
# built from kelvor installed in a library of its own; neither it nor its
# library goes into git or the package.
SITE_LIB = $(CURDIR)/.sitelib
site: deps-build
	$(call apt_install,$(SITE_DEBS))
	mkdir -p $(SITE_LIB)
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --preclean --no-multiarch --library=$(SITE_LIB) .
	@$(CLEAN_OBJECTS)
	R_LIBS=$(SITE_LIB) Rscript tools/site-build.R .

# Every page of the site in headless Chromium: fails on a page that does not
# render, a broken internal link, a missing image, a script error or a load
# from another host; writes screenshots of the home page and of
# ?NeighbourIndex to site-screenshots/. Then the same check on a copy with
# planted faults, which it must refuse by name. (Debian's python3, which
# python3-websocket serves, whatever python3 comes first on the PATH.)
site-check: site
	$(call apt_install,$(SITE_CHECK_DEBS))
	/usr/bin/python3 tools/site-check.py site site-screenshots
	tools/site-check-planted.sh site

clean:
	rm -rf kelvor.Rcheck kelvor_*.tar.gz $(TEST_LIB) $(SAN_LIB) .sanlog .sanlog.out
	rm -rf site site-screenshots $(SITE_LIB)
	$(CLEAN_OBJECTS)
