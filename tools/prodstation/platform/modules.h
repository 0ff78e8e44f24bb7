// A shared library loaded at run time by path (a PKCS#11 token's module):
// dlopen on Linux, LoadLibrary on Windows.
#pragma once

#include <string>

namespace prodstation::platform {

class loaded_module {
public:
    loaded_module() = default;
    ~loaded_module() { close(); }
    loaded_module(const loaded_module&) = delete;
    loaded_module& operator=(const loaded_module&) = delete;

    // False with why when the file does not load.
    bool open(const std::string& path, std::string& error);
    void close();
    // The address of an export, or null.
    void* symbol(const char* name) const;

private:
    void* handle_ = nullptr;
};

}  // namespace prodstation::platform
