# Everything runs in a project virtual environment; `make test` and `make demo` install what is
# missing first, so a fresh clone needs only Python 3.11+ (with venv) and g++. What is installed
# is declared once, in pyproject.toml (and host/pyproject.toml); constraints.txt pins the versions
# (constraints-current.txt for STACK=current).
# STACK picks the tested stack: `pinned` (constraints.txt, .venv, the default) or `current`
# (today's releases, constraints-current.txt, Python 3.13 in .venv-current).
STACK  ?= pinned
ifeq ($(STACK),current)
# A Python 3.13 on PATH or among pyenv's versions (whose shims answer only for selected versions).
ifeq ($(origin PYTHON),undefined)
PYTHON := $(or $(shell .ci/find-python 3.13 2>/dev/null),python3.13)
endif
VENV   ?= .venv-current
CONSTRAINTS ?= constraints-current.txt
else ifeq ($(STACK),pinned)
PYTHON ?= python3
VENV   ?= .venv
CONSTRAINTS ?= constraints.txt
else
$(error STACK is pinned or current, not $(STACK))
endif
PY     := $(VENV)/bin/python
PIP    := $(PY) -m pip --disable-pip-version-check
EXTRAS := spark,test,dev
STAMP  := $(VENV)/.deps-installed
# The CMake build folders, one set per environment (a cache is bound to one Python): build/dev
# for .venv, build/dev312 for .venv312, build/dev-current for .venv-current.
DEV    := build/dev$(patsubst .venv%,%,$(notdir $(VENV)))
KERNELS := build/kernels$(patsubst .venv%,%,$(notdir $(VENV)))
ASAN   := build/asan$(patsubst .venv%,%,$(notdir $(VENV)))
# JOBS sets how many compile jobs a build runs at once: the CMake builds of the targets below and
# those that pip runs (install, wheel), through CMake's CMAKE_BUILD_PARALLEL_LEVEL. Unset, a
# CMAKE_BUILD_PARALLEL_LEVEL of the environment holds, else Ninja's default (the cores and two more).
JOBS ?=
ifneq ($(JOBS),)
ifneq ($(shell echo '$(JOBS)' | grep -Ex '[1-9][0-9]*'),$(JOBS))
$(error JOBS is a number of parallel jobs, not $(JOBS))
endif
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
endif
PYTEST_ARGS ?=
# The Makefile's own -q, unless PYTEST_ARGS asks for its own verbosity (a second -q would hide
# the count of passed tests).
QUIET  := $(if $(filter -q -qq --quiet -v -vv --verbose,$(PYTEST_ARGS)),,-q)
comma  := ,
# The wheels of `make wheel`: the library repaired to its manylinux tag, and the host layer.
DIST   ?= dist

.PHONY: deps java install build kernels test devtest differential sanitize demo bench wheel clean FORCE

# Which interpreter a Python runs on: the real path of its base (a virtual environment's own
# interpreter is a link to it), and its version.
PY_ID := import os, sys; print(os.path.realpath(getattr(sys, "_base_executable", sys.executable)), "%d.%d" % sys.version_info[:2])

# The environment, made by PYTHON. One made by another interpreter (an earlier PYTHON, or one
# that no longer runs) is made again, and the build folders whose CMake caches are bound to it
# are removed; a folder that is no virtual environment is left alone. The file changes only when
# the environment is made, so that the install below follows it.
$(VENV)/pyvenv.cfg: FORCE
	@want="$$($(PYTHON) -c '$(PY_ID)')" || { echo "PYTHON=$(PYTHON) does not run" >&2; exit 1; }; \
	have="$$($(PY) -c '$(PY_ID)' 2>/dev/null)"; \
	if [ "$$have" != "$$want" ]; then \
	  if [ -e $(VENV) ] && [ ! -e $@ ]; then echo "$(VENV) exists and is no virtual environment: remove it or name another VENV" >&2; exit 1; fi; \
	  if [ -e $(VENV) ]; then echo "$(VENV) was made by $${have:-a Python that no longer runs}; PYTHON is $$want: making it again"; fi; \
	  rm -rf $(VENV) $(DEV) $(KERNELS) $(ASAN); \
	  echo "$(PYTHON) -m venv $(VENV)"; $(PYTHON) -m venv $(VENV); \
	fi

# The extras installed, rewritten only when EXTRAS names others, so that the install follows.
$(VENV)/.extras: $(VENV)/pyvenv.cfg FORCE
	@[ "$$(cat $@ 2>/dev/null)" = "$(EXTRAS)" ] || echo "$(EXTRAS)" > $@

# Build tools, the declared dependencies and the extras, but not the packages themselves: the
# builds run without isolation, in this environment. The stamp records the interpreter and the
# extras it was made with; nothing is installed again while they and the declarations stay.
$(STAMP): $(VENV)/pyvenv.cfg $(VENV)/.extras pyproject.toml host/pyproject.toml $(CONSTRAINTS) .ci/requirements.py
	$(PY) .ci/requirements.py $(subst $(comma), ,$(EXTRAS)) > $(VENV)/requirements.txt
	$(PIP) install -c $(CONSTRAINTS) -r $(VENV)/requirements.txt
	echo "$$($(PY) -c '$(PY_ID)') extras $(EXTRAS)" > $@

deps: $(STAMP)

java:
	@.ci/ensure-java

# Builds the extension modules and installs them with the host layer into the environment. The
# host layer's build folder goes first, so that a module removed from host/ is not installed again.
# The build folder is make's own (build/make/<wheel tag>): pip's isolated builds (build/pip/...)
# see another pybind11 and CMake, and a shared CMake cache would rebuild everything each time.
# One configuration for `install`, `test` and `wheel` (the standard library's assertions on, as in
# every build: CMake's ZK_ASSERTIONS), so `test` runs against what `install` gives and `wheel`
# packs the same objects without compiling them again.
SKBUILD_MAKE = SKBUILD_BUILD_DIR='build/make/{wheel_tag}' ZK_ASSERTIONS=ON

