#include <gtest/gtest.h>

// Keeps the host test program non-empty before byte-level code exists.
TEST(host_build, compiles_and_runs) { EXPECT_EQ(sizeof(char16_t), 2u); }
