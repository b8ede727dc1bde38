# Set-up, build, run and test in one place. Every target installs what is missing first.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVL_WERROR=ON
# Added to the configure step of both the plain and the sanitizer build.
EXTRA_CMAKE_FLAGS ?=

.PHONY: deps build run test test-asan bench clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) $(EXTRA_CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	mkdir -p log/adcache log/proxycache
	$(BUILD_DIR)/src/tavlocast -c conf/tavlocast.xml

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVL_WERROR=ON -DTAVL_SANITIZE=ON $(EXTRA_CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS) --target tavl_unit_tests
	ctest --test-dir $(ASAN_DIR) -L unit --output-on-failure -j $(JOBS)

# Benchmark programs (Google Benchmark) in build-bench/bench/.
bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVL_BUILD_TESTS=OFF -DTAVL_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
