// store_bench's Windows twin: the per-device cost of the store in the
// Windows build, on a target that store_bench hands it, run under Wine
// beside the Linux figures.
//
//     store_bench_win TARGET DEVICES NAME
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store_device_cost.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: store_bench_win TARGET DEVICES NAME\n");
        return 2;
    }
    const std::string name = std::string(sizeof(void*) == 8 ? "x64 " : "x86 ") + argv[3];
    return store_bench::per_device(name, argv[1], std::atoi(argv[2])) ? 0 : 1;
}
