// A recipe: one job of the line in a TOML file, set up once by the engineer.
// It names what a device gets (keys and chunks as files with their SHA-256,
// or keys derived per chip in a PKCS#11 token,
// the serial number's source), whether the chip is read first, the ports and
// the deadline.  A file whose digest differs from the recipe's is refused
// before anything is sent: the wrong image is the classic line mistake.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "job/serial_number.h"
#include "keys/derivation.h"

namespace prodstation {

struct recipe_item {
    bool given = false;
    std::string file;    // as written in the recipe
    std::string path;    // resolved against the recipe's folder
    std::string sha256;  // expected, lower-case hex
    std::vector<uint8_t> data;  // read and checked against sha256
    // A key derived for each chip instead of a file: derive.length bytes.
    bool derived = false;
    key_derivation derive;
};

struct recipe_port {
    int number = 0;
    // The device this system opens as COM<number>: on Linux the recipe's path
    // (empty: the usual binding), on Windows \\.\COM<number> when the recipe
    // names it.
    std::string device;
    // The entries meant for the other system, as written: `windows = "COM7"`.
    std::vector<std::string> skipped;
};

struct recipe {
    std::string path, sha256;  // the recipe file and its own digest
    std::string name, version;
    uint32_t read_length = 0;  // read the chip's serial number first; 0: don't
    recipe_item key[3], chunk1, chunk2;
    // The serial number: from a pool of the production database, or a bare
    // number in a format (numbered over the ports), or a block as given.
    std::string sn_pool;
    std::string sn_text;
    sn_format format = sn_format::hex;
    std::string prefix;
    recipe_item sn_block;
    uint32_t sn_counts[3] = {0, 0, 0};
    std::vector<recipe_port> ports;  // those for this system
    // Ports marked for the other system only: "COM12 (system = \"windows\")".
    std::vector<std::string> skipped_ports;
    double deadline_s = 0;  // 0: the library's worst case
};

// Reads and checks the recipe and every file it names; false with the words
// of the first fault (unknown keys included: a misspelt key is not ignored).
bool load_recipe(const std::string& path, recipe& out, std::string& error);

// What the recipe will burn, for people.
void describe_recipe(const recipe& r, std::ostream& out);

}  // namespace prodstation
