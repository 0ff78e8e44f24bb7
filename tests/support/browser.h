// A real browser for the tests of web pages: headless Chromium driven
// through the DevTools protocol on a pipe.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace harness {

// Where Chromium is: $CHROMIUM (a path or a name on PATH), else chromium,
// chromium-browser, google-chrome or google-chrome-stable on PATH.
bool find_chromium(std::string& path, std::string& error);

class chromium {
public:
    chromium() = default;
    ~chromium();  // closes the browser and removes its profile
    chromium(const chromium&) = delete;
    chromium& operator=(const chromium&) = delete;

    // Starts the browser headless with a new empty profile, without the
    // network traffic of its own that a closed network refuses, and opens
    // one blank page of width x height.  False with the reason.
    bool start(std::string& error, int width = 1280, int height = 900);
    // Before start(): trust a server whose certificate holds this public key
    // (base64 of the SHA-256 of its DER SubjectPublicKeyInfo), as if a known
    // authority had signed it.
    void trust_public_key(const std::string& spki_sha256_base64) { trusted_keys_.push_back(spki_sha256_base64); }
    // Loads the page and waits until it has loaded at `lands_at` (empty: the
    // url itself; another when the server sends the browser on).
    bool navigate(const std::string& url, std::string& error, const std::string& lands_at = "");
    // A JavaScript expression's value in the page, as JSON (promises awaited).
    bool evaluate(const std::string& expression, nlohmann::json& value, std::string& error);
    // Evaluates the expression until it is true; false with its last value
    // (or error) after the timeout.
    bool wait_for(const std::string& expression, std::chrono::milliseconds timeout, std::string& error);
    bool screenshot(const std::string& png_path, std::string& error);

    // What the page threw or logged as an error, and the browser's own
    // output, for a failure's message.
    const std::vector<std::string>& page_errors() const { return page_errors_; }
    std::string log_tail() const;

private:
    bool call(const std::string& method, const nlohmann::json& params, nlohmann::json& result, std::string& error,
              bool in_page = true);
    bool next_message(nlohmann::json& message, std::chrono::steady_clock::time_point deadline, std::string& error);
    void note_event(const nlohmann::json& message);

    temp_folder root_folder_;  // its profile and log; removed once the browser is gone
    pid_t pid_ = -1;  // the browser, leader of its process group
    int to_browser_ = -1, from_browser_ = -1;
    std::string root_, buffer_, session_;
    int next_id_ = 1;
    std::vector<std::string> page_errors_;
    std::vector<std::string> trusted_keys_;
};

}  // namespace harness
