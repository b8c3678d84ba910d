# zof: everyday commands (all but help run scripts/bootstrap first; plain `make` lists them).
#   make help    this list (plain `make` does the same)
#   make test    build with AddressSanitizer + UBSan and run every test (unit and end-to-end)
#   make run     build the release binary and run the service (needs ZOF_API_ID, ZOF_API_HASH)
#   make demo    run zof against the fake Telegram server: no account, no internet
#   make bench   micro-benchmarks, the whole-service load test and bench-arm (figures in bench/RESULTS.md)
#   make bench-arm  instructions per search of the ARM builds under qemu, against the crypto floor
#   make armhf   cross-build for 32-bit ARM, every test under qemu on ARMv8 (AES/SHA) and ARMv7 CPUs
#   make arm64   cross-build for 64-bit ARM and run every test (unit and end-to-end) under qemu
#   make deb     Debian packages for amd64, armhf and arm64 in build/packages/ (lintian-checked)
#   make fuzz    clang + libFuzzer build of tests/fuzz, every target FUZZ_SECONDS each (default 60)
#   make soak    zof against a faulty fake Telegram for SOAK_MINUTES (default 10); figures to stdout
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# make test runs each fuzz target briefly on top of the regression table.
CI_FUZZ_SECONDS ?= 20
SOAK_MINUTES ?= 10

# The first target: plain `make` prints the commands above and builds nothing.
help:
	@sed -n 's/^#   make /make /p' $(firstword $(MAKEFILE_LIST))

.PHONY: help test run release demo bench bench-arm armhf arm64 deb fuzz fuzz-build soak clean

test:
	@scripts/bootstrap
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DZOF_SANITIZE=ON -DZOF_WERROR=ON >/dev/null
	cmake --build build/test -j $(JOBS)
	scripts/build-deb build/test/pkg-release >/dev/null
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(CI_FUZZ_SECONDS)
	cd build/test && ctest --output-on-failure -j $(JOBS)

release:
	@scripts/bootstrap
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZOF_TESTS=OFF -DZOF_BENCH=ON >/dev/null
	cmake --build build/release -j $(JOBS) --target zof fake_telegram

run: release
	./build/release/src/zof

demo: release
	scripts/demo

bench: release
	@scripts/bootstrap --bench
	cmake --build build/release -j $(JOBS) --target zof_micro_bench
	bench/run
	$(MAKE) --no-print-directory bench-arm

# The ARM builds' zof (and the crypto tests, which name the engine chosen),
# counted under the dynamic qemu with bench/arm's plugin.
bench-arm: release
	@scripts/bootstrap --armhf --arm64 --arm-bench
	cmake -S . -B build/armhf -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake >/dev/null
	cmake --build build/armhf -j $(JOBS) --target zof crypto_test
	cmake -S . -B build/arm64 -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/arm64-toolchain.cmake >/dev/null
	cmake --build build/arm64 -j $(JOBS) --target zof crypto_test
	bench/arm-icount

# The whole suite on a processor with the ARMv8 AES/SHA instructions (their
# engine), then on an ARMv7 one without them (OpenSSL's).
armhf:
	@scripts/bootstrap --armhf
	cmake -S . -B build/armhf -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake >/dev/null
	cmake --build build/armhf -j $(JOBS)
	cd build/armhf && QEMU_CPU=max ctest --output-on-failure -j $(JOBS)
	cd build/armhf && QEMU_CPU=cortex-a15 ctest --output-on-failure -j $(JOBS)

arm64:
	@scripts/bootstrap --arm64
	cmake -S . -B build/arm64 -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/arm64-toolchain.cmake >/dev/null
	cmake --build build/arm64 -j $(JOBS)
	cd build/arm64 && QEMU_CPU=max ctest --output-on-failure -j $(JOBS)

deb:
	@scripts/bootstrap --armhf --arm64
	mkdir -p build/packages
	cp "$$(scripts/build-deb build/deb | tail -n 1)" build/packages/
	cp "$$(scripts/build-deb --armhf build/deb-armhf | tail -n 1)" build/packages/
	cp "$$(scripts/build-deb --arm64 build/deb-arm64 | tail -n 1)" build/packages/
	lintian --fail-on error build/packages/zof_*.deb
	@# What each package holds, the cross-built ones too (installing them needs their processor).
	for arch in armhf arm64; do \
	  ZOF_DEB_DIR=build/deb-$$arch/packages ZOF_DEB_ARCH=$$arch ZOF_VERSION=$$(sed -n 's/^project(zof VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt) \
	    python3 tests/pkg/test_deb_contents.py || exit 1; \
	done
	@ls -l build/packages/

fuzz-build:
	@scripts/bootstrap
	CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOF_FUZZ=ON -DZOF_TESTS=OFF >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target fuzz_all

fuzz: fuzz-build
	tests/fuzz/run_fuzz build/fuzz $(FUZZ_SECONDS)

soak: release
	bench/soak --minutes $(SOAK_MINUTES)

clean:
	rm -rf build
