// production_burn_process: keys, chunks, then the serial number, in that
// order, each retried only when the device asks for it.
#include <chrono>
#include <cstddef>
#include <thread>

#include "interface/library_state.h"
#include "protocol/protocol.h"

static_assert(offsetof(burn_params, sn_data) == 0, "burn_params layout");
static_assert(offsetof(burn_params, sn_aux_a_len) == 6 * sizeof(void*), "burn_params layout");
static_assert(offsetof(burn_params, chunk2_len) == 6 * sizeof(void*) + 7 * sizeof(uint32_t), "burn_params layout");
static_assert(sizeof(burn_params) == (sizeof(void*) == 8 ? 80 : 56), "burn_params layout");

namespace {
constexpr auto PAUSE_BEFORE_ATTEMPT = std::chrono::milliseconds(PAUSE_BEFORE_ATTEMPT_MS);

// Runs send up to three times, each after a 10 ms pause, while the device
// answers REPLY_AGAIN; returns the last result.
template <typename Send>
int32_t attempt(Send send) {
    int32_t result = CMD_FAILED;
    for (int32_t i = 0; i < ATTEMPTS_PER_STEP; ++i) {
        std::this_thread::sleep_for(PAUSE_BEFORE_ATTEMPT);
        result = send();
        if (result != CMD_AGAIN) break;
    }
    return result;
}

struct key_step {
    int32_t type;
    const uint8_t* data;
    uint32_t length;
    int32_t ok_event;
    int32_t fail_event;
    int32_t fail_result;
};

struct chunk_step {
    int32_t type;
    const uint8_t* data;
    uint32_t length;
    int32_t ok_event;
    int32_t ok_alt_event;
    int32_t fail_event;
    int32_t fail_result;
};
}  // namespace

extern "C" int32_t PRODUCTION_CALL production_burn_process(const burn_params* params) {
    if (!the_port.is_open()) return -1;
    if (params == nullptr) return -2;
    if (params->sn_data == nullptr || params->sn_len == 0) return -3;
    // A serial-number frame that cannot be sent would otherwise fall through to
    // the confirmation query, and a REPLY_OK there would report it burned.
    if (!burn_sn_frame_fits(params->sn_len, params->sn_aux_b_len, params->sn_aux_a_len)) return -3;

    const key_step keys[] = {
        {1, params->key1_data, params->key1_len, BURN_EV_KEY1_OK, BURN_EV_KEY1_FAIL, -1},
        {2, params->key2_data, params->key2_len, BURN_EV_KEY2_OK, BURN_EV_KEY2_FAIL, -2},
        {3, params->key3_data, params->key3_len, BURN_EV_KEY3_OK, BURN_EV_KEY3_FAIL, -3},
    };
    for (const key_step& key : keys) {
        if (key.data == nullptr || key.length == 0) continue;
        const int32_t result = attempt([&] { return cmd_burn_key(the_port, key.type, key.data, key.length); });
        if (result != CMD_ACCEPTED) {
            report_progress(key.fail_event, 0);
            return key.fail_result;
        }
        report_progress(key.ok_event, 0);
    }

    const chunk_step chunks[] = {
        {1, params->chunk1_data, params->chunk1_len, BURN_EV_CHUNK1_OK, BURN_EV_CHUNK1_OK_ALT, BURN_EV_CHUNK1_FAIL, -4},
        {2, params->chunk2_data, params->chunk2_len, BURN_EV_CHUNK2_OK, BURN_EV_CHUNK2_OK_ALT, BURN_EV_CHUNK2_FAIL, -5},
    };
    for (const chunk_step& chunk : chunks) {
        if (chunk.data == nullptr || chunk.length == 0) continue;
        const int32_t result = attempt([&] { return cmd_burn_chunk(the_port, chunk.type, chunk.data, chunk.length); });
        if (result == CMD_ACCEPTED) {
            report_progress(chunk.ok_event, 0);
        } else if (result == CMD_ACCEPTED_ALT) {
            report_progress(chunk.ok_alt_event, 0);
        } else {
            report_progress(chunk.fail_event, 0);
            return chunk.fail_result;
        }
    }

    const int32_t written = attempt([&] {
        return cmd_burn_sn(the_port, params->sn_data, params->sn_len, params->sn_aux_b_len, params->sn_aux_a_len);
    });
    // A write that was not acknowledged may still have landed: ask once.
    if (written == CMD_ACCEPTED || cmd_burn_ok(the_port) == CMD_ACCEPTED) {
        report_progress(BURN_EV_SN_OK, 0);
        return 0;
    }
    report_progress(BURN_EV_SN_FAIL, 0);
    return -6;
}
