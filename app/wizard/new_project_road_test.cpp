#include <gtest/gtest.h>
TEST(NewProjectRoad, Placeholder) {}
