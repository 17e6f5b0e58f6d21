// `RallowenSet`: the batch constraint set. It keeps the columns and the learned constraints of one
// training dataset in insertion order, filters the constraints by kind, name or column, and
// writes and reads the whole as the versioned constraint-set record.
#include "pyhelp/pyhelp.hpp"

namespace py = pybind11;
using namespace pyhelp;

namespace {

// Class handle that the ClassBuilder below fills in; the module body reads `from_json` back
// through it once the methods are bound.
ClassRef this_class;

// A new set gets a random `uuid.UUID` object as its id, which `to_json` turns into text. Columns
// and constraints start as empty ordered dicts keyed by column name and constraint id.
// `summary_stats` is set here but never written to the record.
void init(py::object self) {
    self.attr("id") = dep("uuid").attr("uuid4")();
    self.attr("version") = py::str("0.02_batch");
    self.attr("columns") = dep("OrderedDict")();
    self.attr("constraints") = dep("OrderedDict")();
    self.attr("summary_stats") = py::none();
    self.attr("user_inputs") = py::dict();
}

void add_ctr(py::object self, py::object ct) {
    // Constraints whose `constraint_learned` is falsy are dropped without notice. Reusing an id
    // replaces the stored constraint, but an `OrderedDict` keeps the entry in its first position.
    if (py::bool_(ct.attr("constraint_learned"))) self.attr("constraints")[ct.attr("id")] = ct;
}

// An unknown id raises `KeyError` from the dict.
void del_ctr(py::object self, py::object id) { self.attr("constraints").attr("__delitem__")(id); }

// Columns are keyed by `name`, so a second column with the same name replaces the first one and
// keeps its position.
void add_cl(py::object self, py::object cl) { self.attr("columns")[cl.attr("name")] = cl; }

void del_cl(py::object self, py::object name) { self.attr("columns").attr("__delitem__")(name); }

// The constraints whose `attribute` is the very `member` of `enum_name`, in the set's order.
py::dict filter_by(py::object self, const char *attribute, const char *enum_name, const char *member) {
    // The match is by identity (`is`). An enum member is a singleton, so a plain value equal to
    // the member's value does not match.
    py::object wanted = dep(enum_name).attr(member);
    py::dict result;
    for (py::handle item : self.attr("constraints").attr("items")()) {
        py::object pair = py::reinterpret_borrow<py::object>(item);
        // Each item is an (id, constraint) pair. The result keeps the id as its key and follows
        // the set's order.
        py::object ct = pair[py::int_(1)];
        if (py::object(ct.attr(attribute)).is(wanted)) result[pair[py::int_(0)]] = ct;
    }
    return result;
}

py::dict get_constraints_for_column(py::object self, py::object column) {
    py::dict result;
    for (py::handle item : self.attr("constraints").attr("items")()) {
        py::object pair = py::reinterpret_borrow<py::object>(item);
        py::object ct = pair[py::int_(1)];
        // The match ignores case. For example, "Age" finds a constraint whose `columns` are
        // ["age", "income"]. `column` must be text, since its `lower` is called.
        py::object wanted = column.attr("lower")();
        for (py::handle name : ct.attr("columns")) {
            // `break` adds a constraint once, even when it names the column more than once.
            if (name.attr("lower")().equal(wanted)) {
                result[pair[py::int_(0)]] = ct;
                break;
            }
        }
    }
    return result;
}

// Unlike `filter_by`, this compares with `==`, so a plain equal value also selects a getter. A
// name not in the table returns None.
py::object get_constraints_for_name(py::object self, py::object name) {
    py::object names = dep("ConstraintName");
    static const char *const order[][2] = {
        {"UBRENTA", "get_ubrentas"}, {"PELQUIST", "get_pelquists"},
        {"WISTREL", "get_wistrels"}, {"ZINTARO", "get_zintaros"}};
    for (const auto &entry : order)
        if (name.equal(names.attr(entry[0]))) return self.attr(entry[1])();
    return py::none();
}

py::dict to_json(py::object self) {
    py::dict record;
    py::object id = self.attr("id");
    // The `UUID` from `init` becomes text. An id already read as text from a record is kept as it
    // is.
    record["id"] = PyUnicode_Check(id.ptr()) ? id : py::str(id);
    record["version"] = self.attr("version");
    py::list columns;
    for (py::handle cl : self.attr("columns").attr("values")()) columns.append(cl.attr("to_json")());
    record["columns"] = columns;
    py::list constraints;
    for (py::handle ct : self.attr("constraints").attr("values")()) {
        py::object ct_record = ct.attr("to_json")();
        // A constraint whose `to_json` gives None is left out of the record entirely.
        if (!ct_record.is_none()) constraints.append(ct_record);
    }
    record["constraints"] = constraints;
    record["user_inputs"] = self.attr("user_inputs");
    return record;
}

void from_json(py::object self, py::object json_obj) {
    // The default "" makes a record with no version fail the check below. For example,
    // "0.02_batch" passes and "0.01" raises. The message reads the version again without a
    // default, so a missing one shows as None.
    py::object version = json_obj.attr("get")("version", "");
    if (!py::bool_(version.attr("endswith")("batch"))) {
        // The message goes over as the text object itself: the version may hold any character.
        raise_plain(
            format("This version of constraints json - {} - is not supported.", json_obj.attr("get")("version")));
    }
    // The id stays in the record's form, which may be text rather than a `UUID`.
    self.attr("id") = json_obj.attr("get")("id");
    self.attr("version") = json_obj.attr("get")("version");
    self.attr("user_inputs") = json_obj.attr("get")("user_inputs", py::dict());

    // Each column is built from its name and `ColumnType(dtype)`, and its `from_json` fills in the
    // rest. Columns are added before any constraint.
    for (py::handle cl_record : json_obj.attr("get")("columns", py::list())) {
        py::object name = cl_record.attr("get")("name");
        py::object dtype = dep("ColumnType")(cl_record.attr("get")("dtype"));
        py::object column = dep("DataColumn")(name, dtype);
        column.attr("from_json")(cl_record);
        // This goes through the attribute, so a subclass's `add_cl` or `add_ctr` is the one used.
        self.attr("add_cl")(column);
    }

    py::object names = dep("ConstraintName");
    static const char *const kinds[][2] = {
        {"PELQUIST", "Pelquist"}, {"UBRENTA", "Ubrenta"}, {"ZINTARO", "Zintaro"}, {"WISTREL", "CategoricalPelquist"}};
    for (py::handle ct_record : json_obj.attr("get")("constraints", py::list())) {
        // A name outside `ConstraintName` raises `ValueError`. A valid name missing from `kinds`
        // is skipped. A constraint read back as not learned is dropped by `add_ctr`.
        py::object member = names(ct_record.attr("get")("name"));
        for (const auto &kind : kinds) {
            if (!member.is(names.attr(kind[0]))) continue;
            py::object ct = dep(kind[1])();
            ct.attr("from_json")(ct_record);
            self.attr("add_ctr")(ct);
            break;
        }
    }
}

// "<RallowenSet id=3f2a9c1e, 3 constraints: categorical_distribution=2, numeric_range=1>": the
// set's id (a UUID, or the text a record gave) and its constraints counted by name, in set order.
py::str repr(py::object self) {
    // The counts dict keeps insertion order, so kinds are listed in the order they first appear. A
    // constraint with no `name` is counted under "None". A name without a `value` is counted under
    // its own text.
    py::dict counts;
    py::object constraints = self.attr("constraints");
    for (py::handle ct : constraints.attr("values")()) {
        py::object name = py::getattr(ct, "name", py::none());
        py::str key = py::str(py::getattr(name, "value", name));
        counts[key] = py::int_(counts.attr("get")(key, 0)) + py::int_(1);
    }
    py::list by_kind;
    for (auto item : counts) by_kind.append(py::str("{}={}").format(item.first, item.second));
    // A total of exactly 1 drops the plural "s". An empty set prints "0 constraints" with no colon
    // or list.
    const std::size_t total = py::len(constraints);
    return py::str("<RallowenSet id={}, {} constraint{}{}{}>")
        .format(py::str(self.attr("id"))[py::slice(0, 8, 1)], total, total == 1 ? "" : "s",
                by_kind.empty() ? "" : ": ", py::str(", ").attr("join")(by_kind));
}

}  // namespace

