// Loads the production library at run time, as a station host does:
// dlopen on Linux, LoadLibrary on Windows.
#pragma once

#include <string>
#include <type_traits>

#include "production.h"

struct production_api {
    decltype(&production_init) init = nullptr;
    decltype(&production_deinit) deinit = nullptr;
    decltype(&production_read_chip_sn) read_chip_sn = nullptr;
    decltype(&production_burn_process) burn_process = nullptr;
    decltype(&sign_chip_sn) sign = nullptr;
};

// Resolves the five exports through lookup(name), which returns the address
// of an export or null.
template <typename Lookup>
bool resolve_exports(Lookup lookup, production_api& api, std::string& error) {
    bool complete = true;
    auto take = [&](const char* name, auto& slot) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(lookup(name));
        if (!slot && complete) {
            error = std::string("export not found: ") + name;
            complete = false;
        }
    };
    take("production_init", api.init);
    take("production_deinit", api.deinit);
    take("production_read_chip_sn", api.read_chip_sn);
    take("production_burn_process", api.burn_process);
    take("sign_chip_sn", api.sign);
    return complete;
}

class production_library {
public:
    production_library() = default;
    production_library(const production_library&) = delete;
    production_library& operator=(const production_library&) = delete;
    ~production_library() { unload(); }

    // Loads the library at `path` (or the platform's default name when empty)
    // and resolves the five exports.  On failure returns false with `error`.
    bool load(const std::string& path, std::string& error);
    void unload();
    bool loaded() const { return handle_ != nullptr; }
    const production_api& api() const { return api_; }

    // The library next to the running program; on Linux, failing that, the
    // installed one (the install's library folder, then the loader's search).
    static std::string default_path();

    // Where the loaded library's file is, and the version that file carries.
    struct file_info {
        std::string path;     // as the loader resolved it
        std::string version;  // empty when the file carries none
        std::string source;   // where the version was found, or why there is none
    };
    file_info describe() const;
    // The same for any library handle of this platform (dlopen, LoadLibrary).
    static file_info describe_module(void* handle);

private:
    void* handle_ = nullptr;
    production_api api_;
};
