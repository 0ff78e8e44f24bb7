// The station's input and output files.  Only regular files are read or
// replaced: a FIFO, a device or a directory given by mistake is refused
// rather than hanging the run or being destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace prodstation {

// Reads a whole regular file, refusing anything else and a file larger than
// max_size.  Opening never waits (a FIFO without a writer is refused at once).
bool read_file(const std::string& path, size_t max_size, std::vector<uint8_t>& out, std::string& error);

}  // namespace prodstation
