// The one column-coding layer: every native path that turns a column into codes (numeric values
// against bins, texts and mixed objects against stored values, labels, categories) goes through
// here. Each coder decides once whether its codes stand exactly for the comparisons of the plain
// formulation (pandas `==`, `>=`, `<=` on the column) and answers with the codes, or with nothing:
// the caller then takes its plain road. The loops are the kernels of src/native.
//
//   coding/decision.hpp  the switch that sends every coder down the plain road
//   coding/compare.hpp   a column compared with one value, where pandas' own answer is not the
//                        values' (texts of Python storage, whole numbers beyond int64)
//   coding/numeric.hpp   int64 and float64 columns against closed ranges (bins, stored values)
//   coding/keys.hpp      plain Python values as kernel keys: object columns, pandas' text dtypes
//                        (read as the object column of their texts), stored values, labels
//   coding/columns.hpp   a column's codes of its distinct values, looked up by value (categories),
//                        and with its uniques (the rare-pair kind)
//   coding/items.hpp     values read one by one from row tuples, their nulls kept (the partition pass)
//   coding/forms.hpp     object and category columns by each value's record form (learning, and
//                        stored keys matched); the categories the category rule pools from those
//                        codes are glue/category_pooling.hpp's, beside the rule
//   coding/positions.hpp row positions grouped by code
//
// Two equality contracts. "pandas": the codes stand for pandas `==` (and `>=`, `<=`) between the
// column as it is and a value. "Python": they stand for Python's `==` between values (hash and
// `==`, as a dict finds them), which is pandas `==` on the column read as `object`. The two part
// on texts of Python storage (`str`, `string`: pandas compares their C strings, so "a\0b" == "a"),
// which the plain roads too compare as objects (coding/compare.hpp), and on numbers (numpy compares
// through its own casts). "record form": the codes stand for equality of the values' record forms
// (json_scalar: 1, 1.0 and True one code, "1" another, each row by its own value), which no
// value's own hash or == decides. "plain": no codes, the caller takes its plain road. The readers
// of a column's rows say in their names which contract they serve.
//
//   coder           int64, float64  flags   object  texts, Python storage  texts, Arrow  category  other
//   code_ranges     pandas          plain   plain   plain                  plain         plain     plain
//   code_values     plain           pandas  pandas  Python                 pandas        plain     plain
//   code_labels     pandas          pandas  pandas  Python                 pandas        plain     plain
//   ColumnCodes     pandas [1]      pandas  Python  Python                 Python        pandas    pandas
//   code_by_value   pandas          pandas  Python  Python                 Python        pandas    pandas
//   FormCodes       -               -       form    form                   form          form      -
//   code_items      Python (items read one by one, no column)
//
//   "-": never asked of such a column. FormCodes reads a text column as the object column of its
//   texts, and takes its row-by-row road (each value's record form looked up in a dict of the
//   forms) where a column holds a value that is not plain.
//   [1] looked up by value where numpy compares the column with the value as Python does; for
//       any other value (a decimal with whole numbers beyond 2^53, ...) the column is compared whole.
#pragma once

#include "glue/coding/columns.hpp"
#include "glue/coding/compare.hpp"
#include "glue/coding/decision.hpp"
#include "glue/coding/forms.hpp"
#include "glue/coding/items.hpp"
#include "glue/coding/keys.hpp"
#include "glue/coding/numeric.hpp"
#include "glue/coding/positions.hpp"
