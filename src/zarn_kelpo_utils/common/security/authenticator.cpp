// Bearer-token authentication. `Authenticator` takes the Authorization value of a request and
// hands the token to the validator of the deployment: `CloudTokenAuthenticator` verifies it with
// the identity provider's signing key for its "kid", `DalvoTokenAuthenticator` compares an
// internal service token with the service credentials file or verifies a user token with the
// platform's public key. PyJWT does all the cryptography; the two signing-key fetchers keep their
// results in cachetools TTL caches, each behind its own re-entrant lock that is never held across
// a request.
//
// The per-request path (construction, `authenticate`, the validators) calls out by vectorcall with
// interned names, so the layer adds little to the decode it wraps. Nothing here logs, and no error
// text carries a token, a key or the credentials.
#include "pyhelp/pyhelp.hpp"

#include "glue/http.hpp"

#include <array>
#include <cstddef>
#include <string>

namespace py = pybind11;
using namespace py::literals;
using namespace pyhelp;
using pyhelp::get_attr;
using pyhelp::set_attr;

namespace {

// Filled by the `ClassBuilder` calls in the module body, one per bound class. The per-request code
// never reads these handles; it finds the validator classes by name on the module instead.
ClassRef authenticator_class;
ClassRef cloud_class;
ClassRef dalvo_class;

// One refusal text serves the cloud key lookup, the on-premises user path and `authenticate`'s
// mapping of PyJWT and type errors, so most refusals read alike to a caller.
const char *const kInvalidToken = "The IAM token is invalid.";
const char *const kKeysFailed = "Failed while getting IAM public keys.";
// Internal service tokens open with the lower-cased product word of the credentials path.
const char *const kServiceTokenPrefix = "vexa-";

// "[Bb]earer" and the rest of its line; compiled once, held for the life of the process.
PyObject *bearer_pattern = nullptr;

// The names of the per-request path, interned once at load (held for the life of the process).
struct Names {
    // The fields are listed in exactly the order `intern_names` supplies them, because the
    // aggregate initializer matches them by position. `private_token` and `private_url` are the
    // mangled forms that Python gives `self.__access_token` and `self.__iam_public_keys_url`
    // inside `Authenticator`.
    PyObject *access_token, *iam_public_keys_url, *verify_exp, *audience, *is_dalvo, *private_token, *private_url;
    // `dalvo_class` and `cloud_class` are the attribute names used to look the validator classes
    // up on the module. They are not the `ClassRef` handles declared above.
    PyObject *search, *group, *strip, *validate, *env, *dalvo_url, *cloud_url, *dalvo_class, *cloud_class;
    // `one` is the integer 1, passed to `match.group` to pick the text after "Bearer".
    PyObject *cloud_pubkey, *dalvo_pubkey, *jwt, *decode, *algorithms, *verify_iat, *verify_aud, *one;
    // Tuples of keyword names for the vectorcalls. Each call passes zero positional arguments, so
    // every argument is matched to these names in order.
    PyObject *validator_keywords, *decode_keywords, *decode_audience_keywords;
};
// Stays null until the module body runs `intern_names`. Every function below dereferences it, so
// none may run before the module has loaded.
const Names *names = nullptr;

// The module body guards this call with `if (!names)`, so the set built on the first load is kept
// and never freed.
void intern_names() {
    using pyhelp::interned;
    using pyhelp::keyword_names;
    names = new Names{interned("access_token"), interned("iam_public_keys_url"), interned("verify_exp"),
                      interned("audience"), interned("is_dalvo"), interned(mangled_name("Authenticator", "__access_token").c_str()),
                      interned(mangled_name("Authenticator", "__iam_public_keys_url").c_str()),
                      interned("search"), interned("group"), interned("strip"), interned("validate"), interned("Env"),
                      interned("get_dalvo_iam_public_keys_url"), interned("get_cloud_iam_public_keys_url"),
                      interned("DalvoTokenAuthenticator"), interned("CloudTokenAuthenticator"),
                      interned("get_cloud_pubkey"), interned("get_dalvo_pubkey"), interned("jwt"), interned("decode"),
                      interned("ALL_ASYMMETRIC_ALGORITHMS"), interned("verify_iat"), interned("verify_aud"),
                      py::int_(1).release().ptr(),
                      keyword_names("access_token", "iam_public_keys_url", "verify_exp", "audience"),
                      keyword_names("jwt", "key", "algorithms", "options"),
                      keyword_names("jwt", "key", "algorithms", "options", "audience")};
}

// A module attribute looked up again at each use (tests and deployments replace them).
py::object module_attr(PyObject *name) { return get_attr(this_module(), name); }

// ---------------------------------------------------------------------------------------------
// Signing-key fetchers (wrapped by the caches at load)

py::object fetch(py::handle url) {
    // The client is the call's alone and is closed when it is done.
    glue::ClosingClient c{dep("RestUtil").attr("request_with_retry")("verify_ssl"_a = true)};
    // The `ClosingClient` closes the client when `c` leaves scope, which happens after `get` has
    // returned the response.
    return c.client.attr("get")(url);
}

// A token text without a UTF-8 form (a lone surrogate) is no token. The encoder's error would
// carry the whole text in its arguments, so it is refused with `message` alone first.
void require_utf8(py::handle token, const char *message) {
    // A non-str is let through so that later calls refuse it. For a str, a successful call also
    // caches its UTF-8 form on the object, which `dalvo_validate` later reads back.
    if (!PyUnicode_Check(token.ptr()) || PyUnicode_AsUTF8AndSize(token.ptr(), nullptr)) return;
    // Drops the encoder's error, which would carry the token text, before the fixed message is
    // raised.
    PyErr_Clear();
    raise(PyExc_ValueError, message);
}

// The body behind `get_cloud_pubkey`. The cache keys on both arguments, so each distinct token
// with the same URL is a separate entry.
py::object get_cloud_pubkey_body(py::object access_token, py::object iam_public_keys_url) {
    require_utf8(access_token, kInvalidToken);
    // The header is read without any signature check, only to learn which key the token names.
    py::object header = dep("jwt").attr("get_unverified_header")(access_token);
    py::object kid;
    try {
        kid = getitem(header, "kid");
    } catch (py::error_already_set &e) {
        // Errors outside `Exception`, such as `KeyboardInterrupt`, pass through unchanged. A
        // header with no "kid", or one that cannot be subscripted, becomes the fixed `ValueError`.
        if (!e.matches(PyExc_Exception)) throw;
        raise_while_handling(PyExc_ValueError, kInvalidToken, e);
    }

    // The network fetch happens only after a kid has been found, so a token whose header is
    // unusable costs no request.
    py::object response = fetch(iam_public_keys_url);
    if (!truthy(response.attr("ok"))) raise_plain(kKeysFailed);

    py::object keys = py::list();
    py::object body = response.attr("json")();
    // The body may be a bare list of keys or a dict with a non-empty "keys". Anything else leaves
    // `keys` empty, so no entry matches and the token is refused below.
    if (PyList_Check(body.ptr())) {
        keys = body;
    } else if (PyDict_Check(body.ptr()) && truthy(get_or_none(body, "keys"))) {
        keys = get_or_none(body, "keys");
    }

    py::object match;
    for (py::handle entry : py::iter(keys)) {
        // The first entry whose "kid" equals the token's is used. `getitem` raises if an entry has
        // no "kid" at all.
        if (eq(getitem(entry, "kid"), kid)) {
            match = py::reinterpret_borrow<py::object>(entry);
            break;
        }
    }
    if (!match) raise(PyExc_ValueError, kInvalidToken);
    // An entry whose "n" or "e" is null is refused as an invalid token, not handed to PyJWK.
    if (getitem(match, "n").is_none() || getitem(match, "e").is_none()) raise(PyExc_ValueError, kInvalidToken);
    // PyJWK builds the key for the entry's own "alg". Its `key` attribute is the object that
    // `jwt.decode` accepts.
    py::object jwk = dep("PyJWK")(match, "algorithm"_a = getitem(match, "alg"));
    return jwk.attr("key");
}

// The on-premises key does not depend on the token, so its cache is keyed by the URL alone. The
// key is returned as UTF-8 text.
py::object get_dalvo_pubkey_body(py::object iam_public_keys_url) {
    py::object response = fetch(iam_public_keys_url);
    if (!truthy(response.attr("ok"))) raise_plain(kKeysFailed);
    return response.attr("content").attr("decode")("utf-8");
}

// `get = cached(cache=TTLCache(maxsize=1024, ttl=7200), lock=lock)(body)`.
py::object cached_fetcher(py::module_ &m, py::object body, const char *lock_name) {
    // The lock is stored on the module under `lock_name`, for example "cloud_pubkey_cache_lock",
    // so it can be reached from outside.
    py::object lock = dep("RLock")();
    m.attr(lock_name) = lock;
    // Holds at most 1024 results, each kept for 7200 seconds from the time it was stored.
    py::object cache = dep("TTLCache")("maxsize"_a = 1024, "ttl"_a = 7200);
    py::object wrapper = dep("cached")("cache"_a = cache, "lock"_a = lock)(body);
    // With this set, the wrapper reports this module as its home rather than the module of the
    // decorator.
    wrapper.attr("__module__") = py::str(ZK_MODULE_NAME);
    return wrapper;
}

// ---------------------------------------------------------------------------------------------
// Token decoding shared by both validators

py::object decode(py::handle validator, py::handle token, py::handle key) {
    // Issued-at is never checked. Expiry is checked as the validator was told. Audience is checked
    // only when one was given.
    const Names &n = *names;
    py::object audience = get_attr(validator, n.audience);
    py::dict options;
    options[n.verify_iat] = py::bool_(false);
    options[n.verify_exp] = get_attr(validator, n.verify_exp);
    options[n.verify_aud] = py::bool_(!audience.is_none());
    // The algorithm list and `jwt` are looked up on every call, so a replaced module attribute
    // takes effect on the next decode.
    py::object algorithms = module_attr(n.algorithms);
    py::object decoder = get_attr(module_attr(n.jwt), n.decode);
    // The audience keyword is passed only when an audience is set. Without one, the four-name call
    // form is used and the audience check is switched off.
    if (audience.is_none())
        return pyhelp::vectorcall<4>(decoder, {token.ptr(), key.ptr(), algorithms.ptr(), options.ptr()}, 0,
                                       n.decode_keywords);
    return pyhelp::vectorcall<5>(decoder, {token.ptr(), key.ptr(), algorithms.ptr(), options.ptr(), audience.ptr()},
                                   0, n.decode_audience_keywords);
}

// Both validator classes share this initializer. `verify_exp` is stored as a bool, and `to_bool`
// raises for any value it cannot read as one.
void init_validator(py::handle self, py::handle access_token, py::handle iam_public_keys_url, py::handle verify_exp,
                    py::handle audience) {
    const Names &n = *names;
    set_attr(self, n.access_token, access_token);
    set_attr(self, n.iam_public_keys_url, iam_public_keys_url);
    set_attr(self, n.verify_exp, py::bool_(to_bool(verify_exp, "verify_exp")));
    set_attr(self, n.audience, audience);
}

py::object cloud_validate(py::handle self) {
    const Names &n = *names;
    py::object token = get_attr(self, n.access_token);
    py::object url = get_attr(self, n.iam_public_keys_url);
    // Passes two positional arguments to the cached `get_cloud_pubkey`, so a repeated token and
    // URL pair reuses its stored key.
    py::object key = pyhelp::vectorcall<2>(module_attr(n.cloud_pubkey), {token.ptr(), url.ptr()}, 2);
    // The decoded claims are returned unchanged as the identity.
    return decode(self, token, key);
}

// Equality of two byte strings in time that depends on their lengths only, not on where they
// first differ.
bool constant_time_equal(const char *a, std::size_t a_len, const char *b, std::size_t b_len) {
    const bool same_length = a_len == b_len;
    // When the lengths differ, the loop compares `a` with itself over `a_len` steps. `diff` starts
    // at 1, so the result is false. Example: "abc" against "abd" gives 'c'^'d' = 7, so false.
    const char *other = same_length ? b : a;  // compare `a` with itself when the lengths differ
    unsigned int diff = same_length ? 0u : 1u;
    for (std::size_t i = 0; i < a_len; ++i)
        diff |= static_cast<unsigned int>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(other[i]));
    return diff == 0;
}

