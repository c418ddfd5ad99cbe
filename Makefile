# Thin front of the CMake build. `make run` and `make test` are all a fresh machine needs.
# Each target first installs the Debian packages it needs and are missing, and only those:
# the groups of scripts/install-deps it names below.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
# The simulator's port for `make run`; the window's route follows it.
PORT ?= 5020

# The build's own sub-makes would announce every directory they enter.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build run test bench install package clean

all: build

# Installs, configures and builds $(BUILD): $(1) the install-deps groups, $(2) CMake options.
define build_with
	@scripts/install-deps $(1)
	@scripts/configure $(BUILD) $(2) $(CMAKE_FLAGS)
	@cmake --build $(BUILD) -j $(JOBS)
endef

# Every group at once, for a machine that is to do everything.
deps:
	@scripts/install-deps build run test bench sanitize package

configure:
	@scripts/install-deps build
	@scripts/configure $(BUILD) $(CMAKE_FLAGS)

build:
	$(call build_with,build)

run:
	$(call build_with,build run)
	@scripts/run $(BUILD) $(PORT)

test:
	$(call build_with,build test,-DBUILD_TESTING=ON)
	@cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

# The benchmarks drive the simulator through the tests' support library.
bench:
	$(call build_with,build bench,-DBUILD_TESTING=ON)
	@scripts/bench $(BUILD)

# A relocatable tree under $(PREFIX): `make install PREFIX=/opt/zorix`.
install:
	$(call build_with,build)
	@cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, written into $(BUILD)/.
package:
	$(call build_with,build package)
	@cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)

# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer in $(SANITIZE_BUILD),
# then each fuzz target for a few seconds in the clang tree $(FUZZ_BUILD).
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
.PHONY: test-sanitize fuzz
test-sanitize:
	@scripts/install-deps build test sanitize
	@scripts/test-sanitize $(SANITIZE_BUILD) $(FUZZ_BUILD) $(JOBS)

# The simulator and the link with their tests under ThreadSanitizer, in $(TSAN_BUILD).
TSAN_BUILD ?= build-tsan
.PHONY: test-tsan
test-tsan:
	@scripts/install-deps build test
	@scripts/test-tsan $(TSAN_BUILD) $(JOBS)

# Each fuzz target for $(FUZZ_SECONDS) seconds.
fuzz:
	@scripts/install-deps build sanitize
	@scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)
