// The standard library's assertion handler, defined here rather than taken from libstdc++.
//
// Every module is built with _GLIBCXX_ASSERTIONS, whose checks call std::__glibcxx_assert_fail.
// libstdc++ exports that function only from GCC 12 on (GLIBCXX_3.4.30), so taking it from there
// would make the wheels require a C++ runtime newer than the glibc 2.34 platforms ship (their
// manylinux tag would rise to 2_35). Each module links its own copy instead; it does what
// libstdc++'s does: report the failed check on standard error and abort. The copy is hidden: a
// module exports its init function alone, and an exported handler would answer for every other
// library loaded after it. libstdc++'s declaration fixes its visibility to default, so a
// visibility attribute here is ignored; the assembler's directive is not.
#include <cstdio>
#include <cstdlib>

namespace std {
[[noreturn]] void __glibcxx_assert_fail(const char* file, int line, const char* function,
                                        const char* condition) noexcept {
    if (file && function && condition)
        std::fprintf(stderr, "%s:%d: %s: Assertion '%s' failed.\n", file, line, function, condition);
    else if (function)
        std::fprintf(stderr, "%s: Undefined behavior detected.\n", function);
    std::abort();
}
}  // namespace std

asm(".hidden _ZSt21__glibcxx_assert_failPKciS0_S0_");
