/*
 * Holds the port and the callback that the exported calls share: production_init sets both, and
 * production_deinit or library_unload clears them.
 */
#include "interface/library_state.h"

#include "protocol/protocol.h"

serial_port the_port;
burn_progress_cb progress_callback = nullptr;

void report_progress(int32_t event, int32_t value) {
    if (progress_callback) progress_callback(event, value);
}

void library_unload() {
    the_port.close();
    progress_callback = nullptr;
}

extern "C" int32_t PRODUCTION_CALL production_init(int32_t port_number, burn_progress_cb callback) {
    // Moving to another port or callback takes a production_deinit first.
    if (the_port.is_open()) return 0;
    if (!the_port.open(port_number, LINE_BAUD_RATE, LINE_STOP_BITS)) return -2;
    // Stored only after the port has opened, so a failed call leaves the previous callback in
    // place.
    progress_callback = callback;
    return 0;
}

extern "C" int32_t PRODUCTION_CALL production_deinit(void) {
    if (the_port.is_open()) {
        the_port.close();
        progress_callback = nullptr;
    }
    return 0;
}

extern "C" int32_t PRODUCTION_CALL production_read_chip_sn(uint8_t* sn, uint32_t sn_len) {
    if (!the_port.is_open()) return -1;
    if (sn == nullptr || sn_len == 0) return -2;
    if (cmd_get_sn(the_port, sn, sn_len) != CMD_ACCEPTED) return -3;
    return 0;
}