py::str read_credentials(py::handle path) {
    // The whole file is read and the file closed on both paths. A read error is rethrown only
    // after the close.
    py::object file = builtin("open")(path, "r", "encoding"_a = "utf-8");
    py::object text;
    try {
        text = file.attr("read")();
    } catch (py::error_already_set &) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    // No whitespace is stripped, so the file's text must equal the token byte for byte, including
    // any trailing newline.
    return py::str(text);
}

// The fixed record returned for a valid service token. Every identity field is the
// internal-service name, and `sub_type` is `SERVICE_ID`.
py::dict service_user_info() {
    py::object internal = dep("INTERNAL_SERVICE");
    py::dict info;
    info["name"] = internal;
    info["email"] = internal;
    info["sub"] = internal;
    info["sub_type"] = dep("SERVICE_ID");
    info["iam_id"] = internal;
    py::dict account;
    account["bss"] = internal;
    info["account"] = account;
    return info;
}

py::object dalvo_validate(py::handle self) {
    const Names &n = *names;
    py::object token = get_attr(self, n.access_token);
    // A token with the service prefix never reaches PyJWT. The credentials file is read on every
    // such request, with no caching.
    if (truthy(token.attr("startswith")(kServiceTokenPrefix))) {
        require_utf8(token, "The service access token is invalid.");
        py::str secret = read_credentials(dep("VEXA_SERVICE_CREDENTIALS_PATH"));
        Py_ssize_t token_len = 0, secret_len = 0;
        // This reads the UTF-8 form that `require_utf8` has just made sure exists.
        const char *token_bytes = PyUnicode_AsUTF8AndSize(token.ptr(), &token_len);
        if (!token_bytes) throw py::error_already_set();
        const char *secret_bytes = PyUnicode_AsUTF8AndSize(secret.ptr(), &secret_len);
        if (!secret_bytes) throw py::error_already_set();
        if (!constant_time_equal(token_bytes, static_cast<std::size_t>(token_len), secret_bytes,
                                 static_cast<std::size_t>(secret_len)))
            raise(PyExc_ValueError, "The service access token is invalid.");
        return service_user_info();
    }
    py::object url = get_attr(self, n.iam_public_keys_url);
    // The key is fetched before the UTF-8 check, so a failed fetch is reported even for a token
    // that cannot be encoded.
    py::object key = pyhelp::vectorcall<1>(module_attr(n.dalvo_pubkey), {url.ptr()}, 1);
    require_utf8(token, kInvalidToken);
    py::object claims = decode(self, token, key);
    // Claims are mapped to the user record. "uid" serves as both `iam_id` and the account's `bss`,
    // and any absent claim becomes None.
    py::dict info;
    info["name"] = get_or_none(claims, "username");
    info["email"] = get_or_none(claims, "email");
    info["sub"] = get_or_none(claims, "sub");
    info["iam_id"] = get_or_none(claims, "uid");
    py::dict account;
    account["bss"] = get_or_none(claims, "uid");
    info["account"] = account;
    info["iat"] = get_or_none(claims, "iat");
    info["exp"] = get_or_none(claims, "exp");
    return info;
}

