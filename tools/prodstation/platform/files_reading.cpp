#include "platform/files_reading.h"

namespace prodstation::platform {

bool read_within(const std::string& path, size_limit limit, uint64_t size, const read_piece& read,
                 std::vector<uint8_t>& out, std::string& error) {
    if (!limit.allows(size)) {
        error = path + " is " + limit.fault(size);
        return false;
    }
    out.clear();
    uint8_t buffer[65536];
    for (;;) {
        std::string why;
        const int64_t n = read(buffer, sizeof buffer, why);
        if (n < 0) {
            error = "cannot read " + path + ": " + why;
            return false;
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
        if (out.size() > limit.max) break;
    }
    if (!limit.allows(out.size())) {  // it changed while we read
        error = path + " changed while it was read: " + limit.fault(out.size());
        return false;
    }
    return true;
}

}  // namespace prodstation::platform
