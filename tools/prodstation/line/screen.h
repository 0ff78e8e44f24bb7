// The operator's screen: one block per port, drawn from the line's view.
#pragma once

#include "line/line_view.h"