// ---------------------------------------------------------------------------------------------
// Authenticator

py::object get_access_token(py::handle self) { return get_attr(self, names->private_token); }

// Reads the mangled private attribute that `set_keys_url` writes.
py::object get_keys_url(py::handle self) { return get_attr(self, names->private_url); }

// Setter of `access_token`. The pattern is searched anywhere in the value, and group 1 runs to the
// end of the first line. Example: "Bearer  abc " gives "  abc ", stored as "abc".
void set_access_token(py::handle self, py::handle bearer_token) {
    const Names &n = *names;
    if (!truthy(bearer_token)) raise(PyExc_ValueError, kInvalidToken);
    py::object found = steal(PyObject_CallMethodOneArg(bearer_pattern, n.search, bearer_token.ptr()));
    if (found.is_none()) raise(PyExc_ValueError, kInvalidToken);
    py::object text = steal(PyObject_CallMethodOneArg(found.ptr(), n.group, n.one));
    set_attr(self, n.private_token, pyhelp::call_method(text, n.strip));
}

// Setter of `iam_public_keys_url`. An empty or None URL is refused.
void set_keys_url(py::handle self, py::handle iam_public_keys_url) {
    if (!truthy(iam_public_keys_url)) raise(PyExc_ValueError, "The IAM public keys url is invalid.");
    set_attr(self, names->private_url, iam_public_keys_url);
}

