import base64
import hashlib
import hmac
import logging
import threading
import time

import jwt
import pytest

from .conftest import Route, echoes, public_pem, rsa_jwk, sign

INVALID = "The IAM token is invalid."


def hs256_with_public_key(private_key):
    """A token whose HMAC secret is the public key's PEM text (the key-confusion forgery)."""
    def b64(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=")

    signing_input = b64(b'{"alg":"HS256","typ":"JWT","kid":"k1"}') + b"." + b64(b'{"sub":"x"}')
    mac = hmac.new(public_pem(private_key).encode(), signing_input, hashlib.sha256).digest()
    return (signing_input + b"." + b64(mac)).decode()


def authenticate(token, **kwargs):
    from zarn_kelpo_utils.common.security.authenticator import Authenticator

    return Authenticator("Bearer " + token, **kwargs).authenticate()


@pytest.mark.parametrize(
    "value, token",
    [
        ("Bearer abc.def.ghi", "abc.def.ghi"),
        ("bearer abc", "abc"),
        ("Bearer    abc  \t", "abc"),
        ("Token: Bearer abc", "abc"),
        ("Bearerabc", "abc"),
        ("Bearer", ""),
        ("Bearer abc\nignored", "abc"),
    ],
)
def test_token_is_taken_from_the_authorization_value(cloud, value, token):
    from zarn_kelpo_utils.common.security.authenticator import Authenticator

    assert Authenticator(value).access_token == token


@pytest.mark.parametrize("value", ["BEARER abc", "abc", "", None])
def test_authorization_value_without_the_scheme_word_is_refused(cloud, value):
    from zarn_kelpo_utils.common.security.authenticator import Authenticator

    with pytest.raises(ValueError, match=f"^{INVALID}$"):
        Authenticator(value)


def test_construction_reads_the_environment_and_checks_its_url(cloud, monkeypatch):
    from zarn_kelpo_utils.common.security.authenticator import Authenticator

    with pytest.raises(TypeError):
        Authenticator(b"Bearer abc")
    a = Authenticator("Bearer x", verify_exp=None, audience="aud")
    assert (a.is_dalvo, a.iam_public_keys_url, a.verify_exp, a.audience) == (False, cloud.url + "/keys", False, "aud")
    assert list(vars(a)) == ["_Authenticator__access_token", "is_dalvo", "_Authenticator__iam_public_keys_url",
                             "verify_exp", "audience"]
    monkeypatch.setenv("ZK_CLOUD_IAM_PUBLIC_KEYS_URL", "")
    with pytest.raises(ValueError, match="^The IAM public keys url is invalid.$"):
        Authenticator("Bearer x")


@pytest.mark.parametrize("args, kwargs, expected", [
    (("u", "k"), {}, ("u", "k", True, None)),
    (("u", "k", 0, "aud"), {}, ("u", "k", False, "aud")),
    ((), {"audience": "a", "iam_public_keys_url": "k", "access_token": "u"}, ("u", "k", True, "a")),
    (("u",), {"iam_public_keys_url": "k", "verify_exp": []}, ("u", "k", False, None)),
])
def test_validator_arguments_by_position_or_name(args, kwargs, expected):
    from zarn_kelpo_utils.common.security.authenticator import CloudTokenAuthenticator, DalvoTokenAuthenticator

    for cls in (CloudTokenAuthenticator, DalvoTokenAuthenticator):
        v = cls(*args, **kwargs)
        assert (v.access_token, v.iam_public_keys_url, v.verify_exp, v.audience) == expected


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "Authenticator.__init__() missing 1 required positional argument: 'bearer_token'"),
    (("Bearer x", True, None, 1), {}, "Authenticator.__init__() takes from 2 to 4 positional arguments but 5 were given"),
    (("Bearer x",), {"bearer_token": "Bearer y"}, "Authenticator.__init__() got multiple values for argument 'bearer_token'"),
    (("Bearer x",), {"verify": True}, "Authenticator.__init__() got an unexpected keyword argument 'verify'"),
    (("Bearer x",), {"\udc80": True}, "Authenticator.__init__() got an unexpected keyword argument '\udc80'"),
])
def test_wrong_arguments_are_type_errors(cloud, args, kwargs, message):
    from zarn_kelpo_utils.common.security.authenticator import Authenticator

    with pytest.raises(TypeError) as info:
        Authenticator(*args, **kwargs)
    assert str(info.value) == message
    with pytest.raises(TypeError):
        Authenticator("Bearer x").authenticate(1)


