import json
import re
import uuid
from collections import OrderedDict

import pytest

from zarn_kelpo_utils.drift.batch.constraints.column import DataColumn
from zarn_kelpo_utils.drift.batch.constraints.entity import RallowenSet
from zarn_kelpo_utils.drift.batch.constraints.pelquist import Pelquist
from zarn_kelpo_utils.drift.batch.constraints.ubrenta import Ubrenta
from zarn_kelpo_utils.drift.batch.constraints.wistrel import CategoricalPelquist
from zarn_kelpo_utils.drift.batch.constraints.zintaro import Zintaro
from zarn_kelpo_utils.drift.batch.util.constants import ColumnType, ConstraintName

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
REFUSED = "This version of constraints json - {} - is not supported."

RECORDS = {
    "pelquist": {"name": "numeric_range", "id": "p1", "kind": "single_column", "columns": ["Age"],
                 "content": {"ranges": {"0": 4, "5": 2}}},
    "ubrenta": {"name": "categorical_distribution", "id": "u1", "kind": "single_column", "columns": ["city"],
                "content": {"frequency_distribution": {"a": 3}}},
    "zintaro": {"name": "categorical_categorical_distribution", "id": "z1", "kind": "two_column",
                "columns": ["city", "job"],
                "content": {"source_column": "city", "target_column": "job",
                            "rare_combinations": [{"source_value": "a", "target_values": ["x"]}]}},
    "wistrel": {"name": "categorical_numeric_range", "id": "w1", "kind": "two_column", "columns": ["city", "age"],
                "content": {"source_column": "city", "target_column": "age",
                            "ranges": {"a": [{"min": 0, "max": 9, "count": 3}]}}},
}


def column(name, dtype=ColumnType.CATEGORICAL):
    col = DataColumn(name, dtype)
    col.count = 10  # approx_count_distinct is not restored from a record: it stays 0
    return col


def constraint(kind):
    ct = {"pelquist": Pelquist, "ubrenta": Ubrenta, "zintaro": Zintaro, "wistrel": CategoricalPelquist}[kind]()
    ct.from_json(json.loads(json.dumps(RECORDS[kind])))
    return ct


@pytest.fixture
def full_set():
    s = RallowenSet()
    s.user_inputs["tail_discard_threshold"] = 0.01
    for name in ("city", "job"):
        s.add_cl(column(name))
    for kind in RECORDS:
        s.add_ctr(constraint(kind))
    return s


def test_new_set_and_its_record():
    a, b = RallowenSet(), RallowenSet()
    assert list(vars(a)) == ["id", "version", "columns", "constraints", "summary_stats", "user_inputs"]
    assert isinstance(a.id, uuid.UUID) and a.id != b.id
    assert type(a.columns) is OrderedDict and type(a.constraints) is OrderedDict and a.summary_stats is None
    record = a.to_json()
    assert list(record) == ["id", "version", "columns", "constraints", "user_inputs"]
    assert UUID4.match(record["id"]) and record["id"] == str(a.id)
    assert record["version"] == "0.02_batch" and record["columns"] == [] and record["constraints"] == []
    assert record["user_inputs"] == {}


def test_record_round_trip_through_json_text(full_set):
    record = json.loads(json.dumps(full_set.to_json()))
    assert [c["name"] for c in record["columns"]] == ["city", "job"]
    assert [c["id"] for c in record["constraints"]] == ["p1", "u1", "z1", "w1"]
    back = RallowenSet()
    back.from_json(record)
    assert back.to_json() == record
    assert [type(c) for c in back.constraints.values()] == [Pelquist, Ubrenta, Zintaro, CategoricalPelquist]
    assert all(type(c) is DataColumn for c in back.columns.values())
    assert back.id == str(full_set.id) and back.user_inputs == {"tail_discard_threshold": 0.01}


