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
#pragma once

#include "glue/coding/columns.hpp"
#include "glue/coding/compare.hpp"
#include "glue/coding/decision.hpp"
#include "glue/coding/items.hpp"
#include "glue/coding/keys.hpp"
#include "glue/coding/numeric.hpp"
