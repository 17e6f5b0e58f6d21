// The pairs of the two-column learner from shared codes. Categorical-numeric pairs: one pass per
// pair groups the rows with a target value by source code, and the quartiles of each category
// come from a selection on its values, not from a row selection and a percentile per category.
// Rare-pair (categorical-categorical) pairs: the kind's learning from the codes of both columns.
#include "pyhelp/pyhelp.hpp"
#include "pyhelp/arrays.hpp"

#include "service/core/constraints/learner/pair_codes.hpp"

#include "glue/catnum_learning.hpp"
#include "glue/coding.hpp"
#include "glue/rare_pairs_learning.hpp"
#include "native/category_buckets.hpp"
#include "native/word_ids.hpp"
#include "service/core/constraints/zintaro_kind.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace learner {

using namespace pyhelp;

namespace {

// A copy of the column's values that tells later whether it changed (object columns: the copy
// holds every value, so the pointers it compares cannot be reused; category columns: their codes
// beside their dtype), or None for a column whose values have no plain numpy form.
py::object snapshot_of(py::handle series) {
    if (!py::isinstance(series, dep("pd").attr("Series"))) return py::none();
    py::object arrow = glue::coding::arrow_texts(series);
    if (!arrow.is_none()) return arrow;  // immutable: see arrow_texts
    py::object dtype = series.attr("dtype");
    auto copy = [](py::object values) {
        return dep("np").attr("array")(values, py::arg("copy") = true);
    };
    if (py::isinstance(dtype, dep("pd").attr("CategoricalDtype")))
        return py::make_tuple(copy(series.attr("cat").attr("codes").attr("to_numpy")()), dtype);
    if (!py::isinstance<py::dtype>(dtype)) return py::none();
    return copy(series.attr("to_numpy")());
}

bool same_values(py::handle snapshot, py::handle series) {
    if (!py::isinstance(series, dep("pd").attr("Series"))) return false;
    // A category column: the same dtype object (its categories in their order) and the same codes.
    py::object now_obj;
    if (PyTuple_Check(snapshot.ptr())) {
        py::tuple before = py::reinterpret_borrow<py::tuple>(snapshot);
        py::object dtype = series.attr("dtype"), was = before[1];
        if (!dtype.is(was)) return false;
        snapshot = before[0];
        now_obj = series.attr("cat").attr("codes").attr("to_numpy")();
    } else if (!py::isinstance<py::array>(snapshot)) {
        // No array: the Arrow array of a text column, or what the module's `np` gave when a caller
        // replaced it (no Arrow array of the column).
        return snapshot.is(glue::coding::arrow_texts(series));
    } else {
        if (!py::isinstance<py::dtype>(series.attr("dtype"))) return false;
        now_obj = series.attr("to_numpy")();
    }
    if (!py::isinstance<py::array>(snapshot)) return false;
    auto before = py::reinterpret_borrow<py::array>(snapshot);
    if (!py::isinstance<py::array>(now_obj)) return false;
    py::array now = as_array(now_obj, py::array::c_style);
    if (!now.dtype().is(before.dtype()) && !now.dtype().equal(before.dtype())) return false;
    if (now.ndim() != 1 || now.size() != before.size()) return false;
    return std::memcmp(now.data(), before.data(), static_cast<std::size_t>(before.nbytes())) == 0;
}

// Whether the class's `learn_constraints` is still the compiled one of the kind.
bool stock_learning(py::handle cls, const char *qualname) {
    py::object method = own_class_attr(cls, "learn_constraints");
    return method && stock_function(method.ptr(), qualname, cls.attr("__module__"));
}

enum class TargetForm { Float64, Int64, Other };

TargetForm target_form(py::handle target, std::size_t n) {
    if (!py::isinstance(target, dep("pd").attr("Series"))) return TargetForm::Other;
    py::object dtype_obj = target.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype_obj)) return TargetForm::Other;
    py::dtype dtype = py::reinterpret_borrow<py::dtype>(dtype_obj);
    if (static_cast<std::size_t>(py::len(target)) != n) return TargetForm::Other;
    // Native byte order only: the loops read the buffer as plain doubles and integers.
    if (dtype.equal(py::dtype::of<double>())) return TargetForm::Float64;
    if (dtype.equal(py::dtype::of<std::int64_t>())) return TargetForm::Int64;
    return TargetForm::Other;
}

