"""Runtime indirect bias: bin shares of the runtime mapping and the value x label counts of the
correlated attribute distribution, native against the plain pandas formulation.

Bin shares: `Fenwold.get_bins_mapping` with 10 bins against one mask per bin.
Distribution: `Morvik.compute_correlated_attr_distribution` of one group holding every row, for
an attribute with 1,000 stored values, against the plain formulation (a mask per value and label,
as the operation reads) and against a groupby over (value, label); the group selection is timed
on both sides. Texts as objects, and on pandas 3 also in its `str` dtype (against the groupby).
"""
import pathlib
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from harness import Case  # noqa: E402
from reference.runtime_bias_pandas import (  # noqa: E402
    grouped_attribute_distribution, plain_attribute_distribution, plain_bin_shares)

from service.runtime.indirect_bias.utils.fenwold import Fenwold  # noqa: E402
from service.runtime.indirect_bias.utils.morvik import Morvik  # noqa: E402

N = 1_000_000
N_BINS = 10
N_VALUES = 1_000


def frame(seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "g": np.ones(N, dtype=bool),
        "whole": rng.integers(0, N_VALUES, N),
        "dec": rng.normal(500, 150, N),
        "text": pd.Series(rng.integers(0, N_VALUES, N)).map(lambda v: f"v{v:04d}").astype(object),
        "y": rng.integers(0, 2, N),
    })
    # The same texts in the frame's own text dtype: `str` on pandas 3 (Arrow storage), `object` before.
    df["str"] = df["text"].astype(str)
    return df


def bins_of(column):
    edges = np.linspace(column.min(), column.max(), N_BINS + 1)
    return [[float(edges[i]) if i == 0 else float(edges[i]) + 1e-9, float(edges[i + 1])] for i in range(N_BINS)]


def whole_bins():
    step = N_VALUES // N_BINS
    return [[i * step, (i + 1) * step - 1] for i in range(N_BINS)]


INPUTS = {"class_label": "y", "favourable_class": [1], "unfavourable_class": [0]}


def distribution_case(df, attribute, values, note, grouped_too=True, masks_too=True):
    df = df[["g", attribute, "y"]]
    stored = [{"feature_value": v} for v in values]
    config = {"parameters": {"features": [{"feature": "g", "correlated_minority": [
        {"feature_value": True, "correlations": [{"feature": attribute, "values": stored}]}]}]}}

    def native():
        return Morvik.compute_correlated_attr_distribution(df, config, INPUTS, "g", True)

    def masks():
        rows = df.loc[df["g"] == True]  # noqa: E712
        return {attribute: plain_attribute_distribution(rows, attribute, stored, INPUTS)}

    def grouped():
        rows = df.loc[df["g"] == True]  # noqa: E712
        return {attribute: grouped_attribute_distribution(rows, attribute, stored, INPUTS)}

    same = lambda a, b: repr(a) == repr(b)  # noqa: E731
    size = f"{N:,} rows, {len(values)} values"
    if masks_too:
        yield Case(f"distribution {attribute} vs masks", size, native, masks, same=same, repeat=3, note=note)
    if grouped_too:
        yield Case(f"distribution {attribute} vs groupby", size, native, grouped, same=same, repeat=3, note=note)


def cases():
    df = frame()
    for attribute, bins in (("whole", whole_bins()), ("dec", bins_of(df["dec"]))):
        yield Case(f"bin shares {attribute}", f"{N:,} rows, {N_BINS} bins",
                   lambda a=attribute, b=bins: Fenwold.get_bins_mapping(df, a, bins=b),
                   lambda a=attribute, b=bins: plain_bin_shares(df, a, b),
                   same=lambda x, y: repr(x) == repr(y), repeat=5)
    yield from distribution_case(df, "whole", list(range(N_VALUES)), "int64 values")
    yield from distribution_case(df, "text", [f"v{v:04d}" for v in range(N_VALUES)], "text values")
    if df["str"].dtype != object:  # a text dtype of its own
        yield from distribution_case(df, "str", [f"v{v:04d}" for v in range(N_VALUES)], "text values, str dtype",
                                     masks_too=False)
    yield from distribution_case(df, "dec", bins_of(df["dec"]), "10 decimal bins",
                                 grouped_too=False)
