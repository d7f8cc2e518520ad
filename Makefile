# Entry points of the project.  Every target sets up ROOT first (see
# tools/setup-root.sh), so they work on a fresh machine.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

SANITIZE_BUILD ?= build-sanitize

.PHONY: all build test test-sanitize check demo bench install python clean

all: build

build:
	@tools/setup-system.sh
	@root_dir=$$(tools/setup-root.sh) && \
	cmake -S . -B $(BUILD) -DROOT_DIR="$$root_dir" $(CMAKE_ARGS) >/dev/null && \
	cmake --build $(BUILD) -j $(JOBS)

CTEST_ARGS ?=

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)
	@grep -h "corrupted-input sweep:" $(BUILD)/Testing/Temporary/LastTest.log || true

# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer;
# tests labelled "heavy" (toy studies, batch clusters) run in the plain build only.
test-sanitize:
	$(MAKE) test BUILD=$(SANITIZE_BUILD) CMAKE_ARGS="-DSTERFIT_SANITIZE=ON -DSTERFIT_BENCHMARKS=OFF" CTEST_ARGS="-LE heavy"

# The README's first command: sets up ROOT, builds the programs, writes the
# default generated inputs (kept when the set there is of this generator
# version and these options), runs the example fit on them (the guided tour)
# and then the quick scan of the oscillation plane.  It prints the results:
# the build's output only when the build fails, no loading lines.
DEMO_INPUTS ?= $(BUILD)/demo-inputs
DEMO_PLOTS ?= $(BUILD)/demo-plots
DEMO_SCAN ?= $(BUILD)/scan-quick

demo:
	@tools/setup-system.sh
	@echo "building the programs in $(BUILD) (a few minutes the first time)"
	@root_dir=$$(tools/setup-root.sh) && \
	cmake -S . -B $(BUILD) -DROOT_DIR="$$root_dir" $(CMAKE_ARGS) >/dev/null && \
	log=$$(cmake --build $(BUILD) -j $(JOBS) --target sterfit_make_inputs sterfit_example_fit sterfit_scan 2>&1) || \
	  { printf '%s\n' "$$log"; exit 1; }
	$(BUILD)/apps/sterfit_make_inputs --out $(DEMO_INPUTS) --seed 1 --scale default --reuse
	$(BUILD)/apps/sterfit_example_fit --inputs $(DEMO_INPUTS) --plots $(DEMO_PLOTS) --quiet
	@rm -rf $(DEMO_SCAN)
	$(BUILD)/scan/sterfit_scan configs/quick.toml --set 'inputs.folder="$(abspath $(DEMO_INPUTS))"' \
	    --set 'output="$(abspath $(DEMO_SCAN))"' --quiet

# Speed and memory of the evaluation path against its literal reference, on
# the large generated input set, written into $(BENCH_INPUTS) by the first run.
BENCH_INPUTS ?= $(BUILD)/bench-inputs

bench:
	@tools/setup-system.sh
	@root_dir=$$(tools/setup-root.sh) && \
	cmake -S . -B $(BUILD) -DROOT_DIR="$$root_dir" $(CMAKE_ARGS) >/dev/null && \
	cmake --build $(BUILD) -j $(JOBS) --target sterfit_bench
	STERFIT_BENCH_INPUTS="$(abspath $(BENCH_INPUTS))" $(BUILD)/bench/sterfit_bench

# What CI runs: the plain suite, then the sanitized one.
check: test test-sanitize

# Installs the library, its headers, the programs, the CMake package,
# sterfit.pc, sterfit-scan.pc, sterfit-config, sterfit-env and, under
# share/sterfit, the example configs and the batch scripts under $(PREFIX).
# It builds the installed targets only, no tests.
PREFIX ?= /usr/local

install:
	@tools/setup-system.sh
	@root_dir=$$(tools/setup-root.sh) && \
	cmake -S . -B $(BUILD) -DROOT_DIR="$$root_dir" $(CMAKE_ARGS) >/dev/null && \
	cmake --build $(BUILD) -j $(JOBS) --target sterfit_installed
	cmake --install $(BUILD) --prefix "$(PREFIX)"

# The ROOT wheel's python with the built library loaded (see tools/python).
python: build
	@STERFIT_LIBRARY="$(abspath $(BUILD))/libSterfit.so" tools/python

clean:
	rm -rf $(BUILD)
