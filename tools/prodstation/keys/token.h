// The station's side of PKCS#11 tokens: each module loaded once, a logged-in
// session per token, and the master keys found by label.  The master key
// never leaves its token: the station asks it for HMAC-SHA256 (C_Sign).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "keys/derivation.h"

namespace prodstation {

class token_keys {
public:
    token_keys();
    ~token_keys();  // logs out, closes the sessions, finalizes the modules
    token_keys(const token_keys&) = delete;
    token_keys& operator=(const token_keys&) = delete;

    // Opens the token and finds the master key that `d` names, and signs a
    // test block with it: a missing module or token, a wrong PIN or a key
    // that cannot sign is refused here, before any chip is touched.  Returns
    // the master key's index for hmac(), or -1 with why.
    int open(const key_derivation& d, std::string& error);
    // Makes master key `d.master_key` in `d`'s token: `size` bytes of secret
    // made by the token, that may sign (HMAC) and never leaves it (sensitive,
    // not extractable).  A secret key of that label already there is refused.
    bool generate(const key_derivation& d, uint32_t size, std::string& error);
    // HMAC-SHA256 of `data` under master key `key`, computed in its token.
    bool hmac(int key, const key_bytes& data, uint8_t out[32], std::string& error);

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

// The PIN of `d`'s token, from its file (refused unless kept as a key file
// must be) or its environment variable; without a trailing line end.
bool read_token_pin(const key_derivation& d, std::string& pin, std::string& error);

}  // namespace prodstation
