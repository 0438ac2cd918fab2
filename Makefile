# Two entry points for a fresh machine: `make run` and `make test`.
BUILD_RUN   ?= build/release
BUILD_TEST  ?= build/asan
BUILD_BENCH ?= build/bench
BUILD_FUZZ  ?= build/fuzz
BUILD_TSAN  ?= build/tsan
FUZZ_CXX    ?= clang++-19
FUZZ_CC     ?= clang-19
# Seconds each fuzz entry runs in `make fuzz`; CI's smoke run uses a few.
FUZZ_TIME   ?= 60
# A fixed libFuzzer seed makes a short run repeat the same inputs; empty: random.
FUZZ_SEED   ?=
JOBS        ?= $(shell nproc)
DATA_DIR    ?= $(CURDIR)/.run-data
CMAKE_FLAGS ?=

.PHONY: all bootstrap build run test format tsan bench fuzz fuzz-build clean

all: build

bootstrap:
	./scripts/bootstrap

build: bootstrap
	cmake -S . -B $(BUILD_RUN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORMEL_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_RUN) -j $(JOBS)

# The daemon serving this account in one process on $(DATA_DIR)/local.sock
# (mode 0600), with an instance id of its own kept beside it.
run: build
	mkdir -p -m 0700 $(DATA_DIR)
	test -s $(DATA_DIR)/instance-id || od -An -tx1 -N16 /dev/urandom | tr -d ' \n' > $(DATA_DIR)/instance-id
	$(BUILD_RUN)/bin/vormeld serve --data-dir $(DATA_DIR) --socket $(DATA_DIR)/local.sock \
		--instance-id "$$(cat $(DATA_DIR)/instance-id)"

test: bootstrap
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORMEL_SANITIZE=ON -DVORMEL_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_TEST) -j $(JOBS)
	cd $(BUILD_TEST) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

# The house style: exits non-zero on a file that differs from it.
format: bootstrap
	./scripts/format

# The threaded packages' tests under ThreadSanitizer.
tsan: bootstrap
	./scripts/tsan $(BUILD_TSAN) $(JOBS)

bench: bootstrap
	cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORMEL_BENCH=ON -DVORMEL_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	for b in $$(find $(BUILD_BENCH) -name '*_bench' -type f -perm -u+x | sort); do echo "== $$b"; $$b; done

fuzz-build: bootstrap
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORMEL_FUZZ=ON -DVORMEL_TESTS=OFF \
		-DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_C_COMPILER=$(FUZZ_CC) $(CMAKE_FLAGS)
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz

# Every *_fuzz.cc entry for FUZZ_TIME seconds from its seed corpus.
fuzz: fuzz-build
	FUZZ_SEED=$(FUZZ_SEED) ./scripts/fuzz $(BUILD_FUZZ) $(FUZZ_TIME)

clean:
	rm -rf build
