// `Gavrosh`: the entitlement record of the caller that a bearer token identifies, for one
// service instance, from the service gateway.
#include "pyhelp/pyhelp.hpp"

#include "glue/http.hpp"

namespace py = pybind11;
using namespace py::literals;
using namespace pyhelp;

namespace {

ClassRef this_class;

void init(py::object self, py::object bearer_token, py::object data_mart_id, py::object accept_language,
          py::object project_id, py::object space_id, py::object enable_task_credentials) {
    self.attr("bearer_token") = bearer_token;
    self.attr("data_mart_id") = data_mart_id;
    self.attr("project_id") = project_id;
    self.attr("space_id") = space_id;
    self.attr("accept_language") = accept_language;
    // The gateway URL is read once, here, so a later change to the environment does not move an
    // existing instance; a gateway URL G gives "G/v1/entitlements".
    self.attr("entitlements_url") = format("{}/v1/entitlements", dep("Env").attr("get_gateway_url")());
    self.attr("enable_task_credentials") = enable_task_credentials;
}

// Only the value is percent-encoded, not the name. `require_str` rejects a non-str value under the
// argument's name, before any request is built.
py::str item(const char *name, py::handle text, const char *arg) {
    require_str(text, arg);
    return py::str(std::string(name) + "=") + glue::percent_encode(text);
}

// `instance_id` is always first and required. Project, space and task-credential parameters are
// added only when truthy, so None and "" are left out. With data_mart_id "d", project_id None and
// space_id "s", the query is "instance_id=d&space_id=s".
py::str get_query_params(py::object self) {
    py::list items;
    items.append(item("instance_id", self.attr("data_mart_id"), "data_mart_id"));
    py::object project_id = self.attr("project_id");
    if (truthy(project_id)) items.append(item("project_id", project_id, "project_id"));
    py::object space_id = self.attr("space_id");
    if (truthy(space_id)) items.append(item("space_id", space_id, "space_id"));
    py::object task_credentials = self.attr("enable_task_credentials");
    // A truthy value goes through `str` and is then lowered, so True is sent as
    // "enable_task_credentials=true".
    if (truthy(task_credentials))
        items.append(item("enable_task_credentials", py::str(task_credentials).attr("lower")(),
                          "enable_task_credentials"));
    return py::str("&").attr("join")(items);
}

// The token and language go out exactly as stored; no scheme word is added to Authorization.
py::dict get_headers(py::object self) {
    py::dict headers;
    headers["Authorization"] = self.attr("bearer_token");
    headers["Accept"] = "application/json";
    headers["Content-Type"] = "application/json";
    headers["Accept-Language"] = self.attr("accept_language");
    return headers;
}

// Records whose `key` entry equals `data_mart_id`, in list order; every record is compared.
py::list matching(py::object self, py::handle records, const char *key) {
    py::list found;
    for (py::handle record : py::iter(records))
        if (eq(get_or_none(record, key), self.attr("data_mart_id"))) found.append(record);
    return found;
}

py::object get_entitlement(py::object self) {
    // The query and headers are rebuilt from the current attributes on each call, so changes made
    // after construction are used.
    py::object query = private_op(self, "Gavrosh", "__get_query_params")();
    py::str url = format("{}?{}", self.attr("entitlements_url"), query);
    py::object headers = private_op(self, "Gavrosh", "__get_headers")();
    glue::check_header_values(headers);  // before a client exists: nothing is sent
    py::object response;
    py::object body;
    {
        // The client lives only in this block: ClosingClient closes it when the block ends, also
        // when the status check raises, and before the records are searched.
        glue::ClosingClient c{dep("RestUtil").attr("request_with_retry")("verify_ssl"_a = true)};
        response = c.client.attr("get")(url, "headers"_a = headers);
        // A failing answer raises before its body is read, whatever its status code.
        if (!truthy(response.attr("ok"))) raise_plain("Failed while getting user entitlement.");
        body = response.attr("json")();
    }
    py::list result;
    // A body without "entitlements.ai_brindle" gives None here, which ends in "does not exist"
    // below.
    py::object records = dep("get")(body, "entitlements.ai_brindle", py::none());
    if (truthy(records)) {
        // Matches on "id" win. "service_instance_guid" is tried only when no record has a matching
        // "id". Of several matches, the earliest in the gateway's list is returned.
        result = matching(self, records, "id");
        if (result.empty()) result = matching(self, records, "service_instance_guid");
    }
    if (result.empty()) raise_plain("The user entitlement does not exist.");
    return result[0];
}

}  // namespace

ZK_MODULE(gavrosh, m) {
    bind_module(m);
    m.doc() = "The caller's entitlement record for one service instance, from the service gateway.";
    // The imported names are what the `dep` lookups above use: "Env", "RestUtil" and "get".
    import_from(m, "zarn_kelpo_utils.joblib.utils.environment", "Environment", "Env");
    import_from(m, "zarn_kelpo_utils.joblib.utils.rest_util", "RestUtil");
    import_from(m, "zarn_kelpo_utils.joblib.utils.python_utils", "get");

    ClassBuilder cls(m, this_class, "Gavrosh");
    cls.def_init(&init, py::arg("bearer_token"), py::arg("data_mart_id"), py::arg("accept_language"),
                 py::arg("project_id"), py::arg("space_id"), py::arg("enable_task_credentials") = py::none(),
                 R"doc(Address the caller's entitlement for one service instance.

The gateway URL is read from the environment once, here; nothing is sent.

Parameters
----------
bearer_token : str
    The Authorization value, sent as given.
data_mart_id : str
    The service instance whose entitlement is wanted.
accept_language : str
    The Accept-Language value, sent as given.
project_id : str or None
    Project scope; a falsy value for none.
space_id : str or None
    Space scope; a falsy value for none.
enable_task_credentials : bool or str, optional
    Sent in lower case when truthy.
)doc")
        .def("get_entitlement", &get_entitlement, R"doc(Fetch the caller's entitlement record for ``data_mart_id``.

Returns
-------
dict
    The first entitlement record whose "id" (else whose "service_instance_guid") equals
    ``data_mart_id``, as the gateway sent it.

Raises
------
Exception
    "Failed while getting user entitlement." when the gateway's answer is a failure, and
    "The user entitlement does not exist." when no record matches.
)doc")
        .def_private("__get_query_params", &get_query_params)
        .def_private("__get_headers", &get_headers);
    // The class is complete only after this call, once the initialiser, the public method and both
    // private methods are bound.
    cls.finish();
}