// `target.iloc[rows]`, and the values it holds. For a plain Series the values are gathered here
// and the labels taken from the index, the name and metadata passed on as `take` passes them:
// the same Series without pandas' checks of positions that are ours.
template <typename T>
std::pair<py::object, py::array_t<T>> rows_of(py::handle target, const T *data, const glue::Positions &rows) {
    py::array_t<T> taken(static_cast<py::ssize_t>(rows.size()));
    T *out = taken.mutable_data();
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = data[rows[i]];
    py::object pd = dep("pd");
    if (!py::type::of(target).is(pd.attr("Series")))
        return {target.attr("iloc")[glue::to_array(rows)], std::move(taken)};
    py::object index = target.attr("index").attr("take")(glue::to_array(rows));
    py::object series = pd.attr("Series")(taken, py::arg("index") = index, py::arg("name") = target.attr("name"),
                                          py::arg("copy") = false);
    return {series.attr("__finalize__")(target, py::arg("method") = "take"), std::move(taken)};
}

// The quartiles of `values`, as numpy.percentile gives them.
template <typename T, typename Percentiles>
py::object quartiles_of(const py::array_t<T> &values, std::vector<T> &scratch, Percentiles percentiles) {
    scratch.assign(values.data(), values.data() + values.size());
    static const double qs[3] = {0.25, 0.5, 0.75};
    py::array_t<double> out(3);
    percentiles(scratch.data(), scratch.size(), qs, 3, out.mutable_data());
    return std::move(out);
}

// Positions of the rows of `series` equal to `value` with pandas `==` on the whole column (see
// glue::compare_column).
glue::Positions rows_equal(py::handle series, py::handle value) {
    auto flags = glue::ColumnCodes::bool_mask(glue::coding::compare_column(series, value, Py_EQ));
    glue::Positions out;
    const bool *flag = flags.data();
    for (py::ssize_t i = 0; i < flags.size(); ++i)
        if (flag[i]) out.push_back(i);
    return out;
}

// The column's values as a flat buffer of 8-byte words (object pointers or numbers), or None.
py::object word_buffer(py::handle series) {
    if (!py::isinstance(series, dep("pd").attr("Series"))) return py::none();
    py::object dtype_obj = series.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype_obj)) return py::none();
    py::dtype dtype = py::reinterpret_borrow<py::dtype>(dtype_obj);
    const char kind = dtype.kind();
    if (dtype.itemsize() != 8 || (kind != 'O' && kind != 'i' && kind != 'u' && kind != 'f')) return py::none();
    py::object raw = series.attr("to_numpy")();
    if (!py::isinstance<py::array>(raw)) return py::none();
    auto values = py::reinterpret_borrow<py::array>(raw);
    if (values.ndim() != 1 || !(values.flags() & py::array::c_style) || values.dtype().itemsize() != 8 ||
        values.dtype().kind() != kind)
        return py::none();
    return std::move(values);
}

const std::uint64_t *words_of(const py::array &values) { return static_cast<const std::uint64_t *>(values.data()); }

// The held values coded as the rare-pair kind codes a column (glue::code_by_value): per id
// a code, with the uniques.
void code_held(const SharedColumn &column, bool sort, py::list &uniques, std::vector<std::int64_t> &per_id) {
    glue::coding::ValueCodes<std::int64_t> coded = glue::code_by_value(column.held, sort);
    if (coded.codes.size() != column.n_ids) raise(PyExc_RuntimeError, "coding changed the number of values");
    uniques = glue::coding::as_list(coded.uniques);
    per_id = std::move(coded.codes);
}

}  // namespace

