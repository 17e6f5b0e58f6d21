"""Keys, tokens and HTTP servers on 127.0.0.1 for the security clients' tests."""
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa


class Route:
    def __init__(self, status=200, body=b"", content_type="application/json", delay=0.0):
        self.status = status
        self.body = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.content_type = content_type
        self.delay = delay


class Server:
    """A real HTTP server: routes by path (query ignored), records every request."""

    def __init__(self):
        self.routes = {}
        self.requests = []  # (path with query, headers)
        self.lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                with server.lock:
                    server.requests.append((self.path, dict(self.headers)))
                route = server.routes.get(self.path.split("?", 1)[0], Route(404, b"{}"))
                if route.delay:
                    time.sleep(route.delay)
                self.send_response(route.status)
                self.send_header("Content-Type", route.content_type)
                self.send_header("Content-Length", str(len(route.body)))
                self.end_headers()
                self.wfile.write(route.body)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        # A short poll, so that stop() returns at once rather than after half a second.
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.01,), daemon=True)
        self.thread.start()

    def count(self, path):
        with self.lock:
            return sum(1 for p, _ in self.requests if p.split("?", 1)[0] == path)

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


@pytest.fixture
def server():
    s = Server()
    yield s
    s.stop()


def public_pem(private_key):
    return private_key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
    ).decode()


@pytest.fixture(scope="session")
def rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


@pytest.fixture(scope="session")
def other_rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


@pytest.fixture(scope="session")
def ec_key():
    return ec.generate_private_key(ec.SECP256R1())


def rsa_jwk(private_key, kid, alg="RS256"):
    jwk = json.loads(jwt.algorithms.RSAAlgorithm.to_jwk(private_key.public_key()))
    jwk.update(kid=kid, alg=alg, use="sig")
    return jwk


def sign(private_key, claims=None, alg="RS256", kid="k1", **extra_headers):
    headers = dict(extra_headers)
    if kid is not None:
        headers["kid"] = kid
    payload = {"sub": "user-1", "iat": int(time.time()), "exp": int(time.time()) + 600}
    payload.update(claims or {})
    return jwt.encode(payload, private_key, algorithm=alg, headers=headers)


@pytest.fixture
def auth_module():
    from zarn_kelpo_utils.common.security import authenticator

    authenticator.get_cloud_pubkey.cache.clear()
    authenticator.get_dalvo_pubkey.cache.clear()
    yield authenticator
    authenticator.get_cloud_pubkey.cache.clear()
    authenticator.get_dalvo_pubkey.cache.clear()


@pytest.fixture
def cloud(server, rsa_key, other_rsa_key, monkeypatch, auth_module):
    """Cloud deployment whose key set at /keys holds two RSA keys, k0 and k1 (the signing key)."""
    server.routes["/keys"] = Route(body={"keys": [rsa_jwk(other_rsa_key, "k0"), rsa_jwk(rsa_key, "k1")]})
    monkeypatch.setenv("ZK_DEPLOYMENT", "cloud")
    monkeypatch.setenv("ZK_CLOUD_IAM_PUBLIC_KEYS_URL", server.url + "/keys")
    return server


@pytest.fixture
def dalvo(server, ec_key, monkeypatch, tmp_path, auth_module):
    """On-premises deployment: EC public key at /pem, credentials file in a temporary folder."""
    server.routes["/pem"] = Route(body=public_pem(ec_key).encode(), content_type="text/plain")
    monkeypatch.setenv("ZK_DEPLOYMENT", "dalvo")
    monkeypatch.setenv("ZK_DALVO_IAM_PUBLIC_KEYS_URL", server.url + "/pem")
    secret = tmp_path / "svc-pwd"
    secret.write_text("vexa-s3cr3t-service-token", encoding="utf-8")
    monkeypatch.setattr(auth_module, "VEXA_SERVICE_CREDENTIALS_PATH", str(secret))
    return server


@pytest.fixture
def gateway(server, monkeypatch):
    monkeypatch.setenv("ZK_GATEWAY_URL", server.url + "/")
    return server


def echoes(error, secret):
    """Whether `secret` shows anywhere in an error: its text, repr and arguments, along every
    cause and context it links to."""
    pending, seen = [error], set()
    while pending:
        error = pending.pop()
        if error is None or id(error) in seen:
            continue
        seen.add(id(error))
        if any(secret in text for text in [str(error), repr(error)] + [repr(a) for a in error.args]):
            return True
        pending += [error.__cause__, error.__context__]
    return False
