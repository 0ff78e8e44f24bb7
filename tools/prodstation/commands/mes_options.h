// The MES options of the commands that record devices (run and burn): one
// definition and one check of them, and one way to tell what the MES did.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include "commands/station_setup.h"
#include "mes/mes_delivery.h"

namespace prodstation {

struct mes_options {
    std::string url, token_file, ca_file;
    mes_settings settings;
    double wait_s = 10;  // how long a command that ends waits for the MES

    // --mes, --mes-token-file, --mes-ca-file, --mes-timeout, --mes-retry-max.
    void add(CLI::App& command);
    // --mes-wait, for a command that ends (`what`: what it waits for).
    void add_wait(CLI::App& command, double default_s, const std::string& what);
    // The settings, checked, with the token read; false when they do not go
    // together.  An empty url: no MES.
    bool check(mes_url& at, mes_settings& out, failure& f) const;
};

// The station's delivery to the MES, started (also of what an earlier run
// of the station left undelivered); null when `settings` names no MES.
std::unique_ptr<mes_delivery> start_mes_delivery(const global_options& g, const std::string& station,
                                                 const mes_url& at, const mes_settings& settings);

// Waits up to `seconds` for the MES to take every record the station queued
// so far, and tells what the MES did; the records still waiting (0: none).
uint64_t wait_for_mes(mes_delivery& delivery, double seconds, bool json, device_keeper& keeper);

// What the MES did that people must know, once: on stderr, in --json and in
// the log.
void tell_mes(const mes_report& r, bool json, device_keeper& keeper);

}  // namespace prodstation
