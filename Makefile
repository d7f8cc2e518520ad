# Entry points of the project.  Every target sets up ROOT first (see
# tools/setup-root.sh), so they work on a fresh machine.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

ROOT_DIR_CMD = $(shell tools/setup-root.sh)

.PHONY: all build test demo bench clean

all: build

build:
	@root_dir=$$(tools/setup-root.sh) && \
	cmake -S . -B $(BUILD) -DROOT_DIR="$$root_dir" $(CMAKE_ARGS) >/dev/null && \
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
