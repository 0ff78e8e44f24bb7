// The loaded library's file and version, as records and --version name them.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <filesystem>

#include "library_loader.h"
#include "temp_folder.h"

namespace {

TEST(Library, VersionFromTheFileNameOrItsSoname) {
    namespace fs = std::filesystem;
    // libm as a stand-in: a library with a versioned SONAME (libm.so.6) that every program has.
    Dl_info math{};
    double (*cosine)(double) = &::cos;
    ASSERT_NE(dladdr(reinterpret_cast<void*>(cosine), &math), 0);
    const harness::temp_folder folder("prodstation_unit");
    ASSERT_TRUE(folder.ok()) << folder.error();
    const fs::path dir = fs::canonical(folder.path());
    fs::copy_file(math.dli_fname, dir / "libplain.so");
    fs::copy_file(math.dli_fname, dir / "libnamed.so.4.5");
    fs::create_symlink(dir / "libnamed.so.4.5", dir / "liblink.so");
    struct row {
        const char* open;
        const char* path;  // as the loader resolved it
        const char* version;
        const char* source;
    } rows[] = {
        {"libplain.so", "libplain.so", "6", "from its SONAME libm.so.6"},
        {"liblink.so", "libnamed.so.4.5", "4.5", "from its file name"},
    };
    for (const auto& r : rows) {
        void* handle = dlopen((dir / r.open).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        const auto info = production_library::describe_module(handle);
        EXPECT_EQ(info.path, (dir / r.path).string());
        EXPECT_EQ(info.version, r.version);
        EXPECT_EQ(info.source, r.source);
        dlclose(handle);
    }
}

}  // namespace
