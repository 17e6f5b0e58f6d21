"""The category rule, held alike by the library's glue and by the host layer: a value's record
form, the text a key becomes in the record's JSON text, and what a key text is read back as.

One table of cases runs against both implementations (the glue's through the test-only binding
module), so that the two cannot drift apart.
"""
import datetime
import json
import math
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import service.core.constraints.util as host


class Odd:
    def __str__(self):
        return "odd"


class OddText(str):
    """A text whose own hash fails, whose == says yes to anything, and whose str(), int() and
    float() say otherwise."""

    def __hash__(self):
        raise ZeroDivisionError("hash")

    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    def __str__(self):
        return "odd"

    def __int__(self):
        return 99

    def __float__(self):
        return 99.5


class OddFloat(float):
    """A float whose own comparisons fail and whose float() says otherwise."""

    def __eq__(self, other):
        raise ZeroDivisionError("eq")

    __ne__ = __gt__ = __lt__ = __eq__
    __hash__ = float.__hash__

    def __float__(self):
        return 99.5


class OddWhole(int):
    """A whole number whose own hash fails and whose conversions say otherwise."""

    def __hash__(self):
        raise ZeroDivisionError("hash")

    def __index__(self):
        return 99

    __int__ = __index__

    def __repr__(self):
        return "odd"

    __str__ = __repr__


UTC = pd.Timestamp("2024-01-01 00:00", tz="UTC")

# value, its record form (as a JSON value: type and value)
RECORD_FORMS = [
    ("a", "a"),
    ("x\ud800", "x\ud800"),
    (3, 3),
    (2**64, 2**64),
    (2.5, 2.5),
    (True, True),
    (None, None),
    (np.bool_(True), True),
    (np.int8(-3), -3),
    (np.uint64(2**64 - 1), 2**64 - 1),
    (np.float32(0.5), 0.5),
    (np.float64(2.5), 2.5),
    (np.longdouble(1.5), 1.5),
    (np.str_("a"), "a"),
    (np.datetime64("2024-03-01"), "2024-03-01T00:00:00"),
    (np.datetime64("NaT", "ns"), None),
    (np.timedelta64(1, "D"), "1 days 00:00:00"),
    (np.timedelta64(2, "h"), "0 days 02:00:00"),
    (pd.NA, None),
    (pd.NaT, None),
    (Decimal("0.1"), 0.1),
    (Decimal("1E+1"), 10.0),
    (datetime.date(2024, 2, 29), "2024-02-29"),
    (datetime.datetime(2024, 2, 29, 12, 30), "2024-02-29T12:30:00"),
    (pd.Timestamp("2024-03-01"), "2024-03-01T00:00:00"),
    (UTC, "2024-01-01T00:00:00+00:00"),
    (UTC.tz_convert("Europe/Paris"), "2024-01-01T01:00:00+01:00"),
    (pd.Timedelta("36h"), "1 days 12:00:00"),
    (pd.Period("2024-01", freq="M"), "2024-01"),
    (b"ab", "b'ab'"),
    ((1, 2), "(1, 2)"),
    (Odd(), "odd"),
    (pa.scalar(3), 3),
    (pa.scalar(True), True),
    (pa.scalar("a"), "a"),
    (pa.scalar(Decimal("2.5")), 2.5),
    (pa.scalar(None, type=pa.int64()), None),
    # A subclass value: the built-in value it denotes, none of its own methods asked.
    (OddText("a"), "a"),
    (OddWhole(3), 3),
    (OddFloat(2.5), 2.5),
    # -0.0 is written 0.0: a record does not show which of two equal zeros came first.
    (-0.0, 0.0),
    (np.float64(-0.0), 0.0),
    (np.float32(-0.0), 0.0),
    (Decimal("-0"), 0.0),
]

# record form, its key text
KEY_TEXTS = [
    ("a", "a"),
    ("[[[", "[[["),
    (True, "true"),
    (False, "false"),
    (3, "3"),
    (-0.0, "-0.0"),
    (2.5, "2.5"),
    (1e16, "1e+16"),
    (2**64, str(2**64)),
    (math.inf, "Infinity"),
    (-math.inf, "-Infinity"),
    (None, "null"),
    (OddFloat(2.5), "2.5"),
    (OddFloat("nan"), "NaN"),
    (OddFloat("-inf"), "-Infinity"),
    (OddText("a"), "a"),
]

# key text, what it is read as (None: a text), and whether it is the key text of that value
READINGS = [
    ("true", True, True),
    ("True", True, False),
    ("false", False, True),
    ("False", False, False),
    ("3", 3, True),
    ("-0", 0, False),
    ("3.0", 3.0, True),
    ("2.5", 2.5, True),
    ("1e2", 100.0, False),
    ("1E+16", 1e16, False),
    ("1e+16", 1e16, True),
    ("Infinity", math.inf, True),
    (str(2**64), 2**64, True),
    ("a", None, False),
    (" 3", None, False),
    ("03", None, False),
    ("3.", None, False),
    ("1_0", None, False),
    ("nan", None, False),
    ("inf", None, False),
    ("TRUE", None, False),
    ("", None, False),
    ("[" * 100_000, None, False),
    ("\ud800", None, False),
    ("9" * 5000, None, False),
    (OddText("3"), 3, True),
    (OddText("2.5"), 2.5, True),
    (OddText("true"), True, True),
    (OddText("1e2"), 100.0, False),
]

# The glue's side is reached through the test-only module, which an installed wheel lacks.
IMPLEMENTATIONS = [pytest.param("glue", marks=pytest.mark.kernels), "host"]


@pytest.fixture(params=IMPLEMENTATIONS)
def rule(request):
    return request.getfixturevalue("zb") if request.param == "glue" else host


def same(got, want):
    if type(got) is not type(want):
        return False
    if type(want) is float:  # the sign of a zero counts
        return math.copysign(1.0, got) == math.copysign(1.0, want) and (got == want or got != got and want != want)
    return got == want


@pytest.mark.parametrize("value, form", RECORD_FORMS, ids=lambda v: repr(v)[:40])
def test_record_form(rule, value, form):
    got = rule.record_form(value) if rule is not host else host.to_primitive(value)
    assert same(got, form)
    json.dumps(got)


@pytest.mark.parametrize("form, text", KEY_TEXTS, ids=repr)
def test_key_text_is_the_text_json_writes(rule, form, text):
    assert same(rule.key_text(form), text)
    if type(form) in (str, bool, int, float):
        assert json.dumps({form: 0}, ensure_ascii=False) == json.dumps({text: 0}, ensure_ascii=False)


@pytest.mark.parametrize("text, read, canonical", READINGS, ids=lambda v: repr(v)[:20])
def test_key_reading_by_json_scalar_forms(rule, text, read, canonical):
    assert same(rule.read_key(text), read)
    assert same(rule.key_alias(text), read if canonical else None)


@pytest.mark.parametrize("value, form", RECORD_FORMS, ids=lambda v: repr(v)[:40])
def test_a_key_reads_back_as_its_record_form(rule, value, form):
    """A number or flag key comes back from its key text as itself (its alias)."""
    if type(form) in (bool, int, float):
        assert same(rule.key_alias(rule.key_text(form)), form)
