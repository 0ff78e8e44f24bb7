// A folder of the test's own, /tmp/<prefix>-XXXXXX, removed with all it holds
// when the object goes, however the test ends.  path() is empty when the
// folder could not be made (error() says why) or none was asked for.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace harness {

class temp_folder {
public:
    temp_folder() = default;  // none yet: move one in
    explicit temp_folder(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
        else
            error_ = "mkdtemp " + pattern + ": " + std::strerror(errno);
    }
    ~temp_folder() { remove(); }
    temp_folder(temp_folder&& other) noexcept
        : path_(std::exchange(other.path_, {})), error_(std::move(other.error_)) {}
    temp_folder& operator=(temp_folder&& other) noexcept {
        if (this != &other) {
            remove();
            path_ = std::exchange(other.path_, {});
            error_ = std::move(other.error_);
        }
        return *this;
    }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    void remove() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }

    std::string path_, error_;
};

}  // namespace harness
