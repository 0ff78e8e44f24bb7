/*
 * Loads a DLL through the wide-character call and looks up its exports; an object holds at most
 * one module, and open() drops the former before loading, so a failed open leaves none.
 */
#include "platform/modules.h"

#include <windows.h>

#include "platform/utf8_win32.h"

namespace prodstation::platform {

bool loaded_module::open(const std::string& path, std::string& error) {
    close();
    HMODULE module = LoadLibraryW(wide(path).c_str());
    if (module) {
        handle_ = module;
        return true;
    }
    error = "cannot load " + path + ": Windows error " + std::to_string(GetLastError());
    return false;
}

void loaded_module::close() {
    if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
}

void* loaded_module::symbol(const char* name) const {
    return handle_ ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name)) : nullptr;
}

}  // namespace prodstation::platform