// The imports bind each name that `dep` resolves in the functions above. They must run before any
// method is called.
ZK_MODULE(entity, m) {
    bind_module(m);
    m.doc() = "Batch constraint set with its versioned constraint-set record.";
    import_as(m, "uuid", "uuid");
    import_from(m, "collections", "OrderedDict");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.zintaro", "Zintaro");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.ubrenta", "Ubrenta");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.wistrel", "CategoricalPelquist");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.column", "DataColumn");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.pelquist", "Pelquist");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constants", "ColumnType");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constants", "ConstraintKind");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constants", "ConstraintName");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constraint_utils", "fills_an_instance");

    // The class docstring records the version check that `from_json` enforces, so keep the two in
    // step.
    ClassBuilder cls(m, this_class, "RallowenSet",
                     "The columns and learned constraints of one training dataset, in insertion order, "
                     "with the versioned constraint-set record (version \"0.02_batch\"; a reader accepts "
                     "any version text that ends in \"batch\").");
    cls.def_init(&init)
        .def("add_ctr", &add_ctr, py::arg("ct"))
        .def("del_ctr", &del_ctr, py::arg("id"))
        .def("add_cl", &add_cl, py::arg("cl"))
        .def("del_cl", &del_cl, py::arg("name"))
        .def("single_column_constraints",
             [](py::object self) { return filter_by(self, "kind", "ConstraintKind", "SINGLE_COLUMN"); })
        .def("two_column_constraints",
             [](py::object self) { return filter_by(self, "kind", "ConstraintKind", "TWO_COLUMN"); })
        .def("get_ubrentas", [](py::object self) { return filter_by(self, "name", "ConstraintName", "UBRENTA"); })
        .def("get_pelquists", [](py::object self) { return filter_by(self, "name", "ConstraintName", "PELQUIST"); })
        .def("get_zintaros", [](py::object self) { return filter_by(self, "name", "ConstraintName", "ZINTARO"); })
        .def("get_wistrels", [](py::object self) { return filter_by(self, "name", "ConstraintName", "WISTREL"); })
        .def("get_constraints_for_column", &get_constraints_for_column, py::arg("column"))
        .def("get_constraints_for_name", &get_constraints_for_name, py::arg("name"))
        .def("to_json", &to_json)
        .def("from_json", &from_json, py::arg("json_obj"))
        .def("__repr__", &repr);
    // Called on the class, the record would be taken for the set: say that it fills an instance.
    cls.attr("from_json", dep("fills_an_instance")(py::getattr(this_class.get(), "from_json")));
    cls.finish();
}
