# Thin door over CMake presets. `make test` works on a fresh Debian machine.
PRESET ?= dev
JOBS ?= $(shell nproc)

.PHONY: all bootstrap configure build test asan demo bench loadtest clean format
.PHONY: clang libcxx consumer docs
.PHONY: arm64

all: build

bootstrap:
	scripts/bootstrap

configure: bootstrap
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

asan:
	$(MAKE) test PRESET=asan

# The same tree built and tested with clang (the Android NDK's compiler), and
# with clang and its libc++.
clang:
	scripts/bootstrap clang
	$(MAKE) test PRESET=clang

libcxx:
	scripts/bootstrap clang
	$(MAKE) test PRESET=libcxx

# The API reference (Doxygen) of the public headers and the script service
# page: build/docs/html/index.html.
docs:
	scripts/bootstrap docs
	mkdir -p build/docs
	doxygen docs/Doxyfile
	@test -s build/docs/html/index.html
	@echo "docs: build/docs/html/index.html ($$(wc -l <build/docs/warnings.txt) Doxygen remarks in build/docs/warnings.txt)"

# Installs the build, builds examples/consumer on the installed package and as a
# subproject, and runs its launch against the reference server.
consumer: build
	JOBS=$(JOBS) scripts/consumer $(PRESET)

demo: bootstrap
	JOBS=$(JOBS) scripts/demo

bench:
	scripts/bootstrap bench
	scripts/bench

loadtest:
	scripts/loadtest

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build

# Cross build for arm64 Linux; every suite runs under qemu (scripts/bootstrap-arm64
# makes the sysroot and registers the emulator).
arm64: bootstrap
	scripts/bootstrap-arm64
	cmake --preset arm64
	cmake --build --preset arm64 -j $(JOBS)
	ctest --preset arm64 -j $(JOBS)
