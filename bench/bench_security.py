"""Token verification under load: 32 threads x 1,000 `authenticate` calls on warm caches, beside
bare PyJWT `decode` with the same key and options, in one run; and the same on a single thread
(5,000 calls), where the layer's own per-call cost shows without lock contention.

Not a native-vs-pandas case (`cases()` is empty, so bench/run.py passes over it).

    PYTHONPATH=build/dev/python:host python bench/bench_security.py [threads] [calls]
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt
from cryptography.hazmat.primitives.asymmetric import rsa


def cases():
    return []


def serve(body):
    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd, f"http://127.0.0.1:{httpd.server_address[1]}/keys"


def run_threads(threads, calls, work):
    errors = []
    barrier = threading.Barrier(threads + 1)

    def worker():
        barrier.wait()
        try:
            for _ in range(calls):
                work()
        except Exception as e:  # noqa: BLE001
            errors.append(type(e).__name__)

    pool = [threading.Thread(target=worker) for _ in range(threads)]
    for t in pool:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in pool:
        t.join()
    elapsed = time.perf_counter() - start
    return threads * calls / elapsed, errors


def main(threads=None, calls=None, rounds=3):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    jwk = json.loads(jwt.algorithms.RSAAlgorithm.to_jwk(key.public_key()))
    jwk.update(kid="k1", alg="RS256")
    httpd, url = serve(json.dumps({"keys": [jwk]}).encode())
    os.environ.update(ZK_DEPLOYMENT="cloud", ZK_CLOUD_IAM_PUBLIC_KEYS_URL=url)
    from zarn_kelpo_utils.common.security import authenticator
    from zarn_kelpo_utils.common.security.authenticator import ALL_ASYMMETRIC_ALGORITHMS, Authenticator

    token = jwt.encode({"sub": "u", "exp": int(time.time()) + 3600}, key, algorithm="RS256", headers={"kid": "k1"})
    bearer = "Bearer " + token
    public = authenticator.get_cloud_pubkey(token, url)  # warms the cache; the same key object
    options = {"verify_iat": False, "verify_exp": True, "verify_aud": False}

    def bare():
        jwt.decode(jwt=token, key=public, algorithms=ALL_ASYMMETRIC_ALGORITHMS, options=options)

    def ours():
        Authenticator(bearer).authenticate()

    get_cloud_pubkey = authenticator.get_cloud_pubkey

    def bare_with_cache():
        # The floor that the key cache sets: one hit of the locked TTL cache, then the decode.
        jwt.decode(jwt=token, key=get_cloud_pubkey(token, url), algorithms=ALL_ASYMMETRIC_ALGORITHMS, options=options)

    assert Authenticator(bearer).authenticate() == jwt.decode(token, public, algorithms=["RS256"])
    runs = [(threads, calls or 1000)] if threads else [(1, 5000), (32, 1000)]
    failed = False
    for count, per_thread in runs:
        best = {"bare": 0.0, "cached": 0.0, "ours": 0.0}
        all_errors = []
        for _ in range(rounds):  # interleaved, best of each
            for name, work in (("bare", bare), ("cached", bare_with_cache), ("ours", ours)):
                rate, errors = run_threads(count, per_thread, work)
                best[name] = max(best[name], rate)
                all_errors += errors
        overhead = best["bare"] / best["ours"] - 1
        print(f"{count} threads x {per_thread} calls, RS256 2048-bit, warm caches, best of {rounds}")
        print(f"  bare jwt.decode        {best['bare']:10.0f} /s")
        print(f"  bare + key cache hit   {best['cached']:10.0f} /s  (ratio {best['cached'] / best['bare']:.3f})")
        print(f"  Authenticator          {best['ours']:10.0f} /s")
        print(f"  ratio ours/bare        {best['ours'] / best['bare']:10.3f}  (overhead {overhead:+.1%})")
        print(f"  errors                 {len(all_errors)}")
        failed = failed or bool(all_errors)
    httpd.shutdown()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(*(int(a) for a in sys.argv[1:3])))
