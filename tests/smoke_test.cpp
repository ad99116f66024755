/*
 * Fetches the shared decoder tables and checks one entry's code is zero.
 */
#include <gtest/gtest.h>

#include "decoder/code_tables.h"

TEST(Smoke, TablesBuild) {
    EXPECT_EQ(sharedCodeTables().v6RegionC[3].code, 0u);
}
