/*
 * Opens the master keys behind a recipe's derived items, then turns each chip's identity into keys
 * for both the job and the answer to the worker. open must succeed first: it fills derive_ and
 * master_, and keyed_answer derives a key for each slot whose master_ is not negative.
 */
#include "keys/chip_keys.h"

#include "platform/processes.h"
#include "workers/protocol.h"

namespace prodstation {

bool chip_keys::open(const recipe& r, failure& f) {
    // Every token is opened before a PIN variable is forgotten, since two items may name the same
    // variable.
    for (int i = 0; i < 3; ++i) {
        if (!r.key[i].derived) continue;
        std::string error;
        derive_[i] = r.key[i].derive;
        master_[i] = tokens_.open(derive_[i], error);
        if (master_[i] < 0) {
            f = {exit_code::input, "[items.key" + std::to_string(i + 1) + "]: " + error + "; nothing was burned"};
            return false;
        }
    }
    // Read once for every token: no worker inherits it.
    for (int i = 0; i < 3; ++i)
        if (r.key[i].derived && !r.key[i].derive.pin_env.empty()) platform::forget_environment(r.key[i].derive.pin_env);
    return true;
}

nlohmann::json chip_keys::keyed_answer(nlohmann::json answer, const std::string& chip, burn_job& job) {
    if (!any() || message_type_of(answer) != message_type::go) return answer;
    bytes identity;
    std::string error;
    // An empty identity would be an empty KDF context, giving every such chip the same keys, so it
    // is refused.
    if (chip.empty() || !parse_hex(chip, identity, error) || identity.empty())
        return message(message_type::refuse,
                       {{"class", class_name(exit_code::read_sn)},
                        {"message", "the chip's identity was not read, and its keys are derived from it; nothing was burned"}});
    nlohmann::json keys = nlohmann::json::object();
    for (int i = 0; i < 3; ++i) {
        if (master_[i] < 0) continue;
        const int master = master_[i];
        bytes key;
        const prf_function prf = [this, master](const key_bytes& in, uint8_t out[32], std::string& why) {
            return tokens_.hmac(master, in, out, why);
        };
        if (!derive_key(prf, derive_[i].label, identity, derive_[i].length, key, error))
            return message(message_type::refuse,
                           {{"class", class_name(exit_code::input)},
                            {"message", "key " + std::to_string(i + 1) + " for chip " + chip +
                                            " could not be derived: " + error + "; nothing was burned"}});
        keys["key" + std::to_string(i + 1)] = to_hex(key);
        // Wiped before the move, which would otherwise release the old key's bytes as they are.
        wipe(job.key[i]);
        job.key[i] = std::move(key);
    }
    // Attached only once all keys are derived, so a refusal carries none of them, though job may
    // already hold the earlier ones.
    answer["keys"] = std::move(keys);
    return answer;
}

}  // namespace prodstation
