BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps configure build test test-real run install bench fuzz clean

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

# NIMBET_SITE_ROOT (environment or command line) names the maker's web site for this build.
build: deps configure
	$(if $(NIMBET_SITE_ROOT),cmake -S . -B $(BUILD) -DNIMBET_SITE_URL="$(NIMBET_SITE_ROOT)")
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300

# The real Claude Code, Codex, Gemini CLI, OpenCode, Kilo Code, Copilot CLI, Pi and Cline (from npm,
# cached in $(BUILD)/real-tools) run offline against a fake model API with hooks, plugins or the
# extension installed by nimbet. Not part of `test`. One tool: make test-real TOOLS=pi
TOOLS ?= claude,codex,gemini,opencode,kilo,copilot,pi,cline
test-real: build
	python3 tests/real/real_tools.py --build $(BUILD) --tools $(TOOLS)

# The desktop program when there is a display, else the headless one.
run: build
	if [ -n "$$DISPLAY" ]; then exec $(BUILD)/bin/nimbet; else exec $(BUILD)/bin/nimbet --headless; fi

# What `make build` built: the programs into $(PREFIX)/bin, the built-in pets into
# $(PREFIX)/share/nimbet, the desktop entry and icon into $(PREFIX)/share/applications and
# share/icons. It builds nothing and installs no dependency (as root, the user's Node.js is
# often not on PATH). No root needed for PREFIX=$$HOME/.local.
# The only file it writes in the build folder is cmake's install_manifest.txt: run as root
# (`sudo make install`) it is handed to the build folder's owner, whose own install and tests
# rewrite it later; one an older install left behind as root is removed first.
PREFIX ?= /usr/local
MANIFEST = $(BUILD)/install_manifest.txt
install:
	@for f in nimbet nimbet-hook nimbet-run; do \
	  if [ ! -x "$(BUILD)/bin/$$f" ] || [ ! -f "$(BUILD)/cmake_install.cmake" ]; then \
	    echo "make install: $(BUILD)/bin/$$f is not built: run make build first" >&2; exit 1; \
	  fi; \
	done
	@if [ -e "$(MANIFEST)" ] && [ ! -w "$(MANIFEST)" ]; then rm -f "$(MANIFEST)"; fi
	cmake --install $(BUILD) --prefix "$(PREFIX)"
	@if [ "$$(id -u)" = 0 ] && [ -e "$(MANIFEST)" ]; then chown -h --reference="$(BUILD)" "$(MANIFEST)"; fi

bench: build
	cmake --build $(BUILD) --target nimbet_bench -j $(JOBS)
	$(BUILD)/bin/nimbet_bench

# The libFuzzer targets of fuzz/ built with clang (ASan, UBSan) in their own build folder, each
# run for FUZZ_SECONDS. A finding keeps its input under build-fuzz/findings/ and fails.
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/install-deps fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_TARGETS="$(FUZZ_TARGETS)" JOBS=$(JOBS) bash scripts/fuzz

clean:
	rm -rf $(BUILD)
