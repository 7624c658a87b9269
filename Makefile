BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps configure build test run bench clean

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300

# The desktop program when there is a display, else the headless one.
run: build
	if [ -n "$$DISPLAY" ]; then exec $(BUILD)/bin/nimbet; else exec $(BUILD)/bin/nimbet --headless; fi

bench: build
	cmake --build $(BUILD) --target nimbet_bench -j $(JOBS)
	$(BUILD)/bin/nimbet_bench

clean:
	rm -rf $(BUILD)
