# zof: the two everyday commands.
#   make test   builds everything with the sanitizers and runs every test
#   make run    builds the release binary and runs the service
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: test run build release demo bench armhf clean

test:
	@scripts/bootstrap
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DZOF_SANITIZE=ON >/dev/null
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)

release:
	@scripts/bootstrap
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZOF_TESTS=OFF >/dev/null
	cmake --build build/release -j $(JOBS)

run: release
	./build/release/zof

clean:
	rm -rf build
