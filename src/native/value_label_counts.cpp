/*
 * Counts the rows of one block by value code crossed with label class into a flat row-major table
 * of width n_classes + 1. table_row_sums turns that table into totals per code. CodeRunSums turns
 * it into cumulative rows, so the sum over any run of codes costs one subtraction per column.
 * max_code and count_kept give the bound and row-count checks that callers run first.
 */
#include "native/value_label_counts.hpp"

#include <algorithm>

namespace native {

std::vector<std::int64_t> count_value_label(const std::int32_t *value_codes, const std::int32_t *label_codes,
                                            const bool *keep, std::size_t n, std::size_t n_codes,
                                            const std::vector<std::int32_t> &label_class_of_code,
                                            std::size_t n_classes) {
    const std::size_t width = n_classes + 1;
    std::vector<std::int64_t> table(n_codes * width, 0);
    // Label code -> table column, with the "no class" column for unmatched and missing labels.
    std::vector<std::size_t> column(label_class_of_code.size() + 1, n_classes);
    for (std::size_t l = 0; l < label_class_of_code.size(); ++l)
        if (label_class_of_code[l] >= 0) column[l + 1] = static_cast<std::size_t>(label_class_of_code[l]);
    const std::size_t *col = column.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t c = value_codes[i];
        if (c < 0 || (keep && !keep[i])) continue;
        const std::int32_t l = label_codes[i];
        const std::size_t k = col[l < 0 ? 0 : static_cast<std::size_t>(l) + 1];
        ++table[static_cast<std::size_t>(c) * width + k];
    }
    return table;
}

void histogram_kept_codes(const std::int32_t *codes, const bool *keep, std::size_t n, std::size_t n_codes,
                          std::int64_t *out) {
    std::fill(out, out + n_codes, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t c = codes[i];
        // Codes at or above n_codes are skipped here rather than indexed.
        if (c >= 0 && static_cast<std::size_t>(c) < n_codes && (!keep || keep[i])) ++out[c];
    }
}

std::int32_t max_code(const std::int32_t *codes, std::size_t n) {
    // Starting at -1 makes an empty input, or one holding only negative codes, report -1.
    std::int32_t m = -1;
    for (std::size_t i = 0; i < n; ++i) m = std::max(m, codes[i]);
    return m;
}

void table_row_sums(const std::vector<std::int64_t> &table, std::size_t n_codes, std::size_t width,
                    std::int64_t *out) {
    for (std::size_t c = 0; c < n_codes; ++c) {
        std::int64_t sum = 0;
        for (std::size_t k = 0; k < width; ++k) sum += table[c * width + k];
        out[c] = sum;
    }
}

std::size_t count_kept(const bool *keep, std::size_t n) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) kept += keep[i] ? 1u : 0u;
    return kept;
}

CodeRunSums::CodeRunSums(const std::vector<std::int64_t> &table, std::size_t n_codes, std::size_t n_columns)
    : prefix_((n_codes + 1) * n_columns, 0), n_codes_(n_codes), n_columns_(n_columns) {
    // Row c + 1 of prefix_ holds the column sums of table rows 0 through c, and row 0 stays zero.
    for (std::size_t c = 0; c < n_codes; ++c)
        for (std::size_t k = 0; k < n_columns; ++k)
            prefix_[(c + 1) * n_columns + k] = prefix_[c * n_columns + k] + table[c * n_columns + k];
}

void CodeRunSums::sum(std::int64_t first, std::int64_t last, std::int64_t *out) const {
    // For example, with 5 codes, first -2 and last 9 clip to a = 0 and b = 4, so out is prefix row
    // 5 minus row 0, which is the whole table. A run that clips to a > b yields zeros.
    const std::int64_t a = std::max<std::int64_t>(first, 0);
    const std::int64_t b = std::min<std::int64_t>(last, static_cast<std::int64_t>(n_codes_) - 1);
    for (std::size_t k = 0; k < n_columns_; ++k)
        out[k] = a <= b ? prefix_[(static_cast<std::size_t>(b) + 1) * n_columns_ + k] -
                              prefix_[static_cast<std::size_t>(a) * n_columns_ + k]
                        : 0;
}

}  // namespace native