bool stock_function(py::handle function, const char *qualname, py::handle module) {
    if (std::strcmp(Py_TYPE(function.ptr())->tp_name, "pyhelp.native_function") != 0) return false;
    py::object function_module = function.attr("__module__");
    return py::str(function.attr("__qualname__")).equal(py::str(qualname)) && function_module.equal(module);
}

LearningCodes::Entry LearningCodes::find(py::handle name) {
    return std::find_if(columns_.begin(), columns_.end(), [&](const auto &c) { return c->name.equal(name); });
}

void LearningCodes::forget(py::handle name) {
    const Entry it = find(name);
    if (it != columns_.end()) columns_.erase(it);
}

SharedColumn *LearningCodes::keep(std::unique_ptr<SharedColumn> column, py::handle name) {
    column->name = py::reinterpret_borrow<py::object>(name);
    columns_.push_back(std::move(column));
    return columns_.back().get();
}

const glue::ColumnCodes &SharedColumn::value_codes() {
    if (!codes) {
        codes = code_column(held);
        if (codes->usable()) {
            value_code = codes->codes();
            if (value_code.size() != n_ids) raise(PyExc_RuntimeError, "coding changed the number of values");
        }
    }
    return *codes;
}

SharedColumn *LearningCodes::arrow_column(py::handle name, py::handle series) {
    py::object arrow = glue::coding::arrow_texts(series);
    if (arrow.is_none()) return nullptr;
    const Entry it = find(name);
    if (it != columns_.end() && (*it)->arrow.is(arrow)) return it->get();
    forget(name);
    if (refused_.contains(name) && py::object(refused_[name]).is(arrow)) return nullptr;
    // Arrow's dictionary encoding, by the texts' bytes (equal exactly when the texts are), numbered
    // by first appearance; a missing text is an id of its own.
    py::tuple factorized = series.attr("factorize")(py::arg("use_na_sentinel") = false);
    py::object uniques = factorized[1];
    const auto n_ids = static_cast<std::size_t>(py::len(uniques));
    const auto n = static_cast<std::size_t>(py::len(series));
    if (n_ids > native::kMaxWordIds) {
        refused_[name] = arrow;
        return nullptr;
    }
    std::vector<std::int64_t> codes = glue::checked_codes(factorized[0], static_cast<std::int64_t>(n_ids));
    if (codes.size() != n) raise(PyExc_RuntimeError, "factorize changed the number of values");
    auto column = std::make_unique<SharedColumn>();
    column->ids.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
        if (codes[r] < 0) raise(PyExc_RuntimeError, "factorize left a value out");
        column->ids[r] = static_cast<std::uint16_t>(codes[r]);
    }
    column->dtype = series.attr("dtype");
    column->arrow = std::move(arrow);
    column->n_ids = n_ids;
    column->held = dep("pd").attr("Series")(uniques.attr("array"));
    return keep(std::move(column), name);
}