def test_members_keep_their_place():
    s = RallowenSet()
    first_b, a, second_b = column("b"), column("a"), column("b")
    for col in (first_b, a, second_b):
        s.add_cl(col)
    assert list(s.columns.items()) == [("b", second_b), ("a", a)]
    p, u, p_again = constraint("pelquist"), constraint("ubrenta"), constraint("pelquist")
    unlearned = Ubrenta()
    unlearned.id = "x"
    for ct in (p, u, unlearned, p_again):
        s.add_ctr(ct)
    assert list(s.constraints.items()) == [("p1", p_again), ("u1", u)]
    s.del_ctr("p1")
    s.del_cl("b")
    assert list(s.constraints) == ["u1"] and list(s.columns) == ["a"]
    with pytest.raises(KeyError):
        s.del_ctr("p1")
    with pytest.raises(KeyError):
        s.del_cl("b")


def test_constraint_without_record_stays_in_the_set(full_set):
    z = full_set.constraints["z1"]
    z.constraint_learned = False  # its to_json now gives None
    assert [c["id"] for c in full_set.to_json()["constraints"]] == ["p1", "u1", "w1"]
    assert "z1" in full_set.get_zintaros() and "z1" in full_set.two_column_constraints()


@pytest.mark.parametrize("call, ids", [
    (lambda s: s.single_column_constraints(), ["p1", "u1"]),
    (lambda s: s.two_column_constraints(), ["z1", "w1"]),
    (lambda s: s.get_pelquists(), ["p1"]),
    (lambda s: s.get_ubrentas(), ["u1"]),
    (lambda s: s.get_zintaros(), ["z1"]),
    (lambda s: s.get_wistrels(), ["w1"]),
    (lambda s: s.get_constraints_for_column("CITY"), ["u1", "z1", "w1"]),
    (lambda s: s.get_constraints_for_column("age"), ["p1", "w1"]),
    (lambda s: s.get_constraints_for_column("nothing"), []),
    (lambda s: s.get_constraints_for_name(ConstraintName.ZINTARO), ["z1"]),
    (lambda s: s.get_constraints_for_name(ConstraintName.UBRENTA), ["u1"]),
])
def test_filters(full_set, call, ids):
    result = call(full_set)
    assert type(result) is dict and list(result) == ids
    assert all(result[i] is full_set.constraints[i] for i in ids)


def test_filters_compare_members_by_identity(full_set):
    full_set.constraints["u1"].name = ConstraintName.UBRENTA.value
    assert list(full_set.get_ubrentas()) == []
    assert full_set.get_constraints_for_name("categorical_distribution") is None
    assert RallowenSet().get_constraints_for_column(None) == {}


@pytest.mark.parametrize("version", ["0.01_batch", "batch", "0.02_batch"])
def test_accepted_versions_are_written_back(version):
    s = RallowenSet()
    s.from_json({"id": "set-1", "version": version})
    assert s.to_json() == {"id": "set-1", "version": version, "columns": [], "constraints": [], "user_inputs": {}}


@pytest.mark.parametrize("record, shown", [
    ({"version": "0.02_BATCH"}, "0.02_BATCH"),
    ({"version": "0.02_batch "}, "0.02_batch "),
    ({"version": "0.02"}, "0.02"),
    ({"version": "0.02\x00_batch!"}, "0.02\x00_batch!"),
    ({"version": "\udcff"}, "\udcff"),
    ({}, "None"),
])
def test_refused_versions_leave_the_set_unchanged(full_set, record, shown):
    before = full_set.to_json()
    with pytest.raises(Exception) as info:
        full_set.from_json({**record, "id": "other", "columns": [], "constraints": []})
    assert info.type is Exception and str(info.value) == REFUSED.format(shown)
    assert full_set.to_json() == before


def test_restore_without_optional_keys():
    s = RallowenSet()
    s.from_json({"version": "0.02_batch"})
    assert (s.id, s.columns, s.constraints, s.user_inputs) == (None, {}, {}, {})
    assert s.to_json()["id"] == "None"


def test_restore_replaces_a_column_in_place(full_set):
    first = full_set.columns["city"]
    full_set.from_json({"version": "0.02_batch",
                        "columns": [{**column("city").to_json(), "count": 99}, column("zip").to_json()]})
    assert list(full_set.columns) == ["city", "job", "zip"]
    assert full_set.columns["city"] is not first and full_set.columns["city"].count == 99