// The order matters: `is_dalvo` must be stored before the key URL is chosen from it.
void init_authenticator(py::handle self, py::handle bearer_token, py::handle verify_exp, py::handle audience) {
    const Names &n = *names;
    // This goes through the `access_token` property setter, so an invalid Authorization value
    // fails here at construction.
    set_attr(self, n.access_token, bearer_token);
    py::object env = module_attr(n.env);
    set_attr(self, n.is_dalvo, pyhelp::call_method(env, n.is_dalvo));
    const bool dalvo = truthy(get_attr(self, n.is_dalvo));
    // Assigning through the property makes an empty URL from the environment raise `ValueError`.
    set_attr(self, n.iam_public_keys_url, pyhelp::call_method(env, dalvo ? n.dalvo_url : n.cloud_url));
    set_attr(self, n.verify_exp, py::bool_(to_bool(verify_exp, "verify_exp")));
    set_attr(self, n.audience, audience);
}

py::object authenticate(py::handle self) {
    const Names &n = *names;
    try {
        // The validator class is looked up on the module by name on each call, so a replaced class
        // takes effect.
        py::object validator_class = module_attr(truthy(get_attr(self, n.is_dalvo)) ? n.dalvo_class : n.cloud_class);
        py::object token = get_attr(self, n.access_token), url = get_attr(self, n.iam_public_keys_url);
        py::object verify_exp = get_attr(self, n.verify_exp), audience = get_attr(self, n.audience);
        py::object validator = pyhelp::vectorcall<4>(
            validator_class, {token.ptr(), url.ptr(), verify_exp.ptr(), audience.ptr()}, 0, n.validator_keywords);
        return pyhelp::call_method(validator, n.validate);
    } catch (py::error_already_set &e) {
        py::object jwt = module_attr(n.jwt);
        if (e.matches(jwt.attr("ExpiredSignatureError"))) raise_while_handling(PyExc_ValueError, "The IAM Token expired.", e);
        if (e.matches(jwt.attr("InvalidAlgorithmError")) || e.matches(PyExc_TypeError) ||
            e.matches(PyExc_UnboundLocalError))
            raise_while_handling(PyExc_ValueError, kInvalidToken, e);
        throw;
    }
}

}  // namespace