SharedColumn *LearningCodes::column(py::handle name, py::handle series) {
    py::object buffer = word_buffer(series);
    if (buffer.is_none()) return arrow_column(name, series);
    auto values = py::reinterpret_borrow<py::array>(buffer);
    const auto n = static_cast<std::size_t>(values.shape(0));
    const std::uint64_t *words = words_of(values);
    if (const Entry it = find(name); it != columns_.end()) {
        const SharedColumn &c = **it;
        // The GIL is held: no other thread changes the rows while they are compared.
        if (c.ids.size() == n && c.dtype.equal(values.dtype()) &&
            native::words_unchanged_u64(words, c.ids.data(), n, c.words.data(), c.words.size()))
            return it->get();
        columns_.erase(it);
    }
    py::tuple where = py::make_tuple(py::int_(reinterpret_cast<std::uintptr_t>(words)), py::int_(n));
    if (refused_.contains(name) && PyTuple_Check(py::object(refused_[name]).ptr()) &&
        py::object(refused_[name]).equal(where))
        return nullptr;

    auto column = std::make_unique<SharedColumn>();
    column->ids.resize(n);
    std::vector<std::size_t> first_rows;
    // With the GIL: the words of an object column are the pointers of objects `values` holds.
    if (!native::word_ids_u64(words, n, native::kMaxWordIds, column->ids.data(), column->words, first_rows)) {
        refused_[name] = where;
        return nullptr;
    }
    std::vector<std::int64_t> take(first_rows.begin(), first_rows.end());
    column->dtype = values.dtype();
    column->n_ids = column->words.size();
    // The values' own dtype: pandas 3 would infer its Arrow-stored `str` for texts, which refuses a
    // lone surrogate.
    column->held = dep("pd").attr("Series")(values.attr("take")(glue::to_array(take)), py::arg("dtype") = values.dtype());
    return keep(std::move(column), name);
}

std::unique_ptr<glue::ColumnCodes> code_column(py::handle series) { return std::make_unique<glue::ColumnCodes>(series); }

std::shared_ptr<const glue::CategoryCodes> CategoriesCache::of(py::handle name, py::handle series) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry &e) { return e.name.equal(name); });
    if (it != entries_.end() && !it->snapshot.is_none() && same_values(it->snapshot, series)) return it->coded;
    if (it == entries_.end()) it = entries_.insert(entries_.end(), Entry{py::reinterpret_borrow<py::object>(name), {}, {}});
    it->snapshot = snapshot_of(series);
    it->coded = std::make_shared<const glue::CategoryCodes>(glue::FormCodes(series));
    return it->coded;
}

const glue::ColumnCodes &SourceCodesCache::codes_of(py::handle name, py::handle series) {
    if (codes_ && !snapshot_.is_none() && name_.equal(name) && same_values(snapshot_, series)) return *codes_;
    codes_.reset();
    snapshot_ = snapshot_of(series);
    codes_ = code_column(series);
    name_ = py::reinterpret_borrow<py::object>(name);
    return *codes_;
}

namespace {

// The stock categorical-numeric kind of class `cls`: its module, and whether it is the ranges
// kind (else the distribution kind); nothing for another class or a replaced learning.
std::optional<std::pair<py::module_, bool>> stock_catnum_kind(py::handle cls) {
    py::module_ module = py::module_::import("service.core.constraints.wistrel");
    const bool ranges_kind = cls.is(module.attr("CategoricalPelquist"));
    if (!ranges_kind) {
        module = py::module_::import("service.core.constraints.yardovan");
        if (!cls.is(module.attr("CategoricalKestovin"))) return std::nullopt;
    }
    if (!stock_learning(cls, ranges_kind ? "CategoricalPelquist.learn_constraints"
                                         : "CategoricalKestovin.learn_constraints"))
        return std::nullopt;
    return std::make_pair(std::move(module), ranges_kind);
}

// A source column's codes by row: shared for the whole learning where they can be (each row an id
// of the shared column's distinct words, each id a code), else the codes of this source per row.
struct SourceCodes {
    const glue::ColumnCodes *codes;
    std::size_t n;                          // rows
    const std::int64_t *row_codes;          // per row, or null with `ids`
    const std::uint16_t *ids;               // per row, or null
    const std::int64_t *code_of_id;         // per id
};

SourceCodes source_codes(PairLearning &learning, py::handle source, py::handle values) {
    SharedColumn *shared = learning.shared.column(source, values);
    if (shared && shared->value_codes().usable())
        return {shared->codes.get(), shared->ids.size(), nullptr, shared->ids.data(), shared->value_code.data()};
    const glue::ColumnCodes &codes = learning.sources.codes_of(source, values);
    return {&codes, codes.codes().size(), codes.codes().data(), nullptr, nullptr};
}

// The rows of each source code, in row order: `positions[offsets[code]]` up to
// `positions[offsets[code + 1]]`. With decimal target values (`values`), the rows without one are
// left out.
struct RowsByCode {
    std::vector<std::int64_t> offsets, positions;

