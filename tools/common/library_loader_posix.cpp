#include "library_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace {
template <typename F>
bool resolve(void* handle, const char* name, F& out, std::string& error) {
    out = reinterpret_cast<F>(dlsym(handle, name));
    if (!out) error = std::string("export not found: ") + name;
    return out != nullptr;
}
}  // namespace

bool production_library::load(const std::string& path, std::string& error) {
    unload();
    const std::string file = path.empty() ? default_path() : path;
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        error = "cannot load " + file + ": " + (why ? why : "unknown error");
        return false;
    }
    if (resolve(handle_, "production_init", api_.init, error) &&
        resolve(handle_, "production_deinit", api_.deinit, error) &&
        resolve(handle_, "production_read_chip_sn", api_.read_chip_sn, error) &&
        resolve(handle_, "production_burn_process", api_.burn_process, error) &&
        resolve(handle_, "sign_chip_sn", api_.sign, error))
        return true;
    unload();
    return false;
}

void production_library::unload() {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
    api_ = production_api{};
}

std::string production_library::default_path() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "libproduction.so";
    std::string dir(self, static_cast<size_t>(n));
    const auto slash = dir.rfind('/');
    return dir.substr(0, slash + 1) + "libproduction.so";
}
