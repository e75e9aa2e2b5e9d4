# Thin door over CMake presets. `make test` works on a fresh Debian machine.
PRESET ?= dev
JOBS ?= $(shell nproc)

.PHONY: all bootstrap configure build test asan demo bench clean format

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

demo: bootstrap
	scripts/demo

bench: bootstrap
	scripts/bench

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
