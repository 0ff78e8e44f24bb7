// Windows load/unload hook: the port is closed when the host unloads the DLL.
#include "interface/library_state.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) return TRUE;
    if (reason == DLL_PROCESS_DETACH) library_unload();
    return TRUE;
}
