# chainflow: `make run` starts the main job, `make test` runs every test.
.PHONY: all setup build build-sanitize build-release test test-plain test-sanitize run bench fuzz clean

JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-sanitize
REL_BUILD ?= build-release
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

all: build

setup:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(SAN_BUILD)/build.ninja:
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCHAINFLOW_SANITIZE=ON

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-sanitize: setup $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD) -j $(JOBS)

# The optimised build (-O3) warns where the others do not; its programs are
# compiled with the tests, not run (the tests' own code is compiled by the
# other two builds).
REL_PROGRAMS = chainflow chainflow-labels chainflow-entities docstore chainnode
$(REL_BUILD)/build.ninja:
	cmake -S . -B $(REL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build-release: setup $(REL_BUILD)/build.ninja
	cmake --build $(REL_BUILD) -j $(JOBS) --target $(REL_PROGRAMS)

test-plain: build build-release
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: build-sanitize
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# Every test, first on the plain build (with the Release build compiled
# beside it), then under ASan and UBSan.
test: test-plain test-sanitize

# Only the three programs it starts, so a first start is quick.
run: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target chainflow docstore chainnode
	scripts/run

bench: build
	bench/run

# Every fuzz target for FUZZ_SECONDS on its corpus (clang and libFuzzer are
# installed for this only); inputs that crash fail it (see fuzz/run).
$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 -DCHAINFLOW_FUZZ=ON

fuzz:
	@scripts/setup --fuzz
	@$(MAKE) --no-print-directory $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run $(FUZZ_BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(REL_BUILD) $(FUZZ_BUILD)
