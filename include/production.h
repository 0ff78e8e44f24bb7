/* Production-line burning library: public interface.
 *
 * A station host loads the library (production.dll on Windows,
 * libproduction.so on Linux), opens one serial port with production_init,
 * then reads, burns and signs.  Every call is synchronous; the host makes
 * one call at a time.  All functions use the C calling convention
 * (__cdecl on 32-bit Windows), and so must the progress callback.
 */
#ifndef PRODUCTION_H
#define PRODUCTION_H

#include <stdint.h>

#if defined(_WIN32)
#define PRODUCTION_CALL __cdecl
/* The DLL's export table comes from its .def file, so the library itself
 * needs no dllexport; hosts that link an import library get dllimport. */
#if defined(PRODUCTION_BUILDING_LIBRARY)
#define PRODUCTION_API
#else
#define PRODUCTION_API __declspec(dllimport)
#endif
#else
#define PRODUCTION_CALL
#define PRODUCTION_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Progress events, the first argument of burn_progress_cb. */
enum burn_event {
    BURN_EV_KEY1_OK = 0,
    BURN_EV_KEY1_FAIL = 1,
    BURN_EV_KEY2_OK = 2,
    BURN_EV_KEY2_FAIL = 3,
    BURN_EV_KEY3_OK = 4,
    BURN_EV_KEY3_FAIL = 5,
    BURN_EV_CHUNK1_OK = 6,
    BURN_EV_CHUNK1_OK_ALT = 7,
    BURN_EV_CHUNK1_FAIL = 8,
    BURN_EV_CHUNK2_OK = 9,
    BURN_EV_CHUNK2_OK_ALT = 10,
    BURN_EV_CHUNK2_FAIL = 11,
    BURN_EV_SN_OK = 12,
    BURN_EV_SN_FAIL = 13
};

/* Called synchronously from inside production_burn_process; value is 0.
 * The callback must return normally: it must not throw a C++ exception or
 * longjmp out, since either would unwind through library frames that are
 * not built for it and leave the port mid-exchange. */
typedef void(PRODUCTION_CALL *burn_progress_cb)(int32_t event, int32_t value);

/* What to burn.  A null pointer or a zero length skips that item; the
 * serial number (sn_data, sn_len) is required.  The serial-number payload
 * is the first sn_aux_b_len + sn_len + sn_aux_a_len bytes at sn_data. */
typedef struct burn_params {
    const uint8_t *sn_data;
    const uint8_t *key1_data;
    const uint8_t *key2_data;
    const uint8_t *key3_data;
    const uint8_t *chunk1_data;
    const uint8_t *chunk2_data;
    uint32_t sn_aux_a_len; /* third number of the burnsn command */
    uint32_t sn_aux_b_len; /* first number of the burnsn command */
    uint32_t sn_len;       /* second number of the burnsn command */
    uint32_t key1_len;
    uint32_t key2_len;
    uint32_t key3_len;
    uint32_t chunk1_len; /* must be 288 when chunk1_data is given */
    uint32_t chunk2_len;
} burn_params;

/* Opens COM<port_number> and stores the callback (may be null).
 * 0: open (or already open: nothing changes); -2: the port did not open. */
PRODUCTION_API int32_t PRODUCTION_CALL production_init(int32_t port_number, burn_progress_cb callback);

/* Closes the port and forgets the callback.  Always 0. */
PRODUCTION_API int32_t PRODUCTION_CALL production_deinit(void);

/* Reads sn_len serial-number bytes from the device into sn.
 * 0: read; -1: port not open; -2: null sn or zero sn_len;
 * -3: no valid reply (no answer, wrong answer, or a blank serial number). */
PRODUCTION_API int32_t PRODUCTION_CALL production_read_chip_sn(uint8_t *sn, uint32_t sn_len);

/* Burns keys 1-3, chunks 1-2 and the serial number, in that order.
 * 0: done (event 12).  Without an event: -1 port not open, -2 null params,
 * -3 no serial number or a serial-number frame too large to send.
 * With its failure event: -1..-3 key 1..3, -4 chunk 1, -5 chunk 2,
 * -6 serial number neither accepted nor confirmed (event 13). */
PRODUCTION_API int32_t PRODUCTION_CALL production_burn_process(const burn_params *params);

/* Writes data followed by its SHA-256 digest to out and zero-fills the rest
 * of the capacity *out_len; sets *out_len to data_len + 32.  data may lie
 * inside out or overlap it (signing in place): the digest is of data as given.
 * 0: done; -1: a null pointer; -2: capacity below data_len + 32, or
 * data_len + 32 does not fit in 32 bits.  On failure nothing is written. */
PRODUCTION_API int32_t PRODUCTION_CALL sign_chip_sn(const uint8_t *data, uint8_t *out, uint32_t data_len,
                                                     uint32_t *out_len);

#ifdef __cplusplus
}
#endif

#endif /* PRODUCTION_H */
