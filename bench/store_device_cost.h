// What the production store adds to each device on one target, and the
// pieces the benchmarks share.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "store.h"

namespace store_bench {

double ms_since(std::chrono::steady_clock::time_point t);
bool check(bool ok, const prodstation::store::store_error& error, const char* what);
std::unique_ptr<prodstation::store::production_store> open_station(const std::string& target,
                                                                   const std::string& station,
                                                                   const prodstation::store::store_options& options = {});
// Prints the median and p99 of `devices` devices (after a warm-up) under `name`.
bool per_device(const std::string& name, const std::string& target, int devices);

}  // namespace store_bench
