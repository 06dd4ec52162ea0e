/*
 * Checks that the error text is empty before anything has failed.
 */
#include <gtest/gtest.h>
#include "fb.h"
TEST(Smoke, ErrorStartsEmpty) { EXPECT_STREQ(FBgetError(), ""); }
