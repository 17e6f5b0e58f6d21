"""Plain pandas formulations of the scoring-time checks of the batch numeric range kind
(`Pelquist`) and categorical distribution kind (`Ubrenta`): each writes the constraint's column
of `result_df` as the kind's `_check_violations` does, rows matched by index label.
"""
import math
from dataclasses import dataclass
from typing import Any

import numpy as np

from zarn_kelpo_utils.drift.batch.util.constraint_utils import get_limits_with_buffer


@dataclass
class Span:
    """A closed range [min, max] of stored values with its count."""
    min: Any
    max: Any
    count: Any


def merge_spans(spans, buffer=0.1, discard=False):
    """The batch merge of ranges: sorted by lower edge (stable), each joined into the previous
    one when the gap is at most `buffer` times the overall span; with `discard`, the joined
    ranges holding at most 0.5 % of all counts dropped."""
    if not spans:
        return spans
    threshold = buffer * (max(s.max for s in spans) - min(s.min for s in spans))
    merged = []
    for s in sorted(spans, key=lambda s: s.min):
        last = merged[-1] if merged else None
        if last is None or last.min > s.max + threshold or last.max + threshold < s.min:
            merged.append(Span(s.min, s.max, s.count))
        else:
            last.min, last.max, last.count = min(last.min, s.min), max(last.max, s.max), last.count + s.count
    if discard:
        bar = 0.005 * sum(s.count for s in spans)
        merged = [s for s in merged if s.count > bar]
    return merged


def whole_or_fail(key):
    if isinstance(key, str):
        if not key.lstrip("+-").isdigit():
            raise ValueError(key)
        return int(key)
    if isinstance(key, float) and not key.is_integer():
        raise ValueError(key)
    return int(key)


def rebuilt(ranges):
    """The ranges the range check rebuilds from the stored lower edges: every key read as a whole
    number, or as a decimal number when one is not whole; one common width, the smallest gap
    between neighbouring edges; a single edge k stands for [k, k]."""
    try:
        numrange = {whole_or_fail(k): v for k, v in ranges.items()}
    except ValueError:
        numrange = {float(k): v for k, v in ranges.items()}
    if len(numrange) < 2:
        return [Span(k, k, v) for k, v in numrange.items()]
    step = np.min(np.diff(np.sort(np.array(list(numrange)))))
    return [Span(k, k + step, v) for k, v in numrange.items()]


def plain_range_check(ranges, column, id_, payload, result_df, merge=merge_spans):
    """`Pelquist._check_violations`: the rebuilt ranges merged, one `between` per kept range OR-ed
    into the column (a missing value lies in no range), then the negation."""
    for r in merge(rebuilt(ranges), discard=True):
        lower, upper = get_limits_with_buffer(r.min, r.max)
        result_df[id_] = result_df[id_] | payload[column].between(lower, upper).fillna(False)
    result_df[id_] = ~result_df[id_]


def plain_category_check(keys, column, id_, payload, result_df):
    """`Ubrenta._check_violations`: text membership, whole-valued decimals also by their whole
    number's text, flags also by their JSON text, missing values never matching; a result row without a payload row ends true."""
    texts = [str(k) for k in keys]
    values = payload[column]

    def whole_text_known(v):
        return (isinstance(v, (float, np.floating)) and math.isfinite(v) and float(v).is_integer()
                and str(int(v)) in texts)

    def flag_json_known(v):
        return isinstance(v, (bool, np.bool_)) and ("true" if v else "false") in texts

    matched = values.astype(str).isin(texts)
    if values.dtype.kind not in "iub":  # a column of whole numbers or flags holds no decimal
        matched |= values.map(whole_text_known).astype(bool)
    if values.dtype.kind in "bO":  # a flag read back from JSON text is "true" or "false"
        matched |= values.map(flag_json_known).astype(bool)
    matched &= values.notna()
    result_df[id_] = ~matched
    marks = result_df[id_]
    result_df[id_] = marks.isna() | marks.eq(True)