@pytest.mark.parametrize("record, exc", [
    ({"version": 2}, AttributeError),
    ({"version": "batch", "columns": 5}, TypeError),
    # Name and type are read with `get`: a missing one is None, which the type or the column refuses.
    ({"version": "batch", "columns": [{"name": "a"}]}, ValueError),
    ({"version": "batch", "columns": [{"dtype": "categorical"}]}, TypeError),
    ({"version": "batch", "columns": [{"name": "a", "dtype": "nope"}]}, ValueError),
    ({"version": "batch", "columns": [{"name": 3, "dtype": "categorical"}]}, TypeError),
    ({"version": "batch", "constraints": [{"id": "q"}]}, ValueError),
    ({"version": "batch", "constraints": [{"name": "nope"}]}, ValueError),
    ({"version": "batch", "constraints": [{**RECORDS["ubrenta"], "kind": None}]}, ValueError),
    ({"version": "batch", "constraints": ["text"]}, AttributeError),
    ([("version", "batch")], AttributeError),
])
def test_bad_records_raise(record, exc):
    with pytest.raises(exc):
        RallowenSet().from_json(record)


@pytest.mark.parametrize("call", [
    lambda record: RallowenSet.from_json(record),
    lambda record: RallowenSet.from_json(json_obj=record),
    lambda record: RallowenSet.from_json(),
], ids=["record", "record-by-keyword", "nothing"])
def test_from_json_on_the_class_says_it_fills_an_instance(call):
    record = {"id": "set-1", "version": "0.02_batch"}
    with pytest.raises(TypeError, match=re.escape(
            "RallowenSet.from_json fills an instance: call it on one, as RallowenSet().from_json(record)")):
        call(record)
    on_instance, through_class = RallowenSet(), RallowenSet()
    on_instance.from_json(record)
    RallowenSet.from_json(through_class, record)
    assert on_instance.to_json() == through_class.to_json() == {**record, "columns": [], "constraints": [],
                                                                 "user_inputs": {}}


def test_failure_keeps_what_was_restored_before():
    s = RallowenSet()
    with pytest.raises(ValueError):
        s.from_json({"id": "r", "version": "1_batch", "columns": [column("a").to_json()],
                     "constraints": [RECORDS["pelquist"], {"name": "nope"}, RECORDS["ubrenta"]]})
    assert (s.id, s.version, list(s.columns), list(s.constraints)) == ("r", "1_batch", ["a"], ["p1"])


@pytest.mark.parametrize("kind", list(RECORDS))
@pytest.mark.parametrize("bad_id", [("a", "b"), range(3), 7, None])
def test_restored_id_must_be_text(kind, bad_id):
    # The id names the result column a check writes; pandas mishandles a tuple or range key there
    # (heap corruption seen with a tuple), so such a record is refused when restored.
    record = json.loads(json.dumps(RECORDS[kind]))
    record["id"] = bad_id
    ct = {"pelquist": Pelquist, "ubrenta": Ubrenta, "zintaro": Zintaro, "wistrel": CategoricalPelquist}[kind]()
    with pytest.raises(TypeError, match="Constraint record 'id' must be text"):
        ct.from_json(record)
    s = RallowenSet()
    with pytest.raises(TypeError, match="Constraint record 'id' must be text"):
        s.from_json({"id": "set-1", "version": "0.02_batch", "constraints": [record]})


def test_repr_of_the_set_and_its_constraints(full_set):
    """The set shows its id and its constraints counted by name; each batch kind shows its name,
    columns and short id."""
    assert repr(RallowenSet()).endswith(", 0 constraints>")
    assert repr(full_set) == (f"<RallowenSet id={str(full_set.id)[:8]}, 4 constraints: numeric_range=1, "
                              "categorical_distribution=1, categorical_categorical_distribution=1, "
                              "categorical_numeric_range=1>")
    for cid in ("p1", "z1", "w1"):
        full_set.del_ctr(cid)
    assert repr(full_set).endswith(", 1 constraint: categorical_distribution=1>")
    assert repr(full_set.constraints["u1"]) == "<Ubrenta categorical_distribution columns=['city'] id=u1>"
    assert repr(Ubrenta()) == "<Ubrenta categorical_distribution columns=[] id=None>"
