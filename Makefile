# Thin wrapper over CMake.
#   make        release tree (build/release)
#   make test   bootstrap, ASan+UBSan tree with the whole suite, TSan tree with the `threads` label,
#               then `make fuzz` when clang is installed
#   make demo   ferrowd between a local source and destination (scripts/demo.sh)
#   make fuzz   libFuzzer targets (clang, build/fuzz), each run for FUZZ_TIME seconds
JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure -j$(JOBS)

FUZZ_CC ?= clang-14
FUZZ_CXX ?= clang++-14
FUZZ_TIME ?= 20

.PHONY: all release bootstrap test asan tsan fuzz demo clean

all: release

release:
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DFERROWD_TESTS=OFF
	cmake --build build/release -j$(JOBS)

bootstrap:
	bash scripts/bootstrap.sh

asan: bootstrap
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DFERROWD_SANITIZE=address -DFERROWD_WERROR=ON -DFERROWD_BENCH=OFF
	cmake --build build/asan -j$(JOBS)

tsan: bootstrap
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DFERROWD_SANITIZE=thread -DFERROWD_WERROR=ON -DFERROWD_BENCH=OFF
	cmake --build build/tsan -j$(JOBS)

test: asan tsan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest $(CTEST_FLAGS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest $(CTEST_FLAGS) -L threads
	@if command -v $(FUZZ_CXX) >/dev/null 2>&1; then $(MAKE) fuzz; else echo "no $(FUZZ_CXX): fuzz targets skipped"; fi

# Each target keeps its growing corpus in build/fuzz/corpus/<name> and uses fuzz/<name>.dict if any.
fuzz:
	cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DFERROWD_SANITIZE=address -DFERROWD_FUZZ=ON -DFERROWD_TESTS=OFF -DFERROWD_BENCH=OFF
	cmake --build build/fuzz -j$(JOBS) --target fuzz_all
	@set -e; for bin in build/fuzz/fuzz/fuzz_*; do \
	  name=$${bin##*/fuzz_}; corpus=build/fuzz/corpus/$$name; mkdir -p $$corpus; \
	  dict=""; if [ -f fuzz/$$name.dict ]; then dict=-dict=fuzz/$$name.dict; fi; \
	  echo "fuzz_$$name: $(FUZZ_TIME) s"; \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    $$bin -max_total_time=$(FUZZ_TIME) -print_final_stats=0 $$dict $$corpus 2>build/fuzz/$$name.log || \
	    { tail -n 40 build/fuzz/$$name.log; exit 1; }; \
	  tail -n 1 build/fuzz/$$name.log; \
	done

# The main job between two local servers (see scripts/demo.sh); Ctrl-C stops it.
demo: release
	bash scripts/demo.sh

clean:
	rm -rf build
