// A scripted station host: loads the production library at run time, as a
// real host does (dlopen / LoadLibrary), and runs the steps on its command
// line, printing each result and every progress event.
//   load[:PATH] unload init:N[:a|b|none] deinit readsn:LEN readsn-null
//   burn:ITEM=LEN,...  (items key1 key2 key3 chunk1 chunk2 sn b a; nosn)
//   burn-null sign:LEN:CAPACITY sign-overlap:LEN:CAPACITY:OFFSET sign-null
//   sign-wrap sleep:MS
#include <cstring>
#include <string>
#include <vector>

#include "host_common.h"
#include "library_loader.h"
#include "pattern.h"

namespace {

stopwatch burn_clock;

void PRODUCTION_CALL callback_a(int32_t event, int32_t value) {
    emit("event a " + std::to_string(event) + " value=" + std::to_string(value) + " t=" + std::to_string(burn_clock.ms()));
}
void PRODUCTION_CALL callback_b(int32_t event, int32_t value) {
    emit("event b " + std::to_string(event) + " value=" + std::to_string(value) + " t=" + std::to_string(burn_clock.ms()));
}

// Seeds for each item, so the tests can rebuild the bytes.
enum item_seed : uint32_t { KEY1 = 1, KEY2, KEY3, CHUNK1, CHUNK2, SN };

struct burn_data {
    std::vector<uint8_t> key[3], chunk[2], sn;
    burn_params params{};
};

void parse_burn(const std::string& items, burn_data& d) {
    uint32_t lengths[8] = {};  // key1 key2 key3 chunk1 chunk2 sn b a
    const char* names[8] = {"key1", "key2", "key3", "chunk1", "chunk2", "sn", "b", "a"};
    bool no_sn = false;
    for (const auto& item : split_step(items, ',')) {
        if (item == "nosn") no_sn = true;
        const auto kv = split_step(item, '=');
        for (int i = 0; i < 8; ++i)
            if (kv.size() == 2 && kv[0] == names[i]) lengths[i] = static_cast<uint32_t>(std::strtoull(kv[1].c_str(), nullptr, 0));
    }
    const uint8_t* key_data[3] = {};
    for (int i = 0; i < 3; ++i) {
        d.key[i] = test_pattern(KEY1 + i, lengths[i]);
        key_data[i] = lengths[i] ? d.key[i].data() : nullptr;
    }
    for (int i = 0; i < 2; ++i) d.chunk[i] = test_pattern(CHUNK1 + i, lengths[3 + i]);
    // Never more than the library may read: counts that cannot be sent are
    // refused before any byte of the block is touched.
    const uint64_t sn_total = uint64_t{lengths[5]} + lengths[6] + lengths[7];
    d.sn = test_pattern(SN, static_cast<uint32_t>(sn_total > 4096 ? 4096 : sn_total));

    burn_params& p = d.params;
    p.sn_data = no_sn ? nullptr : d.sn.data();
    p.key1_data = key_data[0];
    p.key2_data = key_data[1];
    p.key3_data = key_data[2];
    p.chunk1_data = lengths[3] ? d.chunk[0].data() : nullptr;
    p.chunk2_data = lengths[4] ? d.chunk[1].data() : nullptr;
    p.key1_len = lengths[0];
    p.key2_len = lengths[1];
    p.key3_len = lengths[2];
    p.chunk1_len = lengths[3];
    p.chunk2_len = lengths[4];
    p.sn_len = lengths[5];
    p.sn_aux_b_len = lengths[6];
    p.sn_aux_a_len = lengths[7];
}

}  // namespace

int main(int argc, char** argv) {
    production_library library;
    std::string error;
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        const auto parts = split_step(step);
        const std::string& name = parts[0];
        const production_api& api = library.api();
        if (name != "load" && name != "unload" && name != "sleep" && !library.loaded() && !library.load("", error)) {
            emit("load-failed " + error);
            return 3;
        }
        stopwatch clock;
        const double cpu_before = process_cpu_ms();
        long long rc = 0;
        std::string data;
        if (name == "load") {
            rc = library.load(parts.size() > 1 ? step.substr(5) : "", error) ? 0 : -1;
            if (rc) emit("load-failed " + error);
        } else if (name == "unload") {
            library.unload();
        } else if (name == "init") {
            const std::string which = parts.size() > 2 ? parts[2] : "a";
            const burn_progress_cb cb = which == "a" ? callback_a : which == "b" ? callback_b : nullptr;
            rc = api.init(static_cast<int32_t>(number_at(parts, 1)), cb);
        } else if (name == "deinit") {
            rc = api.deinit();
        } else if (name == "readsn") {
            std::vector<uint8_t> sn(static_cast<size_t>(number_at(parts, 1)) + 1, 0x5A);
            rc = api.read_chip_sn(sn.data(), static_cast<uint32_t>(number_at(parts, 1)));
            data = to_hex(sn.data(), sn.size() - 1);
        } else if (name == "readsn-null") {
            rc = api.read_chip_sn(nullptr, 16);
        } else if (name == "burn") {
            burn_data d;
            parse_burn(parts.size() > 1 ? parts[1] : "", d);
            burn_clock.restart();
            rc = api.burn_process(&d.params);
        } else if (name == "burn-null") {
            rc = api.burn_process(nullptr);
        } else if (name == "sign") {
            const auto len = static_cast<uint32_t>(number_at(parts, 1));
            uint32_t capacity = static_cast<uint32_t>(number_at(parts, 2));
            auto input = test_pattern(SN, len);
            input.reserve(1);  // a real buffer even for an empty block
            // One guard byte past the capacity shows nothing is written beyond it.
            std::vector<uint8_t> out(capacity + 1, 0xEE);
            rc = api.sign(input.data(), out.data(), len, &capacity);
            data = to_hex(out.data(), out.size()) + " out_len=" + std::to_string(capacity);
        } else if (name == "sign-overlap") {
            // The data sits OFFSET bytes from the start of out (0: in place).
            const auto len = static_cast<uint32_t>(number_at(parts, 1));
            uint32_t capacity = static_cast<uint32_t>(number_at(parts, 2));
            const long long offset = number_at(parts, 3);
            std::vector<uint8_t> memory(4096 + len + capacity, 0xEE);
            uint8_t* out = memory.data() + 2048;
            const auto input = test_pattern(SN, len);
            std::memcpy(out + offset, input.data(), len);
            rc = api.sign(out + offset, out, len, &capacity);
            data = to_hex(out, static_cast<size_t>(number_at(parts, 2)) + 1) + " out_len=" + std::to_string(capacity);
        } else if (name == "sign-null") {
            uint8_t out[64];
            uint32_t capacity = sizeof out;
            rc = api.sign(nullptr, out, 0, &capacity);
        } else if (name == "sign-wrap") {
            uint8_t in[1] = {}, out[64];
            uint32_t capacity = sizeof out;
            rc = api.sign(in, out, 0xFFFFFFF0u, &capacity);
        } else if (name == "sleep") {
            sleep_ms(number_at(parts, 1));
        } else {
            emit("bad-step " + step);
            return 2;
        }
        const long long cpu = static_cast<long long>(process_cpu_ms() - cpu_before + 0.5);
        emit(name + " " + std::to_string(rc) + " ms=" + std::to_string(clock.ms()) + " cpu=" + std::to_string(cpu) +
             (data.empty() ? "" : " data=" + data));
    }
    return 0;
}
