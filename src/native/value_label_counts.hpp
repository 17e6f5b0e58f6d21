// Rows per (value code, label class) of one block of rows, in one pass: the counts behind a
// distribution of labels over the values (or value ranges) of an attribute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace native {

// table[c * (n_classes + 1) + k] = rows with value code c and label class k, for codes in
// [0, n_codes) and classes in [0, n_classes); column n_classes counts the rows of code c whose
// label is in no class (class -1), so a row of each code is counted exactly once. Rows with a
// negative value code are skipped. `label_class_of_code[l]` is the class of label code l
// (-1: none), for label codes in [0, n_label_codes); a negative label code is class -1.
// Only rows i with keep[i] count (every row when `keep` is null), so a block of rows is read in
// place from the whole columns. Every code must be below its bound (the caller checks).
std::vector<std::int64_t> count_value_label(const std::int32_t *value_codes, const std::int32_t *label_codes,
                                            const bool *keep, std::size_t n, std::size_t n_codes,
                                            const std::vector<std::int32_t> &label_class_of_code,
                                            std::size_t n_classes);

// Rows per value code c in [0, n_codes) among the rows that `keep` keeps (every row when null);
// negative codes are skipped.
void histogram_kept_codes(const std::int32_t *codes, const bool *keep, std::size_t n, std::size_t n_codes,
                          std::int64_t *out);

// Largest of n codes (-1 when n is 0): the bound check of codes before counting.
std::int32_t max_code(const std::int32_t *codes, std::size_t n);

// Rows per value code: the row sums of a count_value_label table.
void table_row_sums(const std::vector<std::int64_t> &table, std::size_t n_codes, std::size_t width,
                    std::int64_t *out);

// Number of rows that `keep` keeps.
std::size_t count_kept(const bool *keep, std::size_t n);

// Sums of the table over a run of value codes, per column: out[k] for k in [0, n_classes]
// (inclusive run [first, last], clipped to the table; empty when first > last), through
// per-column prefix sums built once.
class CodeRunSums {
public:
    CodeRunSums(const std::vector<std::int64_t> &table, std::size_t n_codes, std::size_t n_columns);
    void sum(std::int64_t first, std::int64_t last, std::int64_t *out) const;

private:
    std::vector<std::int64_t> prefix_;  // (n_codes + 1) x n_columns
    std::size_t n_codes_, n_columns_;
};

}  // namespace native
