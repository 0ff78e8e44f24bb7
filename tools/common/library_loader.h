// Loads the production library at run time, as a station host does:
// dlopen on Linux, LoadLibrary on Windows.
#pragma once

#include <string>

#include "production.h"

struct production_api {
    decltype(&production_init) init = nullptr;
    decltype(&production_deinit) deinit = nullptr;
    decltype(&production_read_chip_sn) read_chip_sn = nullptr;
    decltype(&production_burn_process) burn_process = nullptr;
    decltype(&sign_chip_sn) sign = nullptr;
};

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

    // File name of the library next to the running program.
    static std::string default_path();

private:
    void* handle_ = nullptr;
    production_api api_;
};
