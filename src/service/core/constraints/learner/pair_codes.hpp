// The learner's coding of columns, shared by every pair a column takes part in: a column is coded
// once per learning (`LearningCodes`) and checked unchanged at each use; a column that cannot be
// kept that way is coded per source (`SourceCodesCache`); a column the category rule pools is kept
// in its record-form coding (`CategoriesCache`). `code_column` is the one place where
// values become codes. The learner caches, not the coding layer: only the learning knows that a
// column serves many pairs and that user code runs between them, so only it can keep codes for
// that long and must check the rows at each use.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include "glue/category_pooling.hpp"
#include "glue/coding.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace learner {

namespace py = pybind11;

// The seam to the column coding: the codes of a source column's values, compared as the kinds
// compare a category with the column (pandas `==`).
std::unique_ptr<glue::ColumnCodes> code_column(py::handle series);

// The codes of the source column last asked for, kept while the pairs of that source follow one
// another (both categorical-numeric phases run source by source). A column that changed since it
// was coded (user code runs between pairs: callbacks, the set, the outside helpers) is coded again.
class SourceCodesCache {
public:
    // The codes of `series`, the training frame's column `name`.
    const glue::ColumnCodes &codes_of(py::handle name, py::handle series);

private:
    py::object name_;
    py::object snapshot_;  // a copy of the column's values when coded, or None: never reused
    std::unique_ptr<glue::ColumnCodes> codes_;
};

// A column coded once for the whole learning: its rows as ids of their distinct 8-byte words (an
// object column's pointers, a numeric column's bit patterns), and the codes of the values of those
// few words. `held` holds the distinct values themselves, so that no object the ids stand for can
// be freed and its address reused: the rows are unchanged while each still holds its word. Texts
// stored in Arrow have no such words: their ids are their distinct texts, and the rows are
// unchanged while the column still holds the same (immutable) Arrow array.
struct SharedColumn {
    py::object name;
    py::object dtype;
    std::vector<std::uint16_t> ids;
    std::vector<std::uint64_t> words;  // per id
    py::object arrow;                   // or the Arrow array the ids were read from
    std::size_t n_ids = 0;
    py::object held;                    // per id, its value: a Series of the column's dtype

    // The value codes of `held` (code_column), made on first use (value_codes()), and per id its
    // code when they are usable.
    std::unique_ptr<glue::ColumnCodes> codes;
    std::vector<std::int64_t> value_code;
    const glue::ColumnCodes &value_codes();

    // The column as the rare-pair kind codes it (by first appearance, and by ascending value):
    // per id a code into the uniques, each made on first use.
    bool first_made = false, sorted_made = false;
    py::list uniques, sorted_uniques;
    std::vector<std::int64_t> first_code, sorted_code;
};

// The columns of one learning, each coded once.
class LearningCodes {
public:
    // `series`, the training frame's column `name`, coded for sharing and unchanged since; null
    // when it cannot be shared (no numpy buffer of 8-byte items, or too many distinct words).
    SharedColumn *column(py::handle name, py::handle series);

private:
    using Entry = std::vector<std::unique_ptr<SharedColumn>>::iterator;

    SharedColumn *arrow_column(py::handle name, py::handle series);
    // The entry of column `name` in columns_ (at most one), or columns_.end().
    Entry find(py::handle name);
    // The column `name`'s place in columns_ to fill: its old entry removed.
    void forget(py::handle name);
    SharedColumn *keep(std::unique_ptr<SharedColumn> column, py::handle name);

    std::vector<std::unique_ptr<SharedColumn>> columns_;
    py::dict refused_;  // name -> the column found unfit: its (buffer address, length), or its Arrow array
};

// The columns of one learning in the category rule (glue::CategoryCodes), each coded once: kept
// per column while the column is unchanged (a copy of its values tells, as SourceCodesCache keeps
// it), coded again otherwise.
class CategoriesCache {
public:
    // `series`, the training frame's column `name`, in the category rule.
    std::shared_ptr<const glue::CategoryCodes> of(py::handle name, py::handle series);

private:
    struct Entry {
        py::object name;
        py::object snapshot;  // None: never reused
        std::shared_ptr<const glue::CategoryCodes> coded;
    };
    std::vector<Entry> entries_;
};

// The learning of one two-column learner call: a local of the call, handed down to its stock pair
// helper (nothing outlives the call, so calls in several threads keep to their own).
struct PairLearning {
    py::handle training_data;
    SourceCodesCache sources;
    LearningCodes shared;
    CategoriesCache categories;
};

// Whether `function` is still the compiled function bound as `qualname` in module `module` (not
// replaced by a subclass, a test or a user).
bool stock_function(py::handle function, const char *qualname, py::handle module);

// Learns a categorical-numeric constraint of the stock kinds from the shared codes; false when the
// constraint is of another class (its own `learn_constraints` must run).
bool learn_catnum(PairLearning &learning, py::object constraint, py::object source_column,
                  py::object target_column);

// Learns a rare-pair constraint of the stock kind from the shared codes; false when the constraint
// is of another class.
bool learn_rare_pairs(PairLearning &learning, py::object constraint, py::object source_column,
                      py::object target_column);

}  // namespace learner