ZK_MODULE(authenticator, m) {
    bind_module(m);
    m.doc() = "Bearer-token authentication with cached signing keys, for the cloud and on-premises deployments.";
    import_as(m, "re", "re");
    import_from(m, "threading", "RLock");
    import_as(m, "jwt", "jwt");
    import_from(m, "jwt.api_jwk", "PyJWK");
    import_from(m, "zarn_kelpo_utils.joblib.utils.environment", "Environment", "Env");
    import_from(m, "zarn_kelpo_utils.joblib.utils.rest_util", "RestUtil");
    import_from(m, "zarn_kelpo_utils.joblib.utils.constants", "SERVICE_ID");
    import_from(m, "cachetools", "cached");
    import_from(m, "cachetools", "TTLCache");

    // Read by `decode` at each call as the allowed list of asymmetric algorithms.
    m.attr("ALL_ASYMMETRIC_ALGORITHMS") = py::list(py::make_tuple("RS256", "RS384", "RS512", "ES256", "ES384", "ES512"));
    m.attr("INTERNAL_SERVICE") = py::str("internal-service");
    m.attr("VEXA_SERVICE_CREDENTIALS_PATH") = py::str("/etc/.secrets/svc-pwd");

    // Compiled once per process. `.` stops at a newline, so only the Authorization line is
    // captured.
    if (!bearer_pattern) bearer_pattern = dep("re").attr("compile")("[Bb]earer(.*)").release().ptr();
    if (!names) intern_names();

    {
        // `access_token` and `iam_public_keys_url` are properties, so every assignment, including
        // those in `__init__`, runs the checking setters.
        ClassBuilder cls(m, authenticator_class, "Authenticator", "Class to authenticate the user token.");
        cls.def_init(&init_authenticator, py::arg("bearer_token"), py::arg("verify_exp") = true,
                     py::arg("audience") = py::none(), R"doc(Take the bearer token of one request.

The deployment (cloud or on-premises) and the URL of its signing keys are read from the
environment once, here.

Parameters
----------
bearer_token : str
    The Authorization value as the request carried it: "Bearer <token>".
verify_exp : bool, default True
    Refuse a token whose expiry lies in the past.
audience : str, optional
    The audience the token must name; None leaves the token's audience unchecked.

Raises
------
ValueError
    ``bearer_token`` is empty or holds no "Bearer"/"bearer", or the environment gives no key
    URL.
TypeError
    ``bearer_token`` is not a str.
)doc")
            .def("authenticate", &authenticate, R"doc(Verify the token and return the caller's identity claims.

The signature is checked against the deployment's signing keys (fetched, then cached), with
the algorithms of ``ALL_ASYMMETRIC_ALGORITHMS``.

Returns
-------
dict
    The verified claims (cloud), or the user record of an on-premises user or service token,
    as ``User`` reads it.

Raises
------
ValueError
    The token is invalid or expired, or no signing key matches it.
jwt.InvalidTokenError
    Any other verification failure of PyJWT, such as a bad signature or audience.
)doc")
            .def_property("access_token", &get_access_token, &set_access_token, "bearer_token")
            .def_property("iam_public_keys_url", &get_keys_url, &set_keys_url, "iam_public_keys_url");
        cls.finish();
    }
    {
        ClassBuilder cls(m, cloud_class, "CloudTokenAuthenticator",
                         "Class to authenticate the access token in Cloud environment.");
        // Both validators take the same arguments, passed by keyword from `authenticate`.
        cls.def_init(&init_validator, py::arg("access_token"), py::arg("iam_public_keys_url"),
                     py::arg("verify_exp") = true, py::arg("audience") = py::none())
            .def("validate", &cloud_validate);
        cls.finish();
    }
    {
        ClassBuilder cls(m, dalvo_class, "DalvoTokenAuthenticator",
                         "Class to authenticate the access token in DALVO environment.");
        cls.def_init(&init_validator, py::arg("access_token"), py::arg("iam_public_keys_url"),
                     py::arg("verify_exp") = true, py::arg("audience") = py::none())
            .def("validate", &dalvo_validate);
        cls.finish();
    }

    // The bodies are wrapped in their caches and stored as module attributes. The validators look
    // these attributes up by name at each call.
    py::object cloud_body = pyhelp::function("get_cloud_pubkey", &get_cloud_pubkey_body, py::arg("access_token"),
                                             py::arg("iam_public_keys_url"));
    m.attr("get_cloud_pubkey") = cached_fetcher(m, cloud_body, "cloud_pubkey_cache_lock");
    py::object dalvo_body = pyhelp::function("get_dalvo_pubkey", &get_dalvo_pubkey_body, py::arg("iam_public_keys_url"));
    m.attr("get_dalvo_pubkey") = cached_fetcher(m, dalvo_body, "dalvo_pubkey_cache_lock");
}
