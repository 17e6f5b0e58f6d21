// The rare-pair kind (`Zintaro`) as its learning sees it: for the kind's own module, and for the
// learner, which learns the kind from the codes it shares across a learning.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include "glue/rare_pairs_learning.hpp"

inline glue::RarePairKind zintaro_kind(pybind11::handle module) {
    return {module, "Zintaro", "__get_support", "__get_expected_joint_counts", "CATEGORY_PROPORTION_THRESHOLD"};
}