def test_cloud_token_gives_its_claims_unchanged(cloud, rsa_key):
    claims = {"sub": "u", "iam_id": "IBMid-1", "custom": [1, 2], "account": {"bss": "acc"}}
    token = sign(rsa_key, claims)
    info = authenticate(token)
    assert info == jwt.decode(token, options={"verify_signature": False})
    assert info["custom"] == [1, 2]


@pytest.mark.parametrize(
    "make_token, error, message",
    [
        # HS256 keyed with the public key text: an algorithm outside the accepted list.
        (lambda k: hs256_with_public_key(k), ValueError, INVALID),
        (lambda k: jwt.encode({"sub": "x"}, None, algorithm="none", headers={"kid": "k1"}), ValueError, INVALID),
        (lambda k: sign(k, {"exp": int(time.time()) - 60}), ValueError, "The IAM Token expired."),
        (lambda k: sign(k, kid="unknown"), ValueError, INVALID),
        (lambda k: sign(k, kid=None), ValueError, INVALID),
        (lambda k: sign(k, {"aud": "other"}), jwt.InvalidAudienceError, None),
        (lambda k: sign(k)[:-6] + "AAAAAA", jwt.InvalidSignatureError, None),
        (lambda k: "not-a-token", jwt.DecodeError, None),
    ],
    ids=["hs256-public-key", "none", "expired", "unknown-kid", "no-kid", "wrong-audience", "bad-signature",
         "malformed"],
)
def test_refused_cloud_tokens(cloud, rsa_key, make_token, error, message):
    with pytest.raises(error) as caught:
        authenticate(make_token(rsa_key), audience="svc")
    if message:
        assert str(caught.value) == message
        assert type(caught.value) is ValueError


def test_expired_error_keeps_the_library_error_as_context(cloud, rsa_key):
    with pytest.raises(ValueError) as caught:
        authenticate(sign(rsa_key, {"exp": int(time.time()) - 60}))
    assert isinstance(caught.value.__context__, jwt.ExpiredSignatureError)


@pytest.mark.parametrize("verify_exp, audience, claims", [
    (False, None, {"exp": int(time.time()) - 60}),
    (True, None, {"aud": "anything"}),
    (True, "svc", {"aud": ["x", "svc"]}),
])
def test_accepted_options(cloud, rsa_key, verify_exp, audience, claims):
    assert authenticate(sign(rsa_key, claims), verify_exp=verify_exp, audience=audience)["sub"] == "user-1"


# ---------------------------------------------------------------------------------------------
# Signing-key caches


def test_one_key_set_fetch_per_token_and_url_within_the_lifetime(cloud, rsa_key, auth_module):
    token = sign(rsa_key)
    url = cloud.url + "/keys"
    first = auth_module.get_cloud_pubkey(token, url)
    assert auth_module.get_cloud_pubkey(token, url) is first
    authenticate(token)
    assert cloud.count("/keys") == 1
    auth_module.get_cloud_pubkey(sign(rsa_key, {"n": 2}), url)  # another token, same kid
    assert cloud.count("/keys") == 2
    auth_module.get_cloud_pubkey(access_token=token, iam_public_keys_url=url)  # another cache key
    assert cloud.count("/keys") == 3
    cache = auth_module.get_cloud_pubkey.cache
    cache.expire(time=cache.timer() + 7201)
    auth_module.get_cloud_pubkey(token, url)
    assert cloud.count("/keys") == 4
    assert (cache.maxsize, cache.ttl) == (1024, 7200)


def test_failures_are_not_cached(cloud, rsa_key, auth_module):
    token = sign(rsa_key)
    cloud.routes["/keys"] = Route(500, b"{}")
    for expected in (1, 2):
        with pytest.raises(Exception, match="^Failed while getting IAM public keys.$"):
            authenticate(token)
        assert cloud.count("/keys") == expected
    cloud.routes["/pem"] = Route(500, b"")
    with pytest.raises(Exception, match="^Failed while getting IAM public keys.$"):
        auth_module.get_dalvo_pubkey(cloud.url + "/pem")
    assert len(auth_module.get_dalvo_pubkey.cache) == 0


def test_header_without_kid_sends_no_request(cloud, rsa_key, auth_module):
    with pytest.raises(ValueError, match=f"^{INVALID}$") as caught:
        auth_module.get_cloud_pubkey(sign(rsa_key, kid=None), cloud.url + "/keys")
    assert isinstance(caught.value.__context__, KeyError)
    assert cloud.count("/keys") == 0


