// What to burn, as the command line or a recipe asks for it, and the one
// place that turns it into a checked burn_job.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "job/job.h"

namespace prodstation {

// One item: bytes already in hand (a recipe's, checked against its digest),
// or hex or a file named on the command line.
struct request_input {
    std::optional<bytes> data;
    input_source source;
    bool given() const { return data.has_value() || source.given(); }
};

struct burn_request {
    request_input key[3], chunk1, chunk2;
    std::string key_trace[3];  // a derived key's derivation (a recipe's)
    // The serial number: a bare one (its text, or a file of the chip's bytes),
    // signed and burned with counts 0,n,32; or a block burned as given with its counts.
    input_source sn;
    request_input sn_block;
    std::optional<std::string> counts_text;         // "B,N,A", from the command line
    std::optional<std::array<uint32_t, 3>> counts;  // from a recipe
    std::string format_name = "hex";                // the command line's --sn-format
    std::optional<sn_format> format;                // a recipe's, known good
    std::string prefix;
    std::string pool;  // each chip's number from this pool of the production database
    uint32_t read_length = 0;
    double deadline_s = 0;
    bool counts_given() const { return counts_text.has_value() || counts.has_value(); }
};

struct recipe;
// What a recipe asks for: its items, its serial number's source and its read
// (the deadline stays the command's, which may override it).
burn_request request_from(const recipe& r);

// The production database's pool: its form, and a number of it for the
// placeholder the station replaces with each chip's own.
struct number_pool {
    sn_format format = sn_format::hex;
    std::string prefix;
    std::function<bool(bytes& sn, failure& f)> sample;
};

// Builds and checks the first port's job; sign_sn says the block still needs
// the library's digest (a bare or pool number).  With `pool` the request's
// serial number is not read.
bool build_job(const burn_request& request, const number_pool* pool, burn_job& job, bool& sign_sn, failure& f);

}  // namespace prodstation