install: deps
	rm -rf host/build
	$(SKBUILD_MAKE) $(PIP) install --no-build-isolation -c $(CONSTRAINTS) ./host '.[$(EXTRAS)]'

test: install java kernels
	ZK_KERNELS_PATH=$(abspath $(KERNELS)) $(PY) -m pytest $(QUIET) $(PYTEST_ARGS)

# The wheels a user installs, into $(DIST): the library for every supported Python the machine
# has (WHEEL_PYTHONS; .ci/build-wheels), each repaired by auditwheel to the manylinux tag its symbol
# versions (glibc, libstdc++) allow, and the host layer (pure Python). pip picks the library wheel
# of its own Python from the folder (`pip install --find-links dist zarn-drift`).
WHEEL_PYTHONS ?= 3.11 3.12 3.13

wheel: deps
	rm -rf $(DIST) host/build
	$(PIP) wheel --no-deps --no-build-isolation -c $(CONSTRAINTS) -w $(DIST)/raw ./host
	.ci/build-wheels $(DIST) $(WHEEL_PYTHONS)
	PATH="$(abspath $(VENV))/bin:$$PATH" $(PY) -m auditwheel repair --only-plat --wheel-dir $(DIST) $(DIST)/raw/zarn_drift-*.whl
	mv $(DIST)/raw/zarn_host-*.whl $(DIST)/
	rm -rf $(DIST)/raw
	@ls -1 $(DIST)

# Developer loop: an incremental CMake build into build/dev, tests run against it directly.
CMAKE_CONFIGURE = $(PY) -m cmake -S . -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
	-Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

build: deps
	$(CMAKE_CONFIGURE) -B $(DEV) -DCMAKE_BUILD_TYPE=Release \
	    -DZK_PY_OUT=$(abspath $(DEV))/python -DZK_WERROR=$${ZK_WERROR:-OFF} -DZK_ASSERTIONS=ON > /dev/null
	$(PY) -m cmake --build $(DEV)

# The test-only bindings of src/native (tests/native) and of pyhelp's binder (tests/pyhelp).
kernels: deps
	$(PY) -m cmake -S . -B $(KERNELS) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) \
	    -DZK_KERNEL_TESTS=ON -DZK_WERROR=$${ZK_WERROR:-OFF} -DZK_ASSERTIONS=ON > /dev/null
	$(PY) -m cmake --build $(KERNELS) --target _zk_kernels _zk_binding

devtest: build java kernels
	PYTHONPATH=$(abspath $(DEV))/python:$(abspath host) ZK_KERNELS_PATH=$(abspath $(KERNELS)) \
	    $(PY) -m pytest $(QUIET) $(PYTEST_ARGS)

# The differential test run long: CASES generated cases over all native paths (the suite runs a
# few hundred), each against its plain road; the differing seeds are listed per operation.
CASES ?= 100000

differential: build
	PYTHONPATH=$(abspath $(DEV))/python:$(abspath host) ZK_DIFFERENTIAL_CASES=$(CASES) \
	    $(PY) -m pytest -q -m "not spark" tests/differential $(PYTEST_ARGS)

# The modules built with AddressSanitizer and UndefinedBehaviorSanitizer into build/asan, and the
# tests that need no Spark run against them (Spark's Python workers would not load the runtime).
# The modules are built with default symbol visibility here, to show they stay apart without it.
# CPython is not instrumented: the ASan runtime must be loaded before it, its leak check is off
# (the interpreter keeps objects alive to its end), and Python objects come from plain malloc so
# ASan sees their bounds. Frames that returned stay poisoned (detect_stack_use_after_return), so
# a pointer kept past its call is caught at its first use. Any undefined behaviour aborts the
# run; pytest leaves file descriptor 2 alone (--capture=sys) so that a sanitizer report reaches
# the log. .ci/asan.supp lets pass only a known fault inside pandas itself.
SAN_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined

sanitize: deps
	$(CMAKE_CONFIGURE) -B $(ASAN) -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Debug \
	    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" \
	    -DZK_PY_OUT=$(abspath $(ASAN))/python -DZK_WERROR=OFF -DZK_DEFAULT_VISIBILITY=ON \
	    -DZK_KERNEL_TESTS=ON -DZK_ASSERTIONS=ON > /dev/null
	$(PY) -m cmake --build $(ASAN)
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=1:suppressions=$(abspath .ci/asan.supp) \
	    UBSAN_OPTIONS=print_stacktrace=1 PYTHONMALLOC=malloc \
	    PYTHONPATH=$(abspath $(ASAN))/python:$(abspath host) ZK_KERNELS_PATH=$(abspath $(ASAN)) $(PY) -m pytest $(QUIET) -m "not spark" --capture=sys $(PYTEST_ARGS)

demo: install java
	$(PY) examples/inmemory_drift.py
	$(PY) examples/batch_drift.py
	$(PY) examples/quarnet_drift.py
	$(PY) examples/security_demo.py
	$(PY) examples/indirect_bias_batch.py
	$(PY) examples/indirect_bias_runtime.py
	$(PY) examples/notebook_drift.py

# The native-vs-plain table, then the per-call cost of pyhelp's binder, whose test-only module
# `kernels` builds.
bench: install kernels
	ZK_KERNELS_PATH=$(abspath $(KERNELS)) $(PY) bench/run.py $(BENCH)

# Build folders of the library and of the host layer; the environment stays.
clean:
	rm -rf build host/build $(DIST)
	find host -maxdepth 1 -name '*.egg-info' -exec rm -rf {} +
