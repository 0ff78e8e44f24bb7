// The station's derived keys: the recipe's tokens opened once before any
// chip is touched, and each chip's keys derived from its identity when the
// chip is ready, into the station's answer to its worker.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "job/job.h"
#include "job/recipe.h"
#include "keys/token.h"

namespace prodstation {

class chip_keys {
public:
    // Opens the token of each derived item of `r` (none: nothing to do);
    // false with why when one is missing, its PIN wrong or its key unusable.
    bool open(const recipe& r, failure& f);
    bool any() const { return master_[0] >= 0 || master_[1] >= 0 || master_[2] >= 0; }

    // Derives chip `chip`'s keys (its identity, hex) into `job` and the
    // "go" answer's "keys"; any other answer is returned as it is, and a
    // chip that cannot be keyed gets a refusal instead.
    nlohmann::json keyed_answer(nlohmann::json answer, const std::string& chip, burn_job& job);

private:
    token_keys tokens_;
    key_derivation derive_[3];
    int master_[3] = {-1, -1, -1};
};

}  // namespace prodstation