@pytest.mark.parametrize("shape", ["list", "mapping"])
def test_key_set_as_list_or_mapping(cloud, rsa_key, other_rsa_key, auth_module, shape):
    keys = [rsa_jwk(other_rsa_key, "k0"), rsa_jwk(rsa_key, "k1")]
    cloud.routes["/keys"] = Route(body=keys if shape == "list" else {"keys": keys})
    key = auth_module.get_cloud_pubkey(sign(rsa_key), cloud.url + "/keys")
    assert key.public_numbers() == rsa_key.public_key().public_numbers()


@pytest.mark.parametrize("body", [{"keys": []}, {"keys": None}, {}, None])
def test_empty_key_sets(cloud, rsa_key, auth_module, body):
    cloud.routes["/keys"] = Route(body=body)
    with pytest.raises(ValueError, match=f"^{INVALID}$"):
        auth_module.get_cloud_pubkey(sign(rsa_key), cloud.url + "/keys")
    assert cloud.count("/keys") == 1


def test_key_set_entries(cloud, rsa_key, other_rsa_key, auth_module):
    url = cloud.url + "/keys"
    good = rsa_jwk(rsa_key, "k1")

    def fetch(keys, token=None):
        auth_module.get_cloud_pubkey.cache.clear()
        cloud.routes["/keys"] = Route(body=keys)
        return auth_module.get_cloud_pubkey(token or sign(rsa_key), url)

    # The first entry with the kid wins; entries after the match are never read.
    assert fetch([good, rsa_jwk(other_rsa_key, "k1"), {"no": "kid"}, 5]).public_numbers() == \
        rsa_key.public_key().public_numbers()
    with pytest.raises(KeyError):
        fetch([{"no": "kid"}, good])
    with pytest.raises(TypeError):
        fetch([["not", "a", "mapping"], good])
    with pytest.raises(ValueError, match=f"^{INVALID}$"):
        fetch([dict(good, n=None)])
    for missing in ("n", "alg"):
        with pytest.raises(KeyError):
            fetch([{k: v for k, v in good.items() if k != missing}])
    # An elliptic-curve key has no modulus: KeyError, and through authenticate unchanged.
    with pytest.raises(KeyError):
        fetch([{"kid": "k1", "kty": "EC", "crv": "P-256", "x": "a", "y": "b", "alg": "ES256"}])
    # A key set entry that is no mapping reaches authenticate as TypeError: the invalid-token error.
    cloud.routes["/keys"] = Route(body=[[1]])
    auth_module.get_cloud_pubkey.cache.clear()
    with pytest.raises(ValueError, match=f"^{INVALID}$"):
        authenticate(sign(rsa_key))


