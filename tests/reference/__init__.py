"""Plain formulations of the operations that have a native path: what the equivalence and
differential tests judge the modules against, and what the benchmarks time them against.

Each is written from what the operation computes, apart from the module it judges: pandas masks,
groupbys and Python loops, with the host's helpers where the operation itself calls them; none
imports a module under test. `drivers` alone does, to run a part of a module in an oracle's form.
tests/conftest.py and bench/harness.py load this folder by its path as the package `reference`:
tests/ itself stays off the module path, since its folders would join the namespace packages
they test.
"""
