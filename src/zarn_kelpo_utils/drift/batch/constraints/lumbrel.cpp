// `Range`, a closed interval of a numeric column with the number of values that fell into it,
// and `merge_ranges`, which joins a list of ranges into fewer, wider ones.
//
// Edges and counts stay Python objects (whole numbers, decimals or numpy scalars) and every
// comparison and sum is Python's own, so results equal what Python arithmetic gives.
#include "pyhelp/pyhelp.hpp"

#include <cstdint>

namespace py = pybind11;
using namespace pyhelp;

namespace {

ClassRef this_class;

void init(py::object self, py::object bounds, py::object count) {
    // Index first, assign after: a bad `bounds` leaves no half-built range behind.
    py::object lo = bounds[py::int_(0)];
    py::object hi = bounds[py::int_(1)];
    self.attr("min") = lo;
    self.attr("max") = hi;
    self.attr("count") = count;
}

// min - threshold <= value <= max + threshold, evaluated as Python's chained comparison: the
// upper side is not computed when the lower side fails, and the deciding test's result is
// returned as it is (a numpy flag for numpy edges).
py::object has(py::object self, py::object value, py::object threshold) {
    py::object low = sub(get_attr(self, "min"), threshold);
    py::object lower_ok = steal(PyObject_RichCompare(low.ptr(), value.ptr(), Py_LE));
    if (!truthy(lower_ok)) return lower_ok;
    py::object high = add(get_attr(self, "max"), threshold);
    return steal(PyObject_RichCompare(value.ptr(), high.ptr(), Py_LE));
}

bool is_close_to(py::object self, py::object another_range, py::object threshold) {
    if (gt(get_attr(self, "min"), add(get_attr(another_range, "max"), threshold))) return false;
    if (lt(add(get_attr(self, "max"), threshold), get_attr(another_range, "min"))) return false;
    return true;
}

// Widens this range in place; on equal edges it keeps its own values (builtin min/max keep the
// first of equal arguments).
py::object merge(py::object self, py::object another_range) {
    py::object own_min = self.attr("min");
    py::object other_min = another_range.attr("min");
    self.attr("min") = lt(other_min, own_min) ? other_min : own_min;
    py::object own_max = self.attr("max");
    py::object other_max = another_range.attr("max");
    self.attr("max") = gt(other_max, own_max) ? other_max : own_max;
    self.attr("count") = add(get_attr(self, "count"), get_attr(another_range, "count"));
    return self;
}

// copy.deepcopy of a range, as the default protocol makes it (a new object of the same class
// whose attributes are deep copies), without the generic reduce machinery: merge_ranges deep
// copies every range it keeps, and that dominated the scoring-time range check.
py::object deep_copy(py::object self, py::object memo) {
    py::handle cls = py::type::handle_of(self);
    py::object result = cls.attr("__new__")(cls);
    memo[py::int_(reinterpret_cast<std::uintptr_t>(self.ptr()))] = result;
    py::dict copied = result.attr("__dict__");
    for_items(self.attr("__dict__"), [&](py::handle key, py::handle value) {
        PyObject *v = value.ptr();
        // The types copy.deepcopy hands back as they are.
        bool atomic = v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
                      PyUnicode_CheckExact(v);
        copied[key] = atomic ? py::reinterpret_borrow<py::object>(value) : dep("deepcopy")(value, memo);
    });
    return result;
}

py::dict to_json(py::object self) {
    py::object primitive = dep("get_primitive_value");
    py::dict record;
    record["min"] = primitive(self.attr("min"));
    record["max"] = primitive(self.attr("max"));
    record["count"] = self.attr("count");
    return record;
}

py::str text(py::object self) { return py::str(self.attr("to_json")()); }

py::object merge_ranges(py::object ranges, py::object buffer, py::object discard_arg, py::object is_integer_arg) {
    if (py::len(ranges) == 0) return ranges;  // the very list, whatever the flags say
    bool discard = to_bool(discard_arg, "discard");
    bool is_integer = to_bool(is_integer_arg, "is_integer");

    // Builtin min()/max() over the list in its order: the first of equal values is kept.
    py::object global_min, global_max;
    for (py::handle item : ranges) {
        py::object lo = item.attr("min");
        global_min = !global_min ? lo : (lt(lo, global_min) ? lo : global_min);
    }
    for (py::handle item : ranges) {
        py::object hi = item.attr("max");
        global_max = !global_max ? hi : (gt(hi, global_max) ? hi : global_max);
    }
    py::object threshold = mul(buffer, sub(global_max, global_min));
    if (is_integer) threshold = builtin("int")(dep("np").attr("ceil")(threshold));

    py::object by_min = py::module_::import("operator").attr("attrgetter")("min");
    py::list sorted_ranges = builtin("sorted")(ranges, py::arg("key") = by_min);  // stable
    py::object deepcopy = dep("deepcopy");
    py::list result;
    for (py::handle interval : sorted_ranges) {
        std::size_t n = result.size();
        if (n == 0 || !truthy(result[n - 1].attr("is_close_to")(interval, threshold))) {
            result.append(deepcopy(interval));
        } else {
            result[n - 1].attr("merge")(interval);
        }
    }

    if (discard) {
        // The builtin sum, not a running +: from 3.12 it adds floats with compensation.
        py::list counts;
        for (py::handle item : ranges) counts.append(get_attr(item, "count"));
        py::object global_count = builtin("sum")(counts);
        py::object bar = mul(py::float_(0.005), global_count);
        py::list kept;
        for (py::handle r : result)
            if (gt(get_attr(r, "count"), bar)) kept.append(r);
        result = kept;
    }
    return result;
}

}  // namespace

ZK_MODULE(lumbrel, m) {
    bind_module(m);
    m.doc() = "Numeric ranges of the batch drift constraints and their merging.";
    import_from(m, "copy", "deepcopy");
    import_as(m, "numpy", "np");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constraint_utils", "get_primitive_value");

    ClassBuilder cls(m, this_class, "Range",
                     "A closed interval [min, max] of a numeric column with the number of values in it.");
    cls.def_init(&init, py::arg("bounds"), py::arg("count"))
        .def("has", &has, py::arg("value"), py::arg("threshold") = 1)
        .def("is_close_to", &is_close_to, py::arg("another_range"), py::arg("threshold") = 1)
        .def("merge", &merge, py::arg("another_range"))
        .def("to_json", &to_json)
        .def("__deepcopy__", &deep_copy, py::arg("memo"))
        .def("__str__", &text)
        .def("__repr__", &text);
    cls.finish();

    def(m, "merge_ranges", &merge_ranges,
          "Sorts ranges by lower edge, joins each into the previous one when the gap is at most\n"
          "buffer times the overall span, and with discard drops the joined ranges holding at most\n"
          "0.5 % of all counts. An empty list is returned as it is.",
          py::arg("ranges"), py::arg("buffer") = 0.1, py::arg("discard") = false, py::arg("is_integer") = false);
}
