#include "vtrace.h"
#include <gtest/gtest.h>
TEST(Trace, Placeholder) {}
