// Helpers of the security modules' HTTP requests: RFC 3986 percent-encoding of URL values, the
// checks that keep a path value one segment and a header value sendable as given, and a client
// that is closed when the request is done.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include <string>

namespace glue {

namespace py = pybind11;
using pyhelp::raise;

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

// A percent-encoded value that is one path segment of its own. "." and ".." stay dot segments
// after encoding (they are unreserved), which clients and servers remove with the segment
// before them, and the empty value leaves no segment: either way the request, and the token it
// carries, would reach another endpoint. Refused before anything is sent.
inline py::str path_segment(py::handle text, const char *arg) {
    py::str encoded = percent_encode(text);
    const Py_ssize_t size = PyUnicode_GET_LENGTH(encoded.ptr());
    const auto *chars = static_cast<const char *>(PyUnicode_DATA(encoded.ptr()));  // ASCII
    if (size == 0 || (size <= 2 && chars[0] == '.' && chars[size - 1] == '.'))
        raise(PyExc_ValueError, std::string(arg) + " must not be '', '.' or '..': it would not stay one path segment "
                                                   "of the URL");
    return encoded;
}

// Whether `value` can be sent as a header value exactly as given: visible ASCII, with blanks or
// tabs only between other characters (leading and trailing ones are stripped by the receiver).
// Control characters, DEL and anything beyond ASCII are refused: the HTTP clients refuse some
// of them in errors that quote the whole value, encode others differently, and a receiver may
// split a line at some (NEL, VT, FF).
inline bool sendable_header_value(const char *bytes, std::size_t size) {
    if (size == 0) return true;
    auto blank = [](unsigned char c) { return c == ' ' || c == '\t'; };
    if (blank(static_cast<unsigned char>(bytes[0])) || blank(static_cast<unsigned char>(bytes[size - 1]))) return false;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
    }
    return true;
}

// Refuses a header value that cannot be sent as given, before anything is sent. The error names
// the header, never its value, which is often a credential. None is left to the client (which
// leaves such a header out).
inline void check_header_value(py::handle name, py::handle value) {
    if (value.is_none()) return;
    if (PyUnicode_Check(value.ptr())) {
        // Only ASCII can pass, and an ASCII str is its own UTF-8 (no encoding, no error to clear).
        if (PyUnicode_IS_ASCII(value.ptr()) &&
            sendable_header_value(static_cast<const char *>(PyUnicode_DATA(value.ptr())),
                                  static_cast<std::size_t>(PyUnicode_GET_LENGTH(value.ptr()))))
            return;
    } else if (PyBytes_Check(value.ptr())) {
        if (sendable_header_value(PyBytes_AS_STRING(value.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr()))))
            return;
    } else {
        pyhelp::raise(PyExc_TypeError,
                      pyhelp::format("Header {!r} must be str or bytes, not {}", name, Py_TYPE(value.ptr())->tp_name));
    }
    pyhelp::raise(PyExc_ValueError, pyhelp::format("Header {!r} holds a character that cannot be sent: a header value "
                                                   "is visible ASCII, with blanks or tabs only between other "
                                                   "characters.",
                                                   name));
}

// Every value of a mapping of headers, checked before it is sent.
inline void check_header_values(py::handle headers) {
    if (!PyDict_Check(headers.ptr())) return;  // left to the client
    for (auto item : py::reinterpret_borrow<py::dict>(headers)) check_header_value(item.first, item.second);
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
