// `Pavolin`: the batch learner of the constraints that need a pass over the training rows.
//
// Spark calls the object once per partition; it reads the rows in chunks of 10000 and writes
// per chunk the partial records "pelquist" (rows per bucket index), "wistrel" (range records per
// category and bucket) and "zintaro" (value, joint value and row counts of a column pair): see
// pavolin/partition.cpp. On the driver, `get_pelquists`, `get_wistrels` and `get_zintaros` merge
// the records of all partitions into constraints, and `get_ubrenta` builds the categorical
// distribution constraints from the columns' value counts: see pavolin/merges.cpp and
// pavolin/rare_pairs.cpp.
#include "pyhelp/pyhelp.hpp"

#include "zarn_kelpo_utils/drift/batch/constraints/pavolin/pass_and_merges.hpp"

namespace py = pybind11;
using namespace pyhelp;

namespace {

ClassRef this_class;

void init(py::object self, py::object columns, py::object bucket_columns, py::object buckets,
          py::object categorical_columns, py::object categorical_categories, py::object numerical_range_columns,
          py::object catcat_distribution_columns) {
    self.attr("columns") = columns;
    self.attr("bucket_columns") = bucket_columns;
    self.attr("buckets") = buckets;
    self.attr("cat_columns") = categorical_columns;
    self.attr("categorical_categories") = categorical_categories;
    self.attr("num_range_columns") = numerical_range_columns;
    self.attr("catcat_distribution_columns") = catcat_distribution_columns;
}

}  // namespace

ZK_MODULE(pavolin, m) {
    bind_module(m);
    m.doc() = "Batch learner of the constraints that need a pass over the rows of a Spark training frame.";
    import_from(m, "datetime", "datetime");
    import_as(m, "json", "json");
    import_as(m, "logging", "logging");
    import_as(m, "pandas", "pd");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.zintaro", "Zintaro");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.wistrel", "CategoricalPelquist");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.ubrenta", "Ubrenta");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.lumbrel", "Range");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.lumbrel", "merge_ranges");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.pelquist", "Pelquist");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constraint_utils", "get_constraint_id");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constraint_utils", "get_processed_key");
    bind_logger(m);

    ClassBuilder cls(m, this_class, "Pavolin",
                     "Partition function over the rows of a Spark training frame, and the driver-side "
                     "merges of its partial records into constraints.");
    cls.def_init(&init, py::arg("columns"), py::arg("bucket_columns"), py::arg("buckets"),
                 py::arg("categorical_columns"), py::arg("categorical_categories"),
                 py::arg("numerical_range_columns"), py::arg("catcat_distribution_columns"), R"doc(Set up the partition pass over a Spark training frame with bucket-index columns.

Parameters
----------
columns : list of str
    The frame's column names in the order of its rows' values (``frame.columns``): a row's
    values are read by these positions.
bucket_columns : list of str
    The bucket-index columns ``"{name}_buckets"`` (Spark's ``Bucketizer`` output), one per
    continuous column; each pass counts the rows per bucket index for the numeric ranges.
buckets : dict
    Per continuous column name, its buckets as ``[low, high]`` pairs, indexed by the bucket
    index its bucket-index column holds.
categorical_columns : list of str
    The categorical columns whose categories learn value ranges of the continuous columns.
categorical_categories : dict
    Per categorical column, the categories that learn ranges (a column's value counts' index);
    other values are passed over, and a column with none is skipped.
numerical_range_columns : list of DataColumn
    The continuous columns (``DataColumn``, read by ``name``) whose ranges are learned per
    category; each needs its bucket-index column in ``bucket_columns`` and its buckets.
catcat_distribution_columns : list of pairs
    The ``[source, target]`` pairs of categorical columns whose rare value pairs are learned.
)doc")
        .def("__call__", &pavolin::partition, py::arg("data"))
        .def("get_ubrenta", &pavolin::get_ubrenta, py::arg("categorical_columns"))
        .def("get_pelquists", &pavolin::get_pelquists, py::arg("result"), py::arg("buckets"))
        .def("get_wistrels", &pavolin::get_wistrels, py::arg("result"))
        .def("get_zintaros", &pavolin::get_zintaros, py::arg("result"));
    cls.finish();
}
