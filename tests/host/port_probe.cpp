// Drives one serial_port through the steps on its command line and prints
// each result, so the same table of cases runs on every backend.
//   open:N[:STOPBITS] close is_open purge write:HEX write-len:N read:MAX
//   read-exact:COUNT:LIMIT sleep:MS
#include <string>
#include <vector>

#include "host_common.h"
#include "serial/serial_port.h"

// One port lives through the whole run, so each step acts on the state the earlier ones left. An
// unknown step ends the run with exit code 2, after the steps before it have already taken effect.
int main(int argc, char** argv) {
    serial_port port;
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        const auto parts = split_step(step);
        const std::string& name = parts[0];
        stopwatch clock;
        long long rc = 0;
        std::string data;
        if (name == "open") {
            // The speed is fixed at 115200, and stop bits default to 1 when the step leaves them
            // out.
            rc = port.open(static_cast<int32_t>(number_at(parts, 1)), 115200, static_cast<int32_t>(number_at(parts, 2, 1)));
        } else if (name == "close") {
            rc = port.close();
        } else if (name == "is_open") {
            rc = port.is_open();
        } else if (name == "purge") {
            rc = port.purge_input();
        } else if (name == "write") {
            const auto bytes = bytes_of_hex(parts.size() > 1 ? parts[1] : "");
            // With no hex digits the length is 0 and the pointer may be null.
            rc = port.write(bytes.data(), static_cast<int32_t>(bytes.size()));
        } else if (name == "write-len") {
            // The length goes to write as given, so zero and negative values can be tried too. N
            // must not exceed 16, the size of this array.
            const uint8_t bytes[16] = {'x', 'y', 'z'};
            rc = port.write(bytes, static_cast<int32_t>(number_at(parts, 1)));
        } else if (name == "read") {
            // The extra byte gives read:0 a real buffer; the port is told only the requested size.
            std::vector<uint8_t> buffer(static_cast<size_t>(number_at(parts, 1)) + 1);
            rc = port.read(buffer.data(), static_cast<int32_t>(number_at(parts, 1)));
            // Shows just the bytes received; a zero or negative result leaves data empty, and the
            // output line then has no data field.
            data = to_hex(buffer.data(), rc > 0 ? static_cast<size_t>(rc) : 0);
        } else if (name == "read-exact") {
            const auto count = number_at(parts, 1);
            std::vector<uint8_t> buffer(static_cast<size_t>(count) + 1);
            rc = port.read_exact(buffer.data(), static_cast<int32_t>(count), static_cast<int32_t>(number_at(parts, 2)));
            // Any nonzero result is taken to mean the full count arrived, so the bytes are printed
            // all or not at all.
            data = to_hex(buffer.data(), rc ? static_cast<size_t>(count) : 0);
        } else if (name == "sleep") {
            sleep_ms(number_at(parts, 1));
        } else {
            emit("bad-step " + step);
            return 2;
        }
        emit(name + " " + std::to_string(rc) + " ms=" + std::to_string(clock.ms()) + (data.empty() ? "" : " data=" + data));
    }
    return 0;
}
