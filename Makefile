# Two entry points; everything else is CMake presets (see CMakePresets.json).
#   make test   set up the machine if needed, build, and run every test
#   make run    set up the machine if needed, build, and start the terminal

SHELL := /bin/bash
PRESET ?= dev
BUILD := build/$(PRESET)
APP := $(BUILD)/app/korvan

.PHONY: test run setup build

setup:
	@tools/setup

build: setup
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET)

test: build
	@ctest --preset $(PRESET)

run: build
	@if [[ -x $(APP) ]]; then exec $(APP); \
	else echo "korvan: the application is not built yet (no $(APP))" >&2; exit 1; fi