def test_concurrent_misses_fetch_outside_the_lock(cloud, rsa_key, auth_module):
    """Two callers that miss the same key both fetch; neither waits on the other's request."""
    cloud.routes["/keys"].delay = 0.3
    token = sign(rsa_key)
    results = []
    threads = [threading.Thread(target=lambda: results.append(
        auth_module.get_cloud_pubkey(token, cloud.url + "/keys"))) for _ in range(2)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert time.monotonic() - start < 0.55
    assert cloud.count("/keys") == 2 and len(results) == 2
    assert len(auth_module.get_cloud_pubkey.cache) == 1


# ---------------------------------------------------------------------------------------------
# On premises


def test_dalvo_user_token(dalvo, ec_key, auth_module):
    token = sign(ec_key, {"email": "a@b", "uid": "u-7"}, alg="ES256", kid=None)
    info = authenticate(token)
    claims = jwt.decode(token, options={"verify_signature": False})
    assert info == {"name": None, "email": "a@b", "sub": "user-1", "iam_id": "u-7", "account": {"bss": "u-7"},
                    "iat": claims["iat"], "exp": claims["exp"]}
    assert list(info) == ["name", "email", "sub", "iam_id", "account", "iat", "exp"]
    authenticate(token)
    assert dalvo.count("/pem") == 1
    assert auth_module.get_dalvo_pubkey(dalvo.url + "/pem") == public_pem(ec_key)


def test_dalvo_empty_token_fetches_the_key_then_fails_in_the_library(dalvo):
    from zarn_kelpo_utils.common.security.authenticator import Authenticator

    with pytest.raises(jwt.DecodeError):
        Authenticator("Bearer").authenticate()
    assert dalvo.count("/pem") == 1


def test_dalvo_service_token(dalvo, auth_module):
    from zarn_kelpo_utils.common.security.authenticator import Authenticator
    from zarn_kelpo_utils.joblib.utils.constants import SERVICE_ID

    info = Authenticator("Bearer vexa-s3cr3t-service-token").authenticate()
    assert info == {"name": "internal-service", "email": "internal-service", "sub": "internal-service",
                    "sub_type": SERVICE_ID, "iam_id": "internal-service", "account": {"bss": "internal-service"}}
    assert list(info) == ["name", "email", "sub", "sub_type", "iam_id", "account"]
    for wrong in ("vexa-s3cr3t-service-tokeX", "vexa-s3cr3t", "vexa-s3cr3t-service-token-longer"):
        with pytest.raises(ValueError, match="^The service access token is invalid.$"):
            Authenticator("Bearer " + wrong).authenticate()
    assert dalvo.count("/pem") == 0
    # Without the prefix a token is a user token, even when it equals the file's text.
    with open(auth_module.VEXA_SERVICE_CREDENTIALS_PATH, "w", encoding="utf-8") as f:
        f.write("s3cr3t")
    with pytest.raises(jwt.DecodeError):
        Authenticator("Bearer s3cr3t").authenticate()
    # A file ending in a line break matches no token that comes through Authenticator.
    with open(auth_module.VEXA_SERVICE_CREDENTIALS_PATH, "w", encoding="utf-8") as f:
        f.write("vexa-s3cr3t-service-token\n")
    with pytest.raises(ValueError, match="^The service access token is invalid.$"):
        Authenticator("Bearer vexa-s3cr3t-service-token").authenticate()


def test_missing_credentials_file(dalvo, auth_module, monkeypatch, tmp_path):
    from zarn_kelpo_utils.common.security.authenticator import Authenticator

    monkeypatch.setattr(auth_module, "VEXA_SERVICE_CREDENTIALS_PATH", str(tmp_path / "absent"))
    with pytest.raises(FileNotFoundError):
        Authenticator("Bearer vexa-x").authenticate()


def test_truthy_non_flag_deployment_selects_on_premises(dalvo, ec_key, auth_module, monkeypatch):
    from zarn_kelpo_utils.common.security.authenticator import Authenticator

    monkeypatch.setattr(auth_module.Env, "is_dalvo", staticmethod(lambda: "yes"))
    a = Authenticator("Bearer " + sign(ec_key, alg="ES256"))
    assert a.is_dalvo == "yes" and a.authenticate()["sub"] == "user-1"


# ---------------------------------------------------------------------------------------------
# Secrets stay out of logs and errors


def test_nothing_logs_or_echoes_a_token_key_or_credentials(dalvo, cloud, rsa_key, ec_key, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG)
    good = sign(rsa_key, {"email": "x@y"})
    forged = sign(rsa_key)[:-8] + "AAAAAAAA"
    errors = []
    monkeypatch.setenv("ZK_DEPLOYMENT", "cloud")
    authenticate(good)
    for bad in (forged, sign(rsa_key, {"exp": 1})):
        try:
            authenticate(bad)
        except Exception as e:  # noqa: BLE001
            errors.append(f"{e!r} {e} {e.__context__!r}")
    monkeypatch.setenv("ZK_DEPLOYMENT", "dalvo")
    authenticate(sign(ec_key, alg="ES256"))
    authenticate("vexa-s3cr3t-service-token")
    try:
        authenticate("vexa-s3cr3t-wrong")
    except ValueError as e:
        errors.append(f"{e!r} {e}")
    text = caplog.text + "\n".join(errors)
    signatures = [t.rsplit(".", 1)[1] for t in (good, forged)]
    secrets = signatures + ["s3cr3t", public_pem(ec_key).splitlines()[1], rsa_jwk(rsa_key, "k")["n"][:40]]
    assert errors and not [s for s in secrets if s in text]


@pytest.mark.parametrize("deployment, prefix, message", [
    ("cloud", "", INVALID),
    ("dalvo", "", INVALID),
    ("dalvo", "vexa-", "The service access token is invalid."),
])
@pytest.mark.parametrize("where", [0, -1])
def test_a_token_without_utf8_form_is_refused_without_echoing_it(dalvo, rsa_key, ec_key, monkeypatch, deployment,
                                                                   prefix, message, where):
    monkeypatch.setenv("ZK_DEPLOYMENT", deployment)
    monkeypatch.setenv("ZK_CLOUD_IAM_PUBLIC_KEYS_URL", dalvo.url + "/keys")
    dalvo.routes["/keys"] = Route(body={"keys": [rsa_jwk(rsa_key, "k1")]})
    signed = sign(ec_key if deployment == "dalvo" else rsa_key, alg="ES256" if deployment == "dalvo" else "RS256")
    token = prefix + ("\ud800" + signed if where == 0 else signed + "\udfff")
    with pytest.raises(ValueError, match=f"^{message}$") as caught:
        authenticate(token)
    assert not echoes(caught.value, token.rsplit(".", 1)[1][:-1])
