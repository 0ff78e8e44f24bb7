// Linux unload hook: dlclose (or process exit) closes a port left open.
#include "interface/library_state.h"

__attribute__((destructor)) static void close_port_at_unload() { library_unload(); }
