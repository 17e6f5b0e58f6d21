// Rows of a numeric column grouped by category code in one pass, and the percentiles of each category's
// values by selection: the per-category statistics of the categorical-numeric kinds without a
// row selection per category.
#pragma once

#include <cstddef>
#include <cstdint>

namespace native {

// One pass over the rows, a counting sort of their positions by code: row r goes to group
// codes[r] when that code is in [0, n_codes) and, for the f64 variant, values[r] is not NaN.
// Positions ascend within a group. The caller allocates `offsets` with n_codes + 1 entries and
// `positions` with n entries; group c holds positions[offsets[c] .. offsets[c + 1]). O(n + n_codes).
void group_present_rows_f64(const std::int64_t *codes, const double *values, std::size_t n, std::int64_t n_codes,
                            std::int64_t *offsets, std::int64_t *positions);
// The same for a column without missing values (no values are read).
void group_rows(const std::int64_t *codes, std::size_t n, std::int64_t n_codes, std::int64_t *offsets,
                std::int64_t *positions);
// The same with the code of row r given as code_of_id[ids[r]] (rows coded by their distinct words).
void group_present_ids_f64(const std::uint16_t *ids, const std::int64_t *code_of_id, const double *values,
                           std::size_t n, std::int64_t n_codes, std::int64_t *offsets, std::int64_t *positions);
void group_ids(const std::uint16_t *ids, const std::int64_t *code_of_id, std::size_t n, std::int64_t n_codes,
               std::int64_t *offsets, std::int64_t *positions);

// numpy.percentile(values, 100 * q) for each q of `qs` (default linear method), bit for bit:
// the order statistics at floor((n - 1) q) and the next one, blended as numpy's _lerp does.
// `values` (n >= 1, no NaN) may be reordered in place. The i64 variant takes the difference of the
// two order statistics in int64 (wrapping, as numpy does) before it turns to doubles.
void linear_percentiles_f64(double *values, std::size_t n, const double *qs, std::size_t n_qs, double *out);
void linear_percentiles_i64(std::int64_t *values, std::size_t n, const double *qs, std::size_t n_qs, double *out);

}  // namespace native
