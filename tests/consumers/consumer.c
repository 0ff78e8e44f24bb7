/* A station host built against the installed library: linked to it (no
 * run-time loading), it signs, opens COM<n>, reads the serial number, burns
 * key 1 and a serial number, and closes the port. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "production.h"

static void PRODUCTION_CALL on_event(int32_t event, int32_t value) {
    printf("event %d %d\n", (int)event, (int)value);
}

static void print_hex(const char *name, int32_t rc, const uint8_t *data, uint32_t size) {
    printf("%s %d ", name, (int)rc);
    for (uint32_t i = 0; i < size; ++i) printf("%02x", data[i]);
    printf("\n");
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s COM-NUMBER\n", argv[0]);
        return 2;
    }
    const uint8_t data[4] = {1, 2, 3, 4};
    uint8_t signed_block[40];
    uint32_t signed_len = sizeof signed_block;
    int32_t rc = sign_chip_sn(data, signed_block, sizeof data, &signed_len);
    print_hex("sign", rc, signed_block, rc == 0 ? signed_len : 0);

    printf("init %d\n", (int)production_init((int32_t)atoi(argv[1]), on_event));
    uint8_t sn[16];
    rc = production_read_chip_sn(sn, sizeof sn);
    print_hex("readsn", rc, sn, rc == 0 ? sizeof sn : 0);

    uint8_t key1[16], new_sn[16];
    for (uint8_t i = 0; i < 16; ++i) key1[i] = (uint8_t)(0xa0 + i), new_sn[i] = (uint8_t)(0x20 + i);
    burn_params params;
    memset(&params, 0, sizeof params);
    params.key1_data = key1;
    params.key1_len = sizeof key1;
    params.sn_data = new_sn;
    params.sn_len = sizeof new_sn;
    printf("burn %d\n", (int)production_burn_process(&params));
    printf("deinit %d\n", (int)production_deinit());
    return 0;
}
