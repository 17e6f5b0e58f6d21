"""Per-call cost of an entry point: one small body (`value <= threshold`) bound by pyhelp's binder
(vectorcall), by pybind11's own dispatch, as a bare METH_FASTCALL method that binds nothing by
keyword, beside the same method as a plain Python `def`; and `Range.has` of the built library.

    make kernels build   # _zk_binding is built beside the kernel test module
    PYTHONPATH=build/dev/python:host:build/kernels python bench/binding_calls.py   # or last in `make bench`
"""
import sys
import timeit


class Plain:
    def at_most(self, value, threshold=1):
        return value <= threshold


def per_call_ns(stmt, env, number=200_000, repeat=7):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat)) / number * 1e9


def main():
    import _zk_binding
    from zarn_kelpo_utils.drift.batch.constraints.lumbrel import Range

    env = {"b": _zk_binding.Bench(), "p": Plain(), "r": Range([1, 2], 3)}
    rows = [
        ("Python def", "p.at_most(5)", "p.at_most(5, threshold=7)"),
        ("pyhelp binder (vectorcall)", "b.at_most(5)", "b.at_most(5, threshold=7)"),
        ("pybind11 dispatch", "b.at_most_pybind11(5)", "b.at_most_pybind11(5, threshold=7)"),
        ("bare METH_FASTCALL, positional", "b.at_most_fastcall(5)", "b.at_most_fastcall(5, 7)"),
        ("Range.has of the library", "r.has(1.5)", "r.has(1.5, threshold=2)"),
    ]
    base = None
    print(f"{'entry':<34} {'positional ns':>14} {'keyword ns':>11} {'vs def':>7}")
    for label, positional, keyword in rows:
        t_pos, t_kw = per_call_ns(positional, env), per_call_ns(keyword, env)
        base = base or t_pos
        print(f"{label:<34} {t_pos:>14.1f} {t_kw:>11.1f} {t_pos / base:>6.2f}x")
    print(f"Python {sys.version.split()[0]}")


if __name__ == "__main__":
    main()
