// The station's web dashboard: a read-only page with the live view of the line.
#pragma once
