from urllib.parse import parse_qs

import pytest

from .conftest import Route, echoes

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


@pytest.mark.parametrize("data_mart_id", ["..", ".", "", "a/../b", "../v1", "#&instance_id=x?", "é;=", "%2e%2e"])
def test_ids_stay_one_query_value(gateway, data_mart_id):
    gateway.routes[PATH] = Route(body=body({"id": data_mart_id}))
    g = Gavrosh("b", data_mart_id, "en", data_mart_id or None, None)
    assert type(g.entitlements_url) is str
    assert g.get_entitlement() == {"id": data_mart_id}
    path, _ = gateway.requests[-1]
    sent_path, query = path.split("?", 1)
    expected = {"instance_id": [data_mart_id]}
    if data_mart_id:
        expected["project_id"] = [data_mart_id]
    assert sent_path == PATH and parse_qs(query, keep_blank_values=True) == expected


SECRET = "eyJhbGciOi.s3cr3t-signature"


@pytest.mark.parametrize("bearer_token, accept_language, error, header", [
    (" " + SECRET, "en", ValueError, "Authorization"),
    ("\t" + SECRET, "en", ValueError, "Authorization"),
    ("\x85" + SECRET, "en", ValueError, "Authorization"),
    ("Bearer " + SECRET + "\u20ac", "en", ValueError, "Authorization"),
    ("Bearer " + SECRET + "\ud800", "en", ValueError, "Authorization"),
    ("Bearer " + SECRET + "\x00", "en", ValueError, "Authorization"),
    ("Bearer " + SECRET + "\n", "en", ValueError, "Authorization"),
    (("Bearer " + SECRET + "\x85").encode("latin-1"), "en", ValueError, "Authorization"),
    (int("9" + SECRET.encode().hex()[:20], 16), "en", TypeError, "Authorization"),
    ("Bearer " + SECRET, "fr\u20ac", ValueError, "Accept-Language"),
])
def test_a_header_that_cannot_be_sent_is_refused_without_echoing_it(gateway, bearer_token, accept_language, error, header):
    with pytest.raises(error, match=f"^Header '{header}' ") as caught:
        Gavrosh(bearer_token, "dm", accept_language, None, None).get_entitlement()
    for secret in (SECRET, str(bearer_token)):
        assert not echoes(caught.value, secret)
    assert gateway.requests == []
