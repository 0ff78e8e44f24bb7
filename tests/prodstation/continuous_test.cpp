// The continuous station against the simulated fixture.
#include <gtest/gtest.h>
