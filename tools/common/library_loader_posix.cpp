#include "library_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

bool production_library::load(const std::string& path, std::string& error) {
    unload();
    const std::string file = path.empty() ? default_path() : path;
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        error = "cannot load " + file + ": " + (why ? why : "unknown error");
        return false;
    }
    if (resolve_exports([this](const char* name) { return dlsym(handle_, name); }, api_, error)) return true;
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
