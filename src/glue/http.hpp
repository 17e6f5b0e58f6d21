// Helpers of the security modules' HTTP requests: RFC 3986 percent-encoding of URL values and a
// client that is closed when the request is done.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include <string>

namespace glue {

namespace py = pybind11;

// Every UTF-8 byte outside the unreserved set (letters, digits, "-", ".", "_", "~") becomes %XX,
// so a value stays one path segment or one query value. `text` must be a str.
inline py::str percent_encode(py::handle text) {
    Py_ssize_t size = 0;
    const char *bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!bytes) throw py::error_already_set();
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(static_cast<std::size_t>(size) * 3);
    for (Py_ssize_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return py::str(out);
}

// The client of one request is closed once the request is done, whatever happened, so no
// connection outlives the call. A failing close is reported as unraisable and does not replace
// the call's own result or error.
struct ClosingClient {
    py::object client;
    ~ClosingClient() {
        if (!client || !PyObject_HasAttrString(client.ptr(), "close")) return;
        py::error_scope keep_pending;
        try {
            client.attr("close")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("closing an HTTP client");
        }
    }
};

}  // namespace glue
