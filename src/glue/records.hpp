// The constraint record that every constraint kind of both families writes.
#pragma once

#include <pybind11/pybind11.h>

namespace glue {

namespace py = pybind11;

// {"name", "id", "kind", "columns", "content"}, in this order; "name" and "kind" are the values
// of the enumeration members. The record holds the constraint's own lists and mappings.
inline py::dict constraint_record(py::handle self, py::object columns) {
    py::dict record;
    record["name"] = self.attr("name").attr("value");
    record["id"] = self.attr("id");
    record["kind"] = self.attr("kind").attr("value");
    record["columns"] = std::move(columns);
    record["content"] = self.attr("content");
    return record;
}

inline py::dict constraint_record(py::handle self) { return constraint_record(self, self.attr("columns")); }

}  // namespace glue
