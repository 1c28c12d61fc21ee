// SPDX-License-Identifier: Apache-2.0
// gtest's main for test programs that are given paths after the gtest
// flags (the built command, a module): listing the tests needs none.
#ifndef KORVALX_TESTS_SUPPORT_TEST_MAIN_H
#define KORVALX_TESTS_SUPPORT_TEST_MAIN_H

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace korvalx::test {

// Runs the tests once `operands` paths follow the gtest flags, handing
// them to `take` first; `usage` names them for the message otherwise.
inline int run_tests_given(int argc, char** argv, int operands, const char* usage,
                           const std::function<void(char** given)>& take) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc == operands + 1) {
        take(argv + 1);
    } else if (!::testing::GTEST_FLAG(list_tests)) {
        std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
        return 2;
    }
    return RUN_ALL_TESTS();
}

} // namespace korvalx::test

#endif
