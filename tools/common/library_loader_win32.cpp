#include "library_loader.h"

#include <windows.h>

namespace {
template <typename F>
bool resolve(HMODULE module, const char* name, F& out, std::string& error) {
    out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (!out) error = std::string("export not found: ") + name;
    return out != nullptr;
}
}  // namespace

bool production_library::load(const std::string& path, std::string& error) {
    unload();
    const std::string file = path.empty() ? default_path() : path;
    HMODULE module = LoadLibraryA(file.c_str());
    if (!module) {
        error = "cannot load " + file + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    handle_ = module;
    if (resolve(module, "production_init", api_.init, error) &&
        resolve(module, "production_deinit", api_.deinit, error) &&
        resolve(module, "production_read_chip_sn", api_.read_chip_sn, error) &&
        resolve(module, "production_burn_process", api_.burn_process, error) &&
        resolve(module, "sign_chip_sn", api_.sign, error))
        return true;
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
