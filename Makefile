# Set-up, build, run and test in one place. Every target installs what is missing first.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
JOBS ?= $(shell nproc)
# The plain build compiles the library and the test executables in batches (TAVL_UNITY), which takes about
# half the CPU time of a build from scratch; the sanitizer build compiles each unit on its own.
# The batches are cut for the jobs: two per job, where that makes them larger than TAVL_UNITY_BATCH (on few
# cores, where larger batches save the most).
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVL_WERROR=ON -DTAVL_UNITY=ON -DTAVL_UNITY_JOBS=$(JOBS)
# Debug information of the plain build: line tables by default (gdb shows backtraces with functions, files
# and lines, and breaks and steps by line; the build takes about a quarter less compile time), or
# DEBUG_INFO=full for variables and types as well.
DEBUG_INFO ?= lines
DEBUG_FLAGS = -DTAVL_LINE_TABLES=$(if $(filter full,$(DEBUG_INFO)),OFF,ON)
# Added to the configure step of both the plain and the sanitizer build.
EXTRA_CMAKE_FLAGS ?=
# ccache as the compiler launcher when it is installed (scripts/install-deps.sh installs it); CCACHE= turns
# it off.
CCACHE ?= $(shell command -v ccache 2>/dev/null)
LAUNCHER_FLAGS = $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE),-UCMAKE_CXX_COMPILER_LAUNCHER)

.PHONY: deps configure server build run test test-quick build-asan test-asan bench clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) $(DEBUG_FLAGS) $(LAUNCHER_FLAGS) $(EXTRA_CMAKE_FLAGS)

# What `make run` needs: the server and the example tone, not the tests.
server: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tavlocast example_tone

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: server
	mkdir -p log/adcache log/proxycache
	$(BUILD_DIR)/src/tavlocast -c conf/tavlocast.xml

# Most integration cases wait on real time, so more cases run at once than there are CPUs: the parallel level is
# five slots a CPU (at most 32, or one a CPU: beyond that the suite's length is its longest cases'), and each
# case takes the slots of its share of a CPU (tests/CMakeLists.txt, "CPU shares").
TEST_JOBS ?= $(shell j=$$(( $(JOBS) * 5 )); cap=$$(( $(JOBS) > 32 ? $(JOBS) : 32 )); echo $$(( j < cap ? j : cap )))

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(TEST_JOBS)

# The quick loop: the unit tests (the routes' among them), without the server binary and its peers.
test-quick: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tavl_unit_tests
	ctest --test-dir $(BUILD_DIR) -L unit --output-on-failure -j $(TEST_JOBS)

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer; build-asan builds them only.
build-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVL_WERROR=ON -DTAVL_SANITIZE=ON $(LAUNCHER_FLAGS) \
		$(EXTRA_CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS) --target tavl_unit_tests

test-asan: build-asan
	ctest --test-dir $(ASAN_DIR) -L unit --output-on-failure -j $(TEST_JOBS)

# Benchmark programs (Google Benchmark) in build-bench/bench/.
bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVL_BUILD_TESTS=OFF -DTAVL_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
