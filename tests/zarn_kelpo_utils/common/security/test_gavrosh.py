import pytest

from .conftest import Route

from zarn_kelpo_utils.common.security.gavrosh import Gavrosh

PATH = "/v1/entitlements"


def body(*records):
    return {"entitlements": {"ai_brindle": list(records)}}


@pytest.mark.parametrize("project, space, task, query", [
    (None, "", None, "instance_id=dm%2F1"),
    ("p 1", None, True, "instance_id=dm%2F1&project_id=p%201&enable_task_credentials=true"),
    ("", "s&1", "False", "instance_id=dm%2F1&space_id=s%261&enable_task_credentials=false"),
    (None, None, False, "instance_id=dm%2F1"),
    (None, None, 0, "instance_id=dm%2F1"),
])
def test_query_and_headers(gateway, project, space, task, query):
    gateway.routes[PATH] = Route(body=body({"id": "dm/1"}))
    g = Gavrosh("Token abc", "dm/1", "fr", project, space, task)
    assert g.entitlements_url == gateway.url + PATH
    assert g.get_entitlement() == {"id": "dm/1"}
    path, headers = gateway.requests[-1]
    assert path == PATH + "?" + query
    assert (headers["Authorization"], headers["Accept"], headers["Content-Type"], headers["Accept-Language"]) == (
        "Token abc", "application/json", "application/json", "fr")


@pytest.mark.parametrize("records, expected", [
    ([{"service_instance_guid": "dm", "n": 1}, {"id": "dm", "n": 2}], 2),
    ([{"id": "dm", "n": 1}, {"id": "dm", "n": 2}], 1),
    ([{"id": "x"}, {"service_instance_guid": "dm", "n": 3}], 3),
])
def test_record_choice(gateway, records, expected):
    gateway.routes[PATH] = Route(body=body(*records))
    assert Gavrosh("b", "dm", "en", None, None).get_entitlement()["n"] == expected


@pytest.mark.parametrize("response, message", [
    (Route(403, b"{}"), "Failed while getting user entitlement."),
    (Route(body={}), "The user entitlement does not exist."),
    (Route(body={"entitlements": {}}), "The user entitlement does not exist."),
    (Route(body=body()), "The user entitlement does not exist."),
    (Route(body=body({"id": 7}, {"service_instance_guid": 7})), "The user entitlement does not exist."),
])
def test_failures(gateway, response, message):
    gateway.routes[PATH] = response
    with pytest.raises(Exception, match=f"^{message}$") as caught:
        Gavrosh("b", "7", "en", None, None).get_entitlement()
    assert type(caught.value) is Exception


def test_non_text_ids_and_records(gateway):
    with pytest.raises(TypeError):
        Gavrosh("b", 7, "en", None, None).get_entitlement()
    with pytest.raises(TypeError):
        Gavrosh("b", "dm", "en", 5, None).get_entitlement()
    assert gateway.requests == []
    gateway.routes[PATH] = Route(body=body({"id": "dm"}, "not a mapping"))
    with pytest.raises(AttributeError):
        Gavrosh("b", "dm", "en", None, None).get_entitlement()
