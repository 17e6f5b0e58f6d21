# Everything runs in a project virtual environment; `make test` and `make demo` install what is
# missing first (pinned by constraints.txt), so a fresh clone needs only Python 3.11+ and g++.
PYTHON ?= python3
VENV   ?= .venv
PY     := $(VENV)/bin/python
PIP    := $(PY) -m pip --disable-pip-version-check
DEPS   := numpy pandas pyspark scikit-learn scipy jenkspy PyJWT cryptography cachetools \
	      more-itertools tqdm tabulate requests aiohttp pytest \
	      pybind11 scikit-build-core cmake ninja setuptools wheel
STAMP  := $(VENV)/.deps-installed
DEV    := build/dev
KERNELS := build/kernels
PYTEST_ARGS ?=

.PHONY: deps java install build kernels test devtest demo bench clean

$(STAMP): constraints.txt
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PIP) install -q -c constraints.txt $(DEPS)
	touch $@

deps: $(STAMP)

java:
	@.ci/ensure-java

# Builds the extension modules and installs them with the host layer into the environment.
install: deps
	$(PIP) install -q --no-build-isolation --no-deps ./host .

test: install java kernels
	ZK_KERNELS_PATH=$(abspath $(KERNELS)) $(PY) -m pytest -q $(PYTEST_ARGS)

# Developer loop: an incremental CMake build into build/dev, tests run against it directly.
build: deps
	$(PY) -m cmake -S . -B $(DEV) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) \
	    -DZK_PY_OUT=$(abspath $(DEV))/python -DZK_WERROR=$${ZK_WERROR:-OFF} > /dev/null
	$(PY) -m cmake --build $(DEV)

# The test-only bindings of src/native (tests/native): just the kernels and their module.
kernels: deps
	$(PY) -m cmake -S . -B $(KERNELS) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) \
	    -DZK_KERNEL_TESTS=ON -DZK_WERROR=$${ZK_WERROR:-OFF} > /dev/null
	$(PY) -m cmake --build $(KERNELS) --target _zk_kernels

devtest: build java kernels
	PYTHONPATH=$(abspath $(DEV))/python:$(abspath host) ZK_KERNELS_PATH=$(abspath $(KERNELS)) \
	    $(PY) -m pytest -q $(PYTEST_ARGS)

demo: install java
	$(PY) examples/inmemory_drift.py
	$(PY) examples/batch_drift.py

bench: install
	$(PY) bench/run.py $(BENCH)

clean:
	rm -rf build