    RowsByCode(const SourceCodes &source, const double *values)
        : offsets(static_cast<std::size_t>(source.codes->n_uniques()) + 1, 0), positions(source.n) {
        const std::int64_t n_codes = source.codes->n_uniques();
        const std::size_t n = source.n;
        // Safe without the GIL: the codes are our own checked copy, the values a buffer the caller
        // holds, and the outputs our vectors.
        py::gil_scoped_release release;
        if (source.ids && values)
            native::group_present_ids_f64(source.ids, source.code_of_id, values, n, n_codes, offsets.data(),
                                          positions.data());
        else if (source.ids)
            native::group_ids(source.ids, source.code_of_id, n, n_codes, offsets.data(), positions.data());
        else if (values)
            native::group_present_rows_f64(source.row_codes, values, n, n_codes, offsets.data(), positions.data());
        else
            native::group_rows(source.row_codes, n, n_codes, offsets.data(), positions.data());
    }

    // The rows of the codes `of`, in row order.
    glue::Positions rows_of(const std::vector<std::int64_t> &of) const {
        glue::Positions rows;
        for (const auto code : of) {
            const auto k = static_cast<std::size_t>(code);
            rows.insert(rows.end(), positions.begin() + offsets[k], positions.begin() + offsets[k + 1]);
        }
        if (of.size() > 1) std::sort(rows.begin(), rows.end());
        return rows;
    }
};

// The target's values at `rows`, each row holding one (a plain decimal or whole-number column),
// and their quartiles when `with_quartiles` (else None).
std::pair<py::object, py::object> present_values(py::handle target_values, const py::array &target_array,
                                                 TargetForm form, const glue::Positions &rows, bool with_quartiles) {
    py::object quartiles = py::none();
    if (form == TargetForm::Float64) {
        auto [series, taken] = rows_of(target_values, static_cast<const double *>(target_array.data()), rows);
        std::vector<double> scratch;
        if (with_quartiles) quartiles = quartiles_of(taken, scratch, native::linear_percentiles_f64);
        return {std::move(series), quartiles};
    }
    auto [series, taken] = rows_of(target_values, static_cast<const std::int64_t *>(target_array.data()), rows);
    std::vector<std::int64_t> scratch;
    if (with_quartiles) quartiles = quartiles_of(taken, scratch, native::linear_percentiles_i64);
    return {std::move(series), quartiles};
}

}  // namespace

