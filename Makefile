# Thin front of the CMake build. `make run` and `make test` are all a fresh machine needs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all deps configure build run test bench install package clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run $(BUILD)

test: build
	@cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

bench: build
	@scripts/bench $(BUILD)

# A relocatable tree under $(PREFIX): `make install PREFIX=/opt/zorix`.
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, written into $(BUILD)/.
package: build
	@cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)

# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer in $(SANITIZE_BUILD),
# then each fuzz target for a few seconds in the clang tree $(FUZZ_BUILD).
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
.PHONY: test-sanitize fuzz
test-sanitize: deps
	@scripts/test-sanitize $(SANITIZE_BUILD) $(FUZZ_BUILD) $(JOBS)

# Each fuzz target for $(FUZZ_SECONDS) seconds.
fuzz: deps
	@scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)
