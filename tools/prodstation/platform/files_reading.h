// Reading a file within its size limit, the same on every system; only the
// files' _posix/_win32 pair includes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace prodstation::platform {

// One read of at most `size` bytes into `buffer`: how many it gave (0 at the
// end of the file), or -1 with the system's reason in `why`.
using read_piece = std::function<int64_t(uint8_t* buffer, size_t size, std::string& why)>;

// Reads an open regular file of `size` bytes whole, refusing a size the limit
// does not allow, before reading and again after (it changed while it was read).
bool read_within(const std::string& path, size_limit limit, uint64_t size, const read_piece& read,
                 std::vector<uint8_t>& out, std::string& error);

}  // namespace prodstation::platform
