// The web dashboard, in a real browser.
#include <gtest/gtest.h>

#include "dashboard.h"
