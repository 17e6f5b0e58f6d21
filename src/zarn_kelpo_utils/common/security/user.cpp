// `User`: the record of a service request's caller, built from the `user_info` mapping that token
// authentication returns. Every value is asked of the mapping's `get` afresh at each use, and a
// falsy value takes its fallback, whatever the fallback holds.
#include "pyhelp/pyhelp.hpp"

#include <string>

namespace py = pybind11;
using namespace pyhelp;

namespace {

ClassRef this_class;

const std::string kFlag = mangled_name("User", "__is_service_id");

py::object u(py::handle mapping, const char *key) { return get_or_none(mapping, key); }

// `mapping.get(first) or mapping.get(second)`.
py::object or_else(py::handle mapping, const char *first, const char *second) {
    py::object value = u(mapping, first);
    return truthy(value) ? value : u(mapping, second);
}

py::object get_is_service_id(py::object self) { return self.attr(kFlag.c_str()); }

void set_is_service_id(py::object self, py::object type) {
    bool flag = false;
    if (truthy(type)) {
        py::object service_id = dep("SERVICE_ID");
        flag = eq(type.attr("lower")(), service_id.attr("lower")());
    }
    self.attr(kFlag.c_str()) = py::bool_(flag);
}

void init(py::object self, py::object user) {
    if (truthy(u(user, "authn"))) {
        py::object authn = u(user, "authn");
        self.attr("iam_id") = u(authn, "iam_id");
        self.attr("name") = u(authn, "name");
        self.attr("email") = or_else(authn, "email", "sub");
        self.attr("sub") = u(authn, "sub");
    } else {
        self.attr("iam_id") = or_else(user, "iam_id", "sub");
        self.attr("name") = or_else(user, "displayName", "name");
        self.attr("email") = or_else(user, "email", "sub");
        self.attr("sub") = u(user, "sub");
    }
    self.attr("bss_account_id") =
        truthy(u(user, "account")) ? u(u(user, "account"), "bss") : u(user, "accountId");
    self.attr("identifier") = or_else(user, "identifier", "sub");
    self.attr("realm_name") = truthy(u(user, "idp")) ? u(u(user, "idp"), "realmName") : u(user, "realmid");
    // Through the property, as an assignment in the constructor would go.
    self.attr("is_service_id") = or_else(user, "sub_type", "entityType");
    self.attr("iat") = u(user, "iat");
    self.attr("exp") = u(user, "exp");
    self.attr("plan_name") = py::none();
    self.attr("plan_id") = py::none();
    self.attr("crn") = py::none();
}

}  // namespace

ZK_MODULE(user, m) {
    bind_module(m);
    m.doc() = "The user record of a service request's caller, built from verified identity claims.";
    import_from(m, "zarn_kelpo_utils.joblib.utils.constants", "SERVICE_ID");

    ClassBuilder cls(m, this_class, "User", "Class that holds the user information");
    cls.def_init(&init, py::arg("user"));
    cls.def_property("is_service_id", &get_is_service_id, &set_is_service_id, "type");
    cls.finish();
}
