"""Service security clients: a key endpoint and a gateway on 127.0.0.1, a token signed with a
fresh key, authentication with the user record, a refused forged token, and an API-key fetch,
blocking and asynchronous.

Run: make demo   (or, after `make install`: .venv/bin/python examples/security_demo.py)
"""
import asyncio
import json
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt
from cryptography.hazmat.primitives.asymmetric import rsa


def start_server(routes):
    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            body = routes.get(self.path.split("?", 1)[0])
            self.send_response(200 if body is not None else 404)
            payload = json.dumps(body if body is not None else {}).encode()
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def log_message(self, *args):
            pass

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd, f"http://127.0.0.1:{httpd.server_address[1]}"


def main():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    jwk = json.loads(jwt.algorithms.RSAAlgorithm.to_jwk(key.public_key()))
    jwk.update(kid="demo-key", alg="RS256")
    routes = {"/keys": {"keys": [jwk]}, "/brindle/v2/credentials/acc-42": {"api_key": "demo-api-key"}}
    httpd, base = start_server(routes)
    os.environ.update(ZK_DEPLOYMENT="cloud", ZK_CLOUD_IAM_PUBLIC_KEYS_URL=base + "/keys", ZK_GATEWAY_URL=base)

    from zarn_kelpo_utils.common.security.authenticator import Authenticator
    from zarn_kelpo_utils.common.security.jomvar import Jomvar
    from zarn_kelpo_utils.common.security.user import User

    now = int(time.time())
    claims = {"sub": "user-42", "iam_id": "IBMid-42", "name": "Ada", "email": "ada@example.com",
              "account": {"bss": "acc-42"}, "iat": now, "exp": now + 600}
    token = jwt.encode(claims, key, algorithm="RS256", headers={"kid": "demo-key"})
    user = User(Authenticator("Bearer " + token).authenticate())
    print("authenticated:", {k: v for k, v in vars(user).items() if not k.startswith("_")},
          "is_service_id:", user.is_service_id)

    forger = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    forged = jwt.encode(claims, forger, algorithm="RS256", headers={"kid": "demo-key"})
    try:
        Authenticator("Bearer " + forged).authenticate()
    except jwt.InvalidSignatureError as e:
        print("forged token refused:", type(e).__name__, e)

    client = Jomvar(token, user.bss_account_id, user.iam_id)
    # A key is a secret: only whether it arrived and its length are shown.
    for how, api_key in (("blocking", client.get_apikey()), ("async", asyncio.run(client.get_apikey_async()))):
        print(f"api key ({how}): received, {len(api_key)} characters")
    httpd.shutdown()
    httpd.server_close()


if __name__ == "__main__":
    main()
