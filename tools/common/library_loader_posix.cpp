#include "library_loader.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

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

#ifndef PRODUCTION_LIBDIR_FROM_BINDIR
#define PRODUCTION_LIBDIR_FROM_BINDIR "../lib"
#endif

std::string production_library::default_path() {
    // By its major version, as the loader's search path knows an installed library.
    const std::string by_soname = "libproduction.so.1";
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return by_soname;
    std::string dir(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/') + 1);
    // Next to the program (a build tree, a station's own folder), else where an install put it.
    for (const std::string& candidate :
         {dir + "libproduction.so", dir + PRODUCTION_LIBDIR_FROM_BINDIR "/" + by_soname})
        if (access(candidate.c_str(), F_OK) == 0) return candidate;
    return by_soname;
}

namespace {
// "1.2.3" for "libproduction.so.1.2.3"; empty when the name has no version after ".so.".
std::string version_in_name(const std::string& name) {
    const std::string base = name.substr(name.find_last_of('/') + 1);
    const auto at = base.rfind(".so.");
    if (at == std::string::npos) return {};
    const std::string version = base.substr(at + 4);
    if (version.empty() || version.find_first_not_of("0123456789.") != std::string::npos) return {};
    return version;
}

// The SONAME in the loaded object's dynamic section, or empty.
std::string soname_of(const link_map* map) {
    ElfW(Addr) strtab = 0;
    ElfW(Xword) soname = 0;
    bool has_soname = false;
    for (const ElfW(Dyn)* d = map->l_ld; d && d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
        if (d->d_tag == DT_SONAME) soname = d->d_un.d_val, has_soname = true;
    }
    if (!has_soname || strtab == 0) return {};
    // glibc relocates these addresses in place where the dynamic section is
    // writable; elsewhere they are still offsets from the load address.
    if (strtab < map->l_addr) strtab += map->l_addr;
    return reinterpret_cast<const char*>(strtab + soname);
}
}  // namespace

production_library::file_info production_library::describe_module(void* handle) {
    file_info info;
    link_map* map = nullptr;
    if (!handle || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) {
        info.source = "not loaded";
        return info;
    }
    char real[PATH_MAX];
    info.path = realpath(map->l_name, real) ? real : map->l_name;
    info.version = version_in_name(info.path);
    if (!info.version.empty()) {
        info.source = "from its file name";
        return info;
    }
    const std::string soname = soname_of(map);
    info.version = version_in_name(soname);
    info.source = !info.version.empty() ? "from its SONAME " + soname
                  : soname.empty()      ? "no version in its file name, and no SONAME"
                                        : "no version in its file name or its SONAME " + soname;
    return info;
}

production_library::file_info production_library::describe() const { return describe_module(handle_); }
