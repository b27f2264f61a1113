# The two entry points for a fresh machine:
#   make demo   build, then serve http://127.0.0.1:8080/ with the sample configuration
#               (make demo PORT=9000 serves another port)
#   make test   build and run every test (Windows binaries under Wine, platform-free logic natively)
BUILD      ?= build
NATIVE     ?= build-native
JOBS       ?= $(shell nproc)
PORT       ?= 8080
# Absolute, for the scripts and the tests run inside it: the Wine prefix is $(BUILD)/wineprefix
# (scripts/wine-env.sh holds the Wine settings).
override BUILD := $(abspath $(BUILD))
export BUILD
WINE_ENV := $(CURDIR)/scripts/wine-env.sh

.PHONY: all bootstrap build native test test-win test-native demo fuzz bench clean prefix

all: build

bootstrap:
	@scripts/bootstrap.sh

$(BUILD)/CMakeCache.txt: | bootstrap
	cmake --preset win32 -B $(BUILD) >/dev/null

build: bootstrap $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

$(NATIVE)/CMakeCache.txt: | bootstrap
	cmake --preset native -B $(NATIVE) >/dev/null

native: bootstrap $(NATIVE)/CMakeCache.txt
	cmake --build $(NATIVE) -j $(JOBS)

prefix: bootstrap
	@scripts/wine-prefix.sh

test-native: native
	cd $(NATIVE) && ctest --output-on-failure -j $(JOBS)

# One persistent wineserver serves the whole run; it is stopped at the end whatever the outcome.
# Wine's own services start with the first program: start them here, detached from any pipe, so
# that no test's output stays open behind them.
test-win: build prefix
	@$(WINE_ENV) wineserver -p 60 >/dev/null 2>&1 || true
	@scripts/wine-run.sh cmd /c exit </dev/null >/dev/null 2>&1 || true
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600; rc=$$?; $(WINE_ENV) wineserver -k >/dev/null 2>&1; exit $$rc

test: test-native test-win

# The demo shows only its own lines: the build's output goes to a log, shown when the build fails.
DEMO_LOG = $(BUILD)/demo-build.log
demo: bootstrap
	@mkdir -p $(BUILD)
	@echo "demo: building into $(BUILD)/ (the first build takes a few minutes)"
	@$(MAKE) --no-print-directory build prefix >$(DEMO_LOG) 2>&1 \
	  || { cat $(DEMO_LOG); echo "demo: the build failed; its output is above (and in $(DEMO_LOG))"; exit 1; }
	@scripts/serve.sh --demo --port $(PORT)

fuzz:
	scripts/fuzz.sh

bench: build prefix
	bench/run.sh

clean:
	rm -rf $(BUILD) $(NATIVE)
