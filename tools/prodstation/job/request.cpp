/*
 * Turns a recipe or a command line into one checked burn_job. Both meet in a burn_request:
 * request_from fills one from a loaded recipe, and build_job loads its keys, then its chunks, then
 * the serial number, and ends in validate. The serial number takes one of three routes: a sample
 * of the pool, a bare number still to be signed, or a ready block with its counts. The first fault
 * stops the build and is told in f.
 */
#include "job/request.h"

#include "job/recipe.h"

namespace prodstation {

namespace {

// Bytes in hand win over a source and only have their limits checked. An input that was not given
// succeeds and leaves `out` as it was, so optional items need no test at the call.
bool load_item(const std::string& what, const request_input& input, size_limit limit, bytes& out, failure& f,
               bool secret = false) {
    if (input.data) {
        if (!check_input(what, *input.data, limit, f)) return false;
        out = *input.data;
        return true;
    }
    return !input.source.given() || load_input(what, input.source, limit, out, f, secret);
}

}  // namespace

burn_request request_from(const recipe& r) {
    burn_request q;
    for (int i = 0; i < 3; ++i) {
        if (!r.key[i].given) continue;
        // A derived key: zeros of its length until the station derives each chip's own.
        q.key[i].data = r.key[i].derived ? bytes(r.key[i].derive.length, 0) : r.key[i].data;
        if (r.key[i].derived) q.key_trace[i] = r.key[i].derive.trace();
    }
    if (r.chunk1.given) q.chunk1.data = r.chunk1.data;
    if (r.chunk2.given) q.chunk2.data = r.chunk2.data;
    if (!r.sn_pool.empty()) {
        q.pool = r.sn_pool;
    } else if (!r.sn_text.empty()) {
        q.sn.hex = r.sn_text;
        q.sn.hex_given = true;
        q.format = r.format;
        q.prefix = r.prefix;
    } else {
        // Setting data, even to an empty vector, makes given() true, so a recipe with neither pool
        // nor text takes the block route in build_job.
        q.sn_block.data = r.sn_block.data;
        q.counts = {r.sn_counts[0], r.sn_counts[1], r.sn_counts[2]};
    }
    q.read_length = r.read_length;
    return q;
}

// The job is filled step by step, so after a false return it may be half built, and sign_sn may
// not have been set.
bool build_job(const burn_request& request, const number_pool* pool, burn_job& job, bool& sign_sn, failure& f) {
    const char* key_names[] = {"key 1", "key 2", "key 3"};
    for (int i = 0; i < 3; ++i)
        if (!load_item(key_names[i], request.key[i], key_max, job.key[i], f, true)) return false;
    for (int i = 0; i < 3; ++i) job.key_trace[i] = request.key_trace[i];
    if (!load_item("chunk 1", request.chunk1, size_limit(chunk1_size, true), job.chunk1, f)) return false;
    if (!load_item("chunk 2", request.chunk2, chunk2_max, job.chunk2, f)) return false;
    job.read_sn_len = request.read_length;
    job.deadline_s = request.deadline_s;
    std::string error;
    if (pool) {
        // A placeholder of the pool's form until the station takes each chip's own number.
        job.serial_format = pool->format;
        job.serial_prefix = pool->prefix;
        bytes sn;
        if (!pool->sample(sn, f)) return false;
        sign_sn = true;
        set_bare_sn(job, sn);
        job.sn_from_pool = true;
        return validate(job, f);
    }
    if (request.format) {
        job.serial_format = *request.format;
    } else if (!sn_format_from_name(request.format_name, job.serial_format)) {
        f = {exit_code::usage, "--sn-format " + request.format_name + ": give hex, bcd or ascii"};
        return false;
    }
    job.serial_prefix = request.prefix;
    if (!sn_check_prefix(job.serial_format, job.serial_prefix, error)) {
        f = {exit_code::usage, "--sn-prefix: " + error};
        return false;
    }
    const bool bare = request.sn.given();
    const bool block = request.sn_block.given();
    sign_sn = bare;
    // Equal flags mean that both or neither were given; `bare` then tells which message fits.
    if (bare == block) {
        f = {exit_code::usage, bare ? "give either --sn or --sn-block, not both"
                                    : "burn needs a serial number: --sn HEX, --sn-file FILE, or --sn-block with --sn-counts"};
        return false;
    }
    if (bare) {
        if (request.counts_given()) {
            f = {exit_code::usage, "--sn-counts goes with --sn-block; a bare --sn is burned with counts 0,n,32"};
            return false;
        }
        bytes sn;
        if (!load_serial_number(request.sn, job.serial_format, job.serial_prefix, sn, f)) return false;
        set_bare_sn(job, sn);
    } else {
        std::array<uint32_t, 3> counts{};
        if (!request.counts_given()) {
            f = {exit_code::usage, "--sn-block needs --sn-counts B,N,A"};
            return false;
        }
        // A recipe's counts win over the text. counts_given() was true above, so when counts is
        // empty counts_text holds a value and may be dereferenced.
        if (request.counts) {
            counts = *request.counts;
        } else if (!parse_counts(*request.counts_text, counts.data(), error)) {
            f = {exit_code::usage, error};
            return false;
        }
        if (!load_item("serial-number block", request.sn_block, burnsn_frame_max, job.sn_block, f)) return false;
        job.sn_before = counts[0];
        job.sn_len = counts[1];
        job.sn_after = counts[2];
    }
    return validate(job, f);
}

}  // namespace prodstation
