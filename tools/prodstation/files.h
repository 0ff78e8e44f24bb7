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

// Replaces the file at path whole, so a reader never sees it half-written:
// the data goes to a temporary of an unpredictable name beside it (created
// exclusively), is forced to the disk, then renamed over it.  Refuses a
// target that exists and is not a regular file, or is a symbolic link.
bool replace_file(const std::string& path, const std::vector<uint8_t>& data, std::string& error);

}  // namespace prodstation
