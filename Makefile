# Thin front of the CMake build. `make run` and `make test` are all a fresh machine needs.
# Each target first installs the Debian packages it needs and are missing, and only those:
# the groups of scripts/install-deps it names below.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
# The simulator's port for `make run` (0: a free one); the window's route follows it.
PORT ?= 0

# The build's own sub-makes would announce every directory they enter.
MAKEFLAGS += --no-print-directory

.PHONY: help all deps configure build run test bench install package clean format lint

all: build

help:
	@echo "make run         build, open the window against its own simulator on PORT"
	@echo "make test        build with the tests and run them (ctest)"
	@echo "make build       build the program, the link component and the simulator"
	@echo "make bench       build and run the benchmarks"
	@echo "make install     install under PREFIX (default /usr/local)"
	@echo "make package     build the Debian package into $(BUILD)/"
	@echo "make format      format the C++ sources in place"
	@echo "make lint        check formatting, clang-tidy and the allowed includes"
	@echo "make test-sanitize, make test-tsan, make fuzz   the suite under sanitizers, fuzzing"
	@echo "make clean       remove $(BUILD)/"
	@echo "Variables: BUILD=$(BUILD) JOBS=$(JOBS) PORT=$(PORT) PREFIX=$(PREFIX) CMAKE_FLAGS=..."

# Installs, configures and builds $(BUILD): $(1) the install-deps groups, $(2) the preset. Each
# step's output goes to $(LOGS)/STEP.log and is shown whole only when the step fails.
LOGS = $(BUILD)/logs
define build_with
	@scripts/step $(LOGS)/packages.log packages scripts/install-deps $(1)
	@scripts/step $(LOGS)/configure.log configure scripts/configure $(2) $(BUILD) $(CMAKE_FLAGS)
	@scripts/step $(LOGS)/build.log build cmake --build $(BUILD) -j $(JOBS)
endef

# Every group at once, for a machine that is to do everything.
deps:
	@scripts/install-deps build run test bench sanitize package lint

configure:
	@scripts/install-deps build
	@scripts/configure default $(BUILD) $(CMAKE_FLAGS)

build:
	$(call build_with,build,default)

run:
	$(call build_with,build run,default)
	@scripts/run $(BUILD) $(PORT)

test:
	$(call build_with,build test,test)
	@cd $(BUILD) && QT_QPA_PLATFORM=offscreen $(CURDIR)/scripts/step logs/test.log test \
	  ctest --output-on-failure -j $(JOBS)
	@grep -E 'tests passed|Total Test time' $(LOGS)/test.log

# The benchmarks drive the simulator through the tests' support library.
bench:
	$(call build_with,build bench,test)
	@scripts/bench $(BUILD)

# A relocatable tree under $(PREFIX): `make install PREFIX=/opt/zorix`.
install:
	@p='$(PREFIX)'; while [ ! -e "$$p" ]; do p=$$(dirname "$$p"); done; [ -w "$$p" ] || \
	  { echo "make install: no right to write $(PREFIX): use sudo make install, or" \
	    "make install PREFIX=$$HOME/.local" >&2; exit 1; }
	$(call build_with,build,default)
	@cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, written into $(BUILD)/.
package:
	$(call build_with,build package,default)
	@cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)

# The C++ sources, new ones included (not those git ignores), formatted with .clang-format.
format:
	@scripts/install-deps lint
	@git ls-files --cached --others --exclude-standard '*.cpp' '*.h' | xargs clang-format -i

# Formatting, clang-tidy (.clang-tidy) over the production code in $(LINT_BUILD), and the
# includes each folder may use (scripts/check-includes).
LINT_BUILD ?= build-lint
lint:
	@scripts/install-deps build lint
	@scripts/lint $(LINT_BUILD) $(JOBS)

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
