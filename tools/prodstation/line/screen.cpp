#include "line/screen.h"