bool learn_catnum(PairLearning &learning, py::object constraint, py::object source_column, py::object target_column) {
    auto kind = stock_catnum_kind(reinterpret_cast<PyObject *>(Py_TYPE(constraint.ptr())));
    if (!kind) return false;
    const py::module_ &module = kind->first;
    const bool ranges_kind = kind->second;
    py::object self = constraint;
    py::object training_data = py::reinterpret_borrow<py::object>(learning.training_data);

    py::list categories = glue::start_pair_learning(self, source_column, target_column, training_data);
    py::object source = source_column.attr("name");
    py::object target = target_column.attr("name");

    py::dict stored;
    auto learn_values = [&](py::handle category, py::object values, py::object quartiles) {
        if (ranges_kind)
            glue::learn_category_ranges(module, self, stored, category, values);
        else
            glue::learn_category_distribution(module, self, stored, category, values,
                                              quartiles.is_none() ? glue::quartiles_of(module, values) : quartiles);
    };
    py::object source_values = glue::values_column(training_data[source]);
    if (glue::pools_categories(source_values, source_column.attr("value_counts"))) {
        const std::vector<glue::PooledCategory> pooled =
            learning.categories.of(source, source_values)->frequent(py::len(training_data));
        py::object target_values = training_data[target];
        for (const auto &category : pooled) {
            py::object values = target_values.attr("iloc")[glue::to_array(category.rows)].attr("dropna")();
            if (py::len(values) == 0) continue;
            learn_values(category.key, values, py::none());
        }
    } else if (!categories.empty()) {
        const SourceCodes codes = source_codes(learning, source, source_values);
        py::object target_values = training_data[target];
        const TargetForm form = codes.codes->usable() ? target_form(target_values, codes.n) : TargetForm::Other;
        py::array target_array;
        if (form != TargetForm::Other) target_array = as_array(target_values.attr("to_numpy")(), py::array::c_style);
        std::optional<RowsByCode> groups;
        if (codes.codes->usable())
            groups.emplace(codes,
                           form == TargetForm::Float64 ? static_cast<const double *>(target_array.data()) : nullptr);
        for (py::handle category : categories) {
            glue::Positions rows;
            if (!codes.codes->answers(category)) {
                rows = rows_equal(source_values, category);
            } else {
                rows = groups->rows_of(codes.codes->codes_equal_to(category));
                if (form != TargetForm::Other) {
                    // The rows hold a target value: the selection is the category's values as they are.
                    if (rows.empty()) continue;
                    auto [values, quartiles] = present_values(target_values, target_array, form, rows, !ranges_kind);
                    learn_values(category, values, quartiles);
                    continue;
                }
            }
            py::object values = target_values.attr("iloc")[glue::to_array(rows)].attr("dropna")();
            if (py::len(values) == 0) continue;
            learn_values(category, values, py::none());
        }
    }
    self.attr("content")[py::str(ranges_kind ? "ranges" : "distribution")] = stored;
    return true;
}

namespace {

// The columns of a rare-pair constraint coded for the learning (see glue::learn_rare_pairs): each
// side as the kind codes it, from the shared column's few distinct values where it can (the same
// coding of the same values in the same order), else from the column itself; in the category rule,
// the column's one coding for the learning.
struct LearningCoding {
    PairLearning &learning;

    glue::SideCoding side(py::handle name, py::handle values, bool sort) {
        SharedColumn *shared = learning.shared.column(name, values);
        if (!shared) return glue::coded_side(name, values, sort);
        bool &made = sort ? shared->sorted_made : shared->first_made;
        py::list &uniques = sort ? shared->sorted_uniques : shared->uniques;
        std::vector<std::int64_t> &of_id = sort ? shared->sorted_code : shared->first_code;
        if (!made) {
            code_held(*shared, sort, uniques, of_id);
            made = true;
        }
        glue::SideCoding out;
        out.uniques = uniques;
        py::array_t<std::int64_t> codes(static_cast<py::ssize_t>(shared->ids.size()));
        native::expand_ids_i64(shared->ids.data(), shared->ids.size(), of_id.data(), codes.mutable_data());
        out.kept = codes.data();
        out.kept_size = shared->ids.size();
        out.keep = std::move(codes);
        return out;
    }

    std::shared_ptr<const glue::CategoryCodes> categories(py::handle name, py::handle values) {
        return learning.categories.of(name, values);
    }
};

}  // namespace

bool learn_rare_pairs(PairLearning &learning, py::object constraint, py::object source_column,
                      py::object target_column) {
    py::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(constraint.ptr()));
    py::module_ module = py::module_::import("service.core.constraints.zintaro");
    if (!cls.is(module.attr("Zintaro")) || !stock_learning(cls, "Zintaro.learn_constraints")) return false;
    py::object training_data = py::reinterpret_borrow<py::object>(learning.training_data);
    LearningCoding coding{learning};
    glue::learn_rare_pairs(zintaro_kind(module), constraint, source_column, target_column, training_data, coding);
    return true;
}

}  // namespace learner
