#include "library_loader.h"

#include <windows.h>

bool production_library::load(const std::string& path, std::string& error) {
    unload();
    const std::string file = path.empty() ? default_path() : path;
    HMODULE module = LoadLibraryA(file.c_str());
    if (!module) {
        error = "cannot load " + file + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    handle_ = module;
    auto lookup = [module](const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); };
    if (resolve_exports(lookup, api_, error)) return true;
    unload();
    return false;
}

void production_library::unload() {
    if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
    api_ = production_api{};
}

std::string production_library::default_path() {
    char self[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string dir(self, n);
    const auto slash = dir.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : dir.substr(0, slash + 1)) + "production.dll";
}
