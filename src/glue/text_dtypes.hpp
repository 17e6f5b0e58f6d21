// pandas' text dtypes beside `object`. A column of texts is of dtype `object` on pandas 2 and of
// dtype `str` on pandas 3, and frames converted by the user hold `string` and Arrow text columns
// on either: where the library tells texts by the `object` dtype, these are texts too, and a
// missing text reaches the caller as None, as an `object` column holds it.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include <pybind11/numpy.h>

#include <limits>
#include <string>
#include <utility>

namespace glue {

namespace py = pybind11;

// Whether `dtype` is one of pandas' text dtypes: `str` and `string` (a `StringDtype`, either
// storage) or one of Arrow's string types. Not `object`. Their columns hold texts and missing
// values alone.
inline bool pandas_text_dtype(py::handle dtype) {
    if (py::isinstance<py::dtype>(dtype)) return false;
    py::module_ pd = py::module_::import("pandas");
    if (py::isinstance(dtype, pd.attr("StringDtype"))) return true;
    if (!py::isinstance(dtype, pd.attr("ArrowDtype"))) return false;
    py::object types = py::module_::import("pyarrow").attr("types");
    py::object type = dtype.attr("pyarrow_dtype");
    for (const char *test : {"is_string", "is_large_string", "is_string_view"})
        if (py::hasattr(types, test) && pyhelp::truthy(types.attr(test)(type))) return true;
    return false;
}

// Whether `dtype` is a text dtype of Arrow storage (`str` and `string` with pyarrow storage, Arrow
// texts): pandas `==` and orderings on such a column are Python's comparisons of texts; on Python
// storage pandas compares them by their C string ("a" == "a\0"), so the library compares such a
// column as the object column of its texts.
inline bool arrow_text_dtype(py::handle dtype) {
    if (!pandas_text_dtype(dtype)) return false;
    if (!py::isinstance(dtype, py::module_::import("pandas").attr("StringDtype"))) return true;
    return dtype.attr("storage").cast<std::string>().rfind("pyarrow", 0) == 0;
}

// Whether a column of `dtype` holds texts as the `object` dtype does: `object`, or a pandas text dtype.
inline bool text_dtype(py::handle dtype) {
    if (py::isinstance<py::dtype>(dtype)) return py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O';
    return pandas_text_dtype(dtype);
}

// A column as the column of its values: a dictionary-encoded Arrow column (a Parquet file's
// categorical column read with pandas' pyarrow backend) decoded, since pandas cannot sort it and
// does not tell its texts as texts; any other column as it is.
inline py::object values_column(py::object series) {
    py::object dtype = series.attr("dtype");
    if (py::isinstance<py::dtype>(dtype)) return series;
    py::module_ pd = py::module_::import("pandas");
    if (!py::isinstance(dtype, pd.attr("ArrowDtype"))) return series;
    py::object type = dtype.attr("pyarrow_dtype");
    if (!pyhelp::truthy(py::module_::import("pyarrow").attr("types").attr("is_dictionary")(type))) return series;
    return series.attr("astype")(pd.attr("ArrowDtype")(type.attr("value_type")));
}

// A payload column as stored keys are matched with it: the column of its values (values_column),
// and an Arrow decimal column as the column of the floats its values denote, each correctly
// rounded as float() rounds a Decimal (a record holds a decimal as that float; Arrow compares a
// decimal with a float exactly, so 0.1 would match no key). Missing values become NaN.
inline py::object compared_column(py::object series) {
    series = values_column(std::move(series));
    py::object dtype = series.attr("dtype");
    if (py::isinstance<py::dtype>(dtype)) return series;
    py::module_ pd = py::module_::import("pandas");
    if (!py::isinstance(dtype, pd.attr("ArrowDtype"))) return series;
    if (!pyhelp::truthy(py::module_::import("pyarrow").attr("types").attr("is_decimal")(dtype.attr("pyarrow_dtype"))))
        return series;
    py::list values = series.attr("to_numpy")(py::arg("dtype") = py::str("object"), py::arg("na_value") = py::none())
                          .attr("tolist")();
    py::array_t<double> floats(static_cast<py::ssize_t>(values.size()));
    double *out = floats.mutable_data();
    for (std::size_t i = 0; i < values.size(); ++i)
        out[i] = values[i].is_none() ? std::numeric_limits<double>::quiet_NaN() : pyhelp::as_float(values[i]).cast<double>();
    return pd.attr("Series")(floats, py::arg("index") = series.attr("index"), py::arg("name") = series.attr("name"));
}

// The values of a Series (or of an array a Series gives, as `unique()`) as Python objects, as
// `tolist()` gives them; a missing value of a pandas text dtype is None.
inline py::list python_values(py::handle values) {
    if (pandas_text_dtype(values.attr("dtype")))
        return values.attr("to_numpy")(py::arg("dtype") = py::str("object"), py::arg("na_value") = py::none())
            .attr("tolist")();
    return values.attr("tolist")();
}

}  // namespace glue
