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

// What the token and the station compute, computed here with OpenSSL.
std::vector<uint8_t> hmac_sha256(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data);
// NIST SP 800-108 in counter mode with HMAC-SHA256, as the README writes it:
// K(i) = HMAC(master, [i]_32 || label || 0x00 || context || [L]_32).
std::vector<uint8_t> counter_kdf(const std::vector<uint8_t>& master, const std::string& label,
                                 const std::vector<uint8_t>& context, uint32_t length);
// The first 8 bytes of HMAC-SHA256 under the key of "prodstation key check value".
std::vector<uint8_t> key_check_value(const std::vector<uint8_t>& key);

}  // namespace harness
