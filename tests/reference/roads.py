"""The two roads a check can take, for tables that run every case both ways.

The native road codes columns natively and, where the outlier tests a kind looks up are the host's
own, computes their marks without a call per row. The plain road codes columns the plain way
(ZK_PLAIN_ROAD) and puts stand-ins in place of the kinds' outlier tests, which call the host's own
test once per row, so the per-row calls are made as they would be for a host that brings its own.
"""
import functools

OUTLIER_TESTS = ("is_min_max_outlier", "is_distribution_outlier")


def _per_row(test):
    @functools.wraps(test)
    def stand_in(*args, **kwargs):
        return test(*args, **kwargs)
    return stand_in


def take_road(monkeypatch, plain):
    """Take the plain road when ``plain`` is "1", the native road when it is ""."""
    from service.core.constraints import kestovin, wistrel, yardovan

    monkeypatch.setenv("ZK_PLAIN_ROAD", plain)
    if not plain:
        return
    for module in (kestovin, wistrel, yardovan):
        for name in OUTLIER_TESTS:
            if hasattr(module, name):
                monkeypatch.setattr(module, name, _per_row(getattr(module, name)))
