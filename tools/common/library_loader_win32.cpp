/*
 * Loads the production DLL, binds its exports into a table of function pointers and reports which
 * file and version were loaded. load() and unload() change handle_ and api_ together: a load that
 * fails at any step leaves both empty. A second load() frees the first module, so pointers copied
 * out of api_ must not outlive it.
 */
#include "library_loader.h"

#include <windows.h>

#include <vector>

bool production_library::load(const std::string& path, std::string& error) {
    unload();
    const std::string file = path.empty() ? default_path() : path;
    HMODULE module = LoadLibraryA(file.c_str());
    if (!module) {
        error = "cannot load " + file + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // Stored before the exports are resolved, so that the unload() below can free the module when
    // that fails.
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
    // The slash is kept: C:\st\tool.exe gives C:\st\production.dll. With no slash the bare name is
    // left to the system's DLL search.
    return (slash == std::string::npos ? std::string() : dir.substr(0, slash + 1)) + "production.dll";
}

production_library::file_info production_library::describe_module(void* handle) {
    file_info info;
    char path[MAX_PATH];
    const DWORD n = handle ? GetModuleFileNameA(static_cast<HMODULE>(handle), path, MAX_PATH) : 0;
    // A result of MAX_PATH means the path was cut short, so it counts as no path.
    if (n == 0 || n >= MAX_PATH) {
        info.source = "not loaded";
        return info;
    }
    info.path.assign(path, n);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    std::vector<char> data(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    if (size == 0 || !GetFileVersionInfoA(path, 0, size, data.data()) ||
        !VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &fixed_size) || !fixed ||
        fixed_size < sizeof *fixed) {
        info.source = "no version resource";
        return info;
    }
    info.version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) +
                   "." + std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                   std::to_string(LOWORD(fixed->dwFileVersionLS));
    info.source = "from its file version resource";
    return info;
}

production_library::file_info production_library::describe() const { return describe_module(handle_); }
