// The operator's screen.
#include <gtest/gtest.h>

#include "line/screen.h"
