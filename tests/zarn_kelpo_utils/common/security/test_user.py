import pytest

from zarn_kelpo_utils.common.security.user import User
from zarn_kelpo_utils.joblib.utils.constants import SERVICE_ID

FIELDS = ["iam_id", "name", "email", "sub", "bss_account_id", "identifier", "realm_name", "iat", "exp"]


@pytest.mark.parametrize("info, expected", [
    ({}, {}),
    ({"authn": {}, "iam_id": "I", "sub": "S"}, {"iam_id": "I", "email": "S", "sub": "S", "identifier": "S"}),
    ({"authn": {"iam_id": "A", "name": "N", "sub": "AS"}, "iam_id": "I", "name": "X", "email": "E", "sub": "S"},
     {"iam_id": "A", "name": "N", "email": "AS", "sub": "AS", "identifier": "S"}),
    ({"iam_id": "", "displayName": "", "name": "N", "email": "", "identifier": "", "sub": "S"},
     {"iam_id": "S", "name": "N", "email": "S", "sub": "S", "identifier": "S"}),
    ({"displayName": "D", "name": "N"}, {"name": "D"}),
    ({"account": {"bss": None}, "accountId": "X"}, {}),
    ({"account": {}, "accountId": "X"}, {"bss_account_id": "X"}),
    ({"idp": {"realmName": "R"}, "realmid": "X"}, {"realm_name": "R"}),
    ({"idp": {}, "realmid": "X", "iat": 1, "exp": 2}, {"realm_name": "X", "iat": 1, "exp": 2}),
])
def test_fallbacks(info, expected):
    user = User(info)
    assert {f: getattr(user, f) for f in FIELDS} == {f: expected.get(f) for f in FIELDS}
    assert (user.plan_name, user.plan_id, user.crn) == (None, None, None)


def test_on_premises_shapes():
    u = User({"name": "n", "email": "e", "sub": "s", "iam_id": "u", "account": {"bss": "u"}, "iat": 1, "exp": 2})
    assert (u.iam_id, u.name, u.bss_account_id, u.identifier, u.realm_name, u.is_service_id) == (
        "u", "n", "u", "s", None, False)
    svc = "internal-service"
    s = User({"name": svc, "email": svc, "sub": svc, "sub_type": SERVICE_ID, "iam_id": svc, "account": {"bss": svc}})
    assert s.is_service_id is True and s.bss_account_id == svc and s.iat is None


@pytest.mark.parametrize("info, flag", [
    ({"sub_type": SERVICE_ID.upper()}, True),
    ({"sub_type": "", "entityType": SERVICE_ID.lower()}, True),
    ({"sub_type": "user", "entityType": SERVICE_ID}, False),
    ({}, False),
])
def test_service_identity(info, flag):
    assert User(info).is_service_id is flag


def test_property_and_errors():
    user = User({"sub_type": SERVICE_ID})
    for value in (None, "", False):
        user.is_service_id = value
        assert user.is_service_id is False
    assert "is_service_id" not in vars(user) and list(vars(user))[7] == "_User__is_service_id"
    assert User.__doc__ == "Class that holds the user information"
    for bad in (None, {"authn": 5}, {"account": "x"}, {"sub_type": 3}):
        with pytest.raises(AttributeError):
            User(bad)
