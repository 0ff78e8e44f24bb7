// A SoftHSM2 token of the test's own: its configuration and store in the
// test's folder, made by softhsm2-util, with a secret key of known bytes put
// in through PKCS#11 so that the test can compute what the token computes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harness {

struct softhsm_token {
    std::string conf;    // for SOFTHSM2_CONF
    std::string module;  // the PKCS#11 module

    // Makes token `label` (user PIN `pin`) under `dir` and imports `master` as
    // a secret key labelled `key_label` that may sign and never leaves it;
    // false with why.
    bool make(const std::string& dir, const std::string& label, const std::string& pin, const std::string& key_label,
              const std::vector<uint8_t>& master, std::string& error);
};

}  // namespace harness
