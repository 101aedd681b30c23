# Thin wrapper over CMake.
#   make        release tree (build/release)
#   make test   bootstrap, ASan+UBSan tree with the whole suite, TSan tree with the `threads` label
JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure -j$(JOBS)

.PHONY: all release bootstrap test asan tsan clean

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

clean:
	rm -rf build
