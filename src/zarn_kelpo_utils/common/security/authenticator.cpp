// Bearer-token authentication. `Authenticator` takes the Authorization value of a request and
// hands the token to the validator of the deployment: `CloudTokenAuthenticator` verifies it with
// the identity provider's signing key for its "kid", `DalvoTokenAuthenticator` compares an
// internal service token with the service credentials file or verifies a user token with the
// platform's public key. PyJWT does all the cryptography; the two signing-key fetchers keep their
// results in cachetools TTL caches, each behind its own re-entrant lock that is never held across
// a request.
//
// Nothing here logs, and no error text carries a token, a key or the credentials.
#include "pyhelp/pyhelp.hpp"

#include "zarn_kelpo_utils/common/security/http_helpers.hpp"

#include <cstddef>
#include <string>

namespace py = pybind11;
using namespace py::literals;
using namespace pyhelp;

namespace {

ClassRef authenticator_class;
ClassRef cloud_class;
ClassRef dalvo_class;

const char *const kInvalidToken = "The IAM token is invalid.";
const char *const kKeysFailed = "Failed while getting IAM public keys.";
// Internal service tokens open with the lower-cased product word of the credentials path.
const char *const kServiceTokenPrefix = "vexa-";

const char *const kAccessToken = "_Authenticator__access_token";
const char *const kKeysUrl = "_Authenticator__iam_public_keys_url";

// "[Bb]earer" and the rest of its line; compiled once, held for the life of the process.
PyObject *bearer_pattern = nullptr;

// `raise type(message)` inside the handler of `caught`: the caught error becomes the new one's
// context, and only that (an exception the caller was handling is not spliced in).
[[noreturn]] void raise_while_handling(PyObject *type, const char *message, py::error_already_set &caught) {
    py::object exc = steal(PyObject_CallOneArg(type, py::str(message).ptr()));
    py::object context = caught.value();
    PyException_SetContext(exc.ptr(), context.release().ptr());  // steals the reference
    PyErr_Restore(py::handle(type).inc_ref().ptr(), exc.release().ptr(), nullptr);
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// Signing-key fetchers (wrapped by the caches at load)

py::object fetch(py::handle url) {
    // The client is the call's alone and is closed when it is done.
    security::ClosingClient c{dep("RestUtil").attr("request_with_retry")("verify_ssl"_a = true)};
    return c.client.attr("get")(url);
}

py::object get_cloud_pubkey_body(py::object access_token, py::object iam_public_keys_url) {
    py::object header = dep("jwt").attr("get_unverified_header")(access_token);
    py::object kid;
    try {
        kid = getitem(header, "kid");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_while_handling(PyExc_ValueError, kInvalidToken, e);
    }

    py::object response = fetch(iam_public_keys_url);
    if (!truthy(response.attr("ok"))) raise_plain(kKeysFailed);

    py::object keys = py::list();
    py::object body = response.attr("json")();
    if (PyList_Check(body.ptr())) {
        keys = body;
    } else if (PyDict_Check(body.ptr()) && truthy(get_or_none(body, "keys"))) {
        keys = get_or_none(body, "keys");
    }

    py::object match;
    for (py::handle entry : py::iter(keys)) {
        if (eq(getitem(entry, "kid"), kid)) {
            match = py::reinterpret_borrow<py::object>(entry);
            break;
        }
    }
    if (!match) raise(PyExc_ValueError, kInvalidToken);
    if (getitem(match, "n").is_none() || getitem(match, "e").is_none()) raise(PyExc_ValueError, kInvalidToken);
    py::object jwk = dep("PyJWK")(match, "algorithm"_a = getitem(match, "alg"));
    return jwk.attr("key");
}

py::object get_dalvo_pubkey_body(py::object iam_public_keys_url) {
    py::object response = fetch(iam_public_keys_url);
    if (!truthy(response.attr("ok"))) raise_plain(kKeysFailed);
    return response.attr("content").attr("decode")("utf-8");
}

// `get = cached(cache=TTLCache(maxsize=1024, ttl=7200), lock=lock)(body)`.
py::object cached_fetcher(py::module_ &m, py::object body, const char *lock_name) {
    py::object lock = dep("RLock")();
    m.attr(lock_name) = lock;
    py::object cache = dep("TTLCache")("maxsize"_a = 1024, "ttl"_a = 7200);
    py::object wrapper = dep("cached")("cache"_a = cache, "lock"_a = lock)(body);
    wrapper.attr("__module__") = py::str(ZK_MODULE_NAME);
    return wrapper;
}

// ---------------------------------------------------------------------------------------------
// Token decoding shared by both validators

py::object decode(py::handle validator, py::handle token, py::handle key) {
    py::object audience = validator.attr("audience");
    py::dict options;
    options["verify_iat"] = py::bool_(false);
    options["verify_exp"] = validator.attr("verify_exp");
    options["verify_aud"] = py::bool_(!audience.is_none());
    py::dict kwargs;
    kwargs["jwt"] = token;
    kwargs["key"] = key;
    kwargs["algorithms"] = dep("ALL_ASYMMETRIC_ALGORITHMS");
    kwargs["options"] = options;
    if (!audience.is_none()) kwargs["audience"] = audience;
    return dep("jwt").attr("decode")(**kwargs);
}

void init_validator(py::object self, py::object access_token, py::object iam_public_keys_url, py::object verify_exp,
                    py::object audience) {
    self.attr("access_token") = access_token;
    self.attr("iam_public_keys_url") = iam_public_keys_url;
    self.attr("verify_exp") = py::bool_(to_bool(verify_exp, "verify_exp"));
    self.attr("audience") = audience;
}

py::object cloud_validate(py::object self) {
    py::object token = self.attr("access_token");
    py::object key = dep("get_cloud_pubkey")(token, self.attr("iam_public_keys_url"));
    return decode(self, token, key);
}

// Equality of two byte strings in time that depends on their lengths only, not on where they
// first differ.
bool constant_time_equal(const char *a, std::size_t a_len, const char *b, std::size_t b_len) {
    const bool same_length = a_len == b_len;
    const char *other = same_length ? b : a;  // compare `a` with itself when the lengths differ
    unsigned int diff = same_length ? 0u : 1u;
    for (std::size_t i = 0; i < a_len; ++i)
        diff |= static_cast<unsigned int>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(other[i]));
    return diff == 0;
}

py::str read_credentials(py::handle path) {
    py::object file = builtin("open")(path, "r", "encoding"_a = "utf-8");
    py::object text;
    try {
        text = file.attr("read")();
    } catch (py::error_already_set &) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return py::str(text);
}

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

py::object dalvo_validate(py::object self) {
    py::object token = self.attr("access_token");
    if (truthy(token.attr("startswith")(kServiceTokenPrefix))) {
        py::str secret = read_credentials(dep("VEXA_SERVICE_CREDENTIALS_PATH"));
        Py_ssize_t token_len = 0, secret_len = 0;
        const char *token_bytes = PyUnicode_AsUTF8AndSize(token.ptr(), &token_len);
        if (!token_bytes) throw py::error_already_set();
        const char *secret_bytes = PyUnicode_AsUTF8AndSize(secret.ptr(), &secret_len);
        if (!secret_bytes) throw py::error_already_set();
        if (!constant_time_equal(token_bytes, static_cast<std::size_t>(token_len), secret_bytes,
                                 static_cast<std::size_t>(secret_len)))
            raise(PyExc_ValueError, "The service access token is invalid.");
        return service_user_info();
    }
    py::object key = dep("get_dalvo_pubkey")(self.attr("iam_public_keys_url"));
    py::object claims = decode(self, token, key);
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

py::object get_access_token(py::object self) { return self.attr(kAccessToken); }

void set_access_token(py::object self, py::object bearer_token) {
    if (!truthy(bearer_token)) raise(PyExc_ValueError, kInvalidToken);
    py::object found = steal(PyObject_CallMethod(bearer_pattern, "search", "O", bearer_token.ptr()));
    if (found.is_none()) raise(PyExc_ValueError, kInvalidToken);
    self.attr(kAccessToken) = found.attr("group")(1).attr("strip")();
}

py::object get_keys_url(py::object self) { return self.attr(kKeysUrl); }

void set_keys_url(py::object self, py::object iam_public_keys_url) {
    if (!truthy(iam_public_keys_url)) raise(PyExc_ValueError, "The IAM public keys url is invalid.");
    self.attr(kKeysUrl) = iam_public_keys_url;
}

void init_authenticator(py::object self, py::object bearer_token, py::object verify_exp, py::object audience) {
    self.attr("access_token") = bearer_token;
    py::object env = dep("Env");
    self.attr("is_dalvo") = env.attr("is_dalvo")();
    if (truthy(self.attr("is_dalvo")))
        self.attr("iam_public_keys_url") = env.attr("get_dalvo_iam_public_keys_url")();
    else
        self.attr("iam_public_keys_url") = env.attr("get_cloud_iam_public_keys_url")();
    self.attr("verify_exp") = py::bool_(to_bool(verify_exp, "verify_exp"));
    self.attr("audience") = audience;
}

py::object authenticate(py::object self) {
    try {
        py::object validator_class =
            truthy(self.attr("is_dalvo")) ? dep("DalvoTokenAuthenticator") : dep("CloudTokenAuthenticator");
        py::object validator = validator_class(
            "access_token"_a = self.attr("access_token"), "iam_public_keys_url"_a = self.attr("iam_public_keys_url"),
            "verify_exp"_a = self.attr("verify_exp"), "audience"_a = self.attr("audience"));
        return validator.attr("validate")();
    } catch (py::error_already_set &e) {
        py::object jwt = dep("jwt");
        if (e.matches(jwt.attr("ExpiredSignatureError"))) raise_while_handling(PyExc_ValueError, "The IAM Token expired.", e);
        if (e.matches(jwt.attr("InvalidAlgorithmError")) || e.matches(PyExc_TypeError) ||
            e.matches(PyExc_UnboundLocalError))
            raise_while_handling(PyExc_ValueError, kInvalidToken, e);
        throw;
    }
}

py::object property(py::handle cls, const char *name, py::object (*getter)(py::object),
                    void (*setter)(py::object, py::object), const char *setter_arg) {
    py::cpp_function get(getter, py::name(name), py::is_method(cls));
    py::cpp_function set(setter, py::name(name), py::is_method(cls), py::arg(setter_arg));
    return builtin("property")(get, set);
}

}  // namespace

PYBIND11_MODULE(authenticator, m) {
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

    m.attr("ALL_ASYMMETRIC_ALGORITHMS") = py::list(py::make_tuple("RS256", "RS384", "RS512", "ES256", "ES384", "ES512"));
    m.attr("INTERNAL_SERVICE") = py::str("internal-service");
    m.attr("VEXA_SERVICE_CREDENTIALS_PATH") = py::str("/etc/.secrets/svc-pwd");

    if (!bearer_pattern) bearer_pattern = dep("re").attr("compile")("[Bb]earer(.*)").release().ptr();

    {
        ClassBuilder cls(m, authenticator_class, "Authenticator", "Class to authenticate the user token.");
        cls.def_init(&init_authenticator, py::arg("bearer_token"), py::arg("verify_exp") = true,
                     py::arg("audience") = py::none())
            .def("authenticate", &authenticate)
            .attr("access_token", property(cls.type(), "access_token", &get_access_token, &set_access_token, "bearer_token"))
            .attr("iam_public_keys_url",
                  property(cls.type(), "iam_public_keys_url", &get_keys_url, &set_keys_url, "iam_public_keys_url"));
        cls.finish();
    }
    {
        ClassBuilder cls(m, cloud_class, "CloudTokenAuthenticator",
                         "Class to authenticate the access token in Cloud environment.");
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

    py::cpp_function cloud_body(&get_cloud_pubkey_body, py::name("get_cloud_pubkey"), py::arg("access_token"),
                                py::arg("iam_public_keys_url"));
    m.attr("get_cloud_pubkey") = cached_fetcher(m, cloud_body, "cloud_pubkey_cache_lock");
    py::cpp_function dalvo_body(&get_dalvo_pubkey_body, py::name("get_dalvo_pubkey"), py::arg("iam_public_keys_url"));
    m.attr("get_dalvo_pubkey") = cached_fetcher(m, dalvo_body, "dalvo_pubkey_cache_lock");
}
