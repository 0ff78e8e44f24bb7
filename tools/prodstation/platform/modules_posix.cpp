/*
 * Loads a shared library with dlopen and looks up its exports; an object holds at most one
 * library, and open() closes the former before it loads another.
 */
#include "platform/modules.h"

#include <dlfcn.h>

namespace prodstation::platform {

bool loaded_module::open(const std::string& path, std::string& error) {
    close();
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_) return true;
    const char* why = dlerror();
    error = "cannot load " + path + ": " + (why ? why : "unknown error");
    return false;
}

void loaded_module::close() {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
}

void* loaded_module::symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

}  // namespace prodstation::platform
