// prodstation's logic without a device: inputs, limits, failure words, the
// log file and gang supervision with stand-in workers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "workers/gang.h"
#include "library_loader.h"
#include "views/local_time.h"
#include "platform/terminal.h"
#include "plain_text.h"
#include "records/production_log.h"
#include "records/station_database.h"
#include "commands/store_commands.h"
#include "temp_folder.h"
#include "text_files.h"
#include "workers/protocol.h"

using namespace prodstation;

namespace {

using harness::read_lines;

// Each row is checked in two ways: accepted text is encoded back with to_hex, which shows case and
// a 0x prefix are dropped, while refused text must name the fault. Positions count from 1, so the
// 'g' in 01g2 is at position 3. Empty text and a bare 0x parse to no bytes without error; refusing
// an empty input is left to load_input.
TEST(Input, HexParsingNamesTheFault) {
    struct row {
        const char* text;
        bool ok;
        const char* expected;  // hex of the bytes, or a fragment of the error
    } rows[] = {
        {"00A1ff", true, "00a1ff"},   {"0x0102", true, "0102"},
        {"", true, ""},               {"abc", false, "odd number of hex digits (3)"},
        {"01g2", false, "'g' at position 3"}, {"01 02", false, "' ' at position 3"},
        {"0x", true, ""},             {"-1", false, "'-' at position 1"},
    };
    for (const auto& r : rows) {
        bytes out;
        std::string error;
        EXPECT_EQ(parse_hex(r.text, out, error), r.ok) << r.text;
        if (r.ok)
            EXPECT_EQ(to_hex(out), r.expected) << r.text;
        else
            EXPECT_NE(error.find(r.expected), std::string::npos) << r.text << ": " << error;
    }
}

// Sets a file, a missing file, a folder, a FIFO, a device and typed hex against load_input. The
// limit is inclusive: three.bin loads at a maximum of 3 and is refused at 2. The two flags in a
// source say whether hex or a file was given, so an empty hex string still counts as an input and
// is refused with "no bytes given".
TEST(Input, FilesAndEmptyInputs) {
    const harness::temp_folder folder("prodstation_unit");
    ASSERT_TRUE(folder.ok()) << folder.error();
    const std::string& dir = folder.path();
    std::ofstream(dir + "/three.bin", std::ios::binary) << "abc";
    std::ofstream(dir + "/empty.bin", std::ios::binary);
    // Nothing ever opens the other end of this FIFO, so a plain blocking open for reading would
    // hang the test rather than fail it. The call is asserted because without the FIFO its row
    // would meet "no such file" instead.
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    struct row {
        input_source source;
        size_t max;
        const char* error;  // nullptr: loads
    } rows[] = {
        {{"", dir + "/three.bin", false, true}, 3, nullptr},
        {{"", dir + "/three.bin", false, true}, 2, "three.bin is 3 bytes, more than the 2-byte limit"},
        {{"", dir + "/missing.bin", false, true}, 9, "no such file"},
        {{"", dir, false, true}, 9, "is a directory, not a regular file"},
        // Neither waits for a writer nor reads a device's endless bytes.
        {{"", dir + "/fifo", false, true}, 9, "fifo is a FIFO, not a regular file"},
        {{"", "/dev/zero", false, true}, 9, "/dev/zero is a character device, not a regular file"},
        {{"", dir + "/empty.bin", false, true}, 9, "is empty"},
        {{"", "", true, false}, 9, "no bytes given"},
        {{"010203", "", true, false}, 2, "more than the 2-byte limit"},
    };
    for (const auto& r : rows) {
        bytes out;
        failure f;
        const bool ok = load_input("key 1", r.source, r.max, out, f);
        EXPECT_EQ(ok, r.error == nullptr) << r.source.file << r.source.hex;
        if (r.error) {
            // Every refusal has the same class, and its message starts from the label passed in,
            // so an operator can tell which of several inputs is at fault.
            EXPECT_EQ(f.code, exit_code::input);
            EXPECT_NE(f.message.find(std::string("key 1: ")), std::string::npos) << f.message;
            EXPECT_NE(f.message.find(r.error), std::string::npos) << f.message;
        }
    }
}

// A list keeps the order it was typed in: 9,1-2 gives 9, 1, 2. Ports run from 1 to 255, and a port
// may come up only once, even when a range repeats it as in 3-4,4. A range that runs backwards and
// a trailing comma are refused rather than skipped.
TEST(Input, PortLists) {
    struct row {
        const char* text;
        std::vector<int> ports;  // empty: refused
    } rows[] = {
        {"3,4,5,6", {3, 4, 5, 6}}, {"3-6", {3, 4, 5, 6}}, {"9,1-2", {9, 1, 2}}, {"255", {255}},
        {"0", {}},   {"256", {}},  {"3,3", {}},  {"3-4,4", {}}, {"6-3", {}}, {"", {}}, {"3,", {}}, {"a", {}},
    };
    for (const auto& r : rows) {
        std::vector<int> ports;
        std::string error;
        // The empty vector can double as the mark for a refusal because no accepted list is empty:
        // the empty text is itself refused.
        EXPECT_EQ(parse_ports(r.text, ports, error), !r.ports.empty()) << r.text;
        if (!r.ports.empty()) EXPECT_EQ(ports, r.ports) << r.text;
        else EXPECT_FALSE(error.empty());
    }
}

// The same digits take a different number of bytes in each format: hex and bcd pack two digits in
// a byte, so they need an even count, while ascii uses one byte per digit after the prefix. 0042
// with SN- becomes 53 4e 2d and then 30 30 34 32. Leading zeros are kept, since the count of
// digits sets the width that sn_add must stay within.
TEST(SerialNumber, TextBecomesTheChipsBytes) {
    struct row {
        sn_format format;
        const char* text;
        const char* prefix;
        const char* expected;  // hex of the bytes, or a fragment of the error
        bool ok;
    } rows[] = {
        {sn_format::hex, "2024000000000109", "", "2024000000000109", true},
        {sn_format::hex, "0x0a", "", "0a", true},
        {sn_format::hex, "abc", "", "odd count of hex digits (3)", false},
        {sn_format::hex, "0g", "", "bad hex digit 'g' at position 2", false},
        {sn_format::bcd, "2024000000000109", "", "2024000000000109", true},
        {sn_format::bcd, "123", "", "odd count of decimal digits (3)", false},
        {sn_format::bcd, "12a4", "", "bad decimal digit 'a' at position 3", false},
        {sn_format::bcd, "", "", "no digits given", false},
        {sn_format::ascii, "000123", "", "303030313233", true},
        {sn_format::ascii, "0042", "SN-", "534e2d30303432", true},
        {sn_format::ascii, "12f", "", "bad decimal digit 'f'", false},
        {sn_format::ascii, "12", "S\x01", "0x01 at position 2, not printable ASCII", false},
        {sn_format::bcd, "12", "SN", "ascii format only", false},
    };
    for (const auto& r : rows) {
        bytes out;
        std::string error;
        EXPECT_EQ(sn_parse(r.format, r.text, r.prefix, out, error), r.ok) << r.text << ": " << error;
        if (r.ok)
            EXPECT_EQ(to_hex(out), r.expected) << r.text;
        else
            EXPECT_NE(error.find(r.expected), std::string::npos) << r.text << ": " << error;
    }
}

// The sum keeps the width of the start number and is refused when it needs more. For hex, 00fffe +
// 0x102 runs from the last byte: fe + 02 leaves 00 and carries 1, ff + 01 + 1 leaves 01 and
// carries 1, and 00 + 1 gives 01, so 010100. The bcd row with twenty zeros shows that the full
// 64-bit amount can be added.
TEST(SerialNumber, CountsUpWithCarryInItsOwnBase) {
    struct row {
        sn_format format;
        const char* start;  // as sn_parse takes it
        const char* prefix;
        uint64_t add;
        const char* expected;  // sn_display of the sum, or a fragment of the error
        bool ok;
    } rows[] = {
        {sn_format::hex, "4242", "", 3, "4245", true},
        {sn_format::hex, "00ff", "", 1, "0100", true},
        {sn_format::hex, "00fffe", "", 0x102, "010100", true},
        {sn_format::hex, "fffe", "", 1, "ffff", true},
        {sn_format::hex, "fffe", "", 2, "fffe + 2 overflows its width of 2 bytes", false},
        {sn_format::hex, "ff", "", 1, "overflows its width of 1 byte", false},
        {sn_format::bcd, "2024000000000109", "", 1, "2024000000000110", true},
        {sn_format::bcd, "0099", "", 1, "0100", true},
        {sn_format::bcd, "9999", "", 1, "9999 + 1 overflows its width of 4 decimal digits", false},
        {sn_format::bcd, "000000", "", 123456, "123456", true},
        {sn_format::bcd, "00000000000000000000", "", UINT64_MAX, "18446744073709551615", true},
        {sn_format::ascii, "000123", "", 1, "000124", true},
        {sn_format::ascii, "0999", "SN-", 1, "SN-1000", true},
        // The prefix is text, not digits: it never takes a carry.
        {sn_format::ascii, "9", "A9", 1, "overflows its width of 1 decimal digit", false},
    };
    for (const auto& r : rows) {
        bytes sn;
        std::string error;
        ASSERT_TRUE(sn_parse(r.format, r.start, r.prefix, sn, error)) << r.start << ": " << error;
        // Kept to show that a refused add changes nothing. For fffe + 2 the two bytes would read
        // 0000 if the sum were written before the overflow was noticed, and a caller that went on
        // with them would hold a wrong number.
        const bytes before = sn;
        EXPECT_EQ(sn_add(r.format, sn, r.prefix, r.add, error), r.ok) << r.start << " + " << r.add << ": " << error;
        if (r.ok) {
            // sn_display is given no prefix, yet SN-1000 comes back whole: for ascii the prefix is
            // part of the stored bytes.
            EXPECT_EQ(sn_display(r.format, sn), r.expected) << r.start << " + " << r.add;
        } else {
            EXPECT_NE(error.find(r.expected), std::string::npos) << r.start << ": " << error;
            EXPECT_EQ(sn, before);
        }
    }
    // Bytes that are not in the format are refused, not counted.
    std::string error;
    // The byte 1a has a high half of 1 but a low half of a, which is no decimal digit. The other
    // value is as long as the prefix SN but does not match it, so a length check alone would not
    // catch it.
    bytes not_bcd = {0x1a}, no_prefix = {'X', '1'};
    EXPECT_FALSE(sn_add(sn_format::bcd, not_bcd, "", 1, error));
    EXPECT_NE(error.find("byte 1 (0x1a) is not two decimal digits"), std::string::npos) << error;
    EXPECT_FALSE(sn_add(sn_format::ascii, no_prefix, "SN", 1, error));
    EXPECT_NE(error.find("does not begin with the prefix 'SN'"), std::string::npos) << error;
}

// The width is given in digits, not bytes, and leaves out the prefix: 123 at 6 digits with SN is
// stored as SN000123. A value is padded with zeros on the left and never cut to fit. The refusal
// gives the value in decimal whatever the format, so 0x1234 in one byte is reported as 4660.
TEST(SerialNumber, ValuesEncodeAndDecodeAtAFixedWidth) {
    struct row {
        sn_format format;
        uint64_t value;
        size_t digits;
        const char* prefix;
        const char* expected;  // hex of the bytes, or a fragment of the error
        bool ok;
    } rows[] = {
        {sn_format::hex, 0x1234, 4, "", "1234", true},
        {sn_format::hex, 0x1234, 8, "", "00001234", true},
        {sn_format::hex, UINT64_MAX, 16, "", "ffffffffffffffff", true},
        {sn_format::hex, 0x1234, 2, "", "4660 does not fit in 1 byte", false},
        {sn_format::hex, 5, 3, "", "odd count of hex digits (3)", false},
        {sn_format::bcd, 2024000000000110, 16, "", "2024000000000110", true},
        {sn_format::bcd, 100, 2, "", "100 does not fit in 2 decimal digits", false},
        {sn_format::ascii, 123, 6, "SN", "534e303030313233", true},
        {sn_format::ascii, 0, 1, "", "30", true},
        {sn_format::ascii, 1, 0, "", "no digits given", false},
    };
    for (const auto& r : rows) {
        bytes out;
        std::string error;
        EXPECT_EQ(sn_encode(r.format, r.value, r.digits, r.prefix, out, error), r.ok) << r.value << ": " << error;
        if (!r.ok) {
            EXPECT_NE(error.find(r.expected), std::string::npos) << r.value << ": " << error;
            // A refused row has no bytes to decode, so it ends here and skips the way back.
            continue;
        }
        EXPECT_EQ(to_hex(out), r.expected) << r.value;
        uint64_t value = 0;
        size_t digits = 0;
        // Decoding must return the width as well as the value. 0x1234 at 8 digits is stored as
        // 00001234, and reading it back as 4 digits would lose the leading zeros of every number
        // made from it.
        ASSERT_TRUE(sn_decode(r.format, out, r.prefix, value, digits, error)) << error;
        EXPECT_EQ(value, r.value);
        EXPECT_EQ(digits, r.digits);
    }
    // Past 64 bits the value cannot be given back.
    for (const auto& [format, text] : {std::pair{sn_format::bcd, "18446744073709551616"},
                                      std::pair{sn_format::hex, "010000000000000000"}}) {
        // Both texts are 2^64, one more than a uint64_t holds. sn_parse still takes them, because
        // it turns digits into bytes and needs no integer; only the step to a value has to refuse.
        bytes sn;
        std::string error;
        uint64_t value = 0;
        size_t digits = 0;
        ASSERT_TRUE(sn_parse(format, text, "", sn, error)) << error;
        EXPECT_FALSE(sn_decode(format, sn, "", value, digits, error)) << text;
        EXPECT_NE(error.find("beyond 64 bits"), std::string::npos) << error;
    }
    // Starts as hex so that finding bcd afterwards proves the lookup wrote its result.
    sn_format f = sn_format::hex;
    EXPECT_TRUE(sn_format_from_name("bcd", f));
    EXPECT_EQ(f, sn_format::bcd);
    EXPECT_STREQ(sn_format_name(sn_format::ascii), "ascii");
    EXPECT_FALSE(sn_format_from_name("decimal", f));
}

// The starting point for the tests below: a job that validate accepts as it stands, so that a row
// changing one thing is refused for that thing. The counts must add up to the block, here 0 + 16 +
// 32 = 48, and the filler is neither 00 nor ff because a serial number made only of either counts
// as blank.
burn_job valid_job() {
    burn_job job;
    job.port = 3;
    job.sn_block = bytes(48, 0x11);
    job.sn_before = 0;
    job.sn_len = 16;
    job.sn_after = 32;
    return job;
}

// Each row changes the valid job and names the words the refusal must hold. Chunk 1 may be left
// out, as in the plain row, but when present must be exactly 288 bytes; chunk 2 and the keys only
// have an upper limit. Where a row changes the size of the block it changes sn_len too, so that
// the counts still agree and another rule is the one that refuses.
TEST(Limits, RecordsAreCheckedAgainstTheDeviceCommands) {
    struct row {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing; a
        // row that captures a variable would not compile.
        void (*change)(burn_job&);
        const char* error;  // nullptr: valid
    } rows[] = {
        {"plain", [](burn_job&) {}, nullptr},
        {"chunk1 288", [](burn_job& j) { j.chunk1.assign(288, 1); }, nullptr},
        {"chunk1 287", [](burn_job& j) { j.chunk1.assign(287, 1); }, "exactly 288"},
        {"chunk1 289", [](burn_job& j) { j.chunk1.assign(289, 1); }, "exactly 288"},
        {"chunk2 at cap", [](burn_job& j) { j.chunk2.assign(chunk2_max, 1); }, nullptr},
        {"chunk2 over cap", [](burn_job& j) { j.chunk2.assign(chunk2_max + 1, 1); }, "chunk 2"},
        {"key over cap", [](burn_job& j) { j.key[2].assign(key_max + 1, 1); }, "key 3"},
        // "\nburnsn 0 463 32\n" is 17 bytes: 17 + 495 = 512 fits, one more does not.
        {"frame 512", [](burn_job& j) { j.sn_block.assign(495, 1), j.sn_len = 463; }, nullptr},
        {"frame 513", [](burn_job& j) { j.sn_block.assign(496, 1), j.sn_len = 464; }, "would be 513 bytes"},
        {"counts short", [](burn_job& j) { j.sn_after = 31; }, "counts announce 47"},
        {"no sn", [](burn_job& j) { j.sn_block.assign(32, 1), j.sn_len = 0; }, "at least 1"},
        {"port 0", [](burn_job& j) { j.port = 0; }, "out of range"},
        // A blank serial number proper is refused; the bytes around it do not count.
        {"sn all 00", [](burn_job& j) { std::fill_n(j.sn_block.begin(), 16, 0x00); }, "is blank (all 00)"},
        {"sn all ff", [](burn_job& j) { std::fill_n(j.sn_block.begin(), 16, 0xFF); }, "is blank (all ff)"},
        {"sn one byte not ff", [](burn_job& j) { std::fill_n(j.sn_block.begin(), 15, 0xFF); }, nullptr},
        {"blank after a non-blank B",
         [](burn_job& j) { j.sn_before = 2, j.sn_len = 14, std::fill_n(j.sn_block.begin() + 2, 14, 0x00); },
         "0000000000000000000000000000 is blank"},
    };
    for (const auto& r : rows) {
        // Built afresh for every row, so no change carries over into the next one.
        burn_job job = valid_job();
        r.change(job);
        failure f;
        EXPECT_EQ(validate(job, f), r.error == nullptr) << r.name << ": " << f.message;
        if (r.error) {
            EXPECT_NE(f.message.find(r.error), std::string::npos) << r.name << ": " << f.message;
        }
    }
}

// The steps are derived from which fields are filled: a read when read_sn_len is set, then the
// keys and chunks that hold bytes, then the serial number. The fields are set here in another
// order than the steps come out, and the same list must come out after the job has been turned
// into text and back.
TEST(Limits, StepsFollowTheRecordAndTheJobSurvivesTheWorkerPipe) {
    burn_job job = valid_job();
    job.read_sn_len = 8;
    job.key[1] = {1, 2};
    job.chunk2 = {9};
    job.library = "/x/libproduction.so";
    const std::vector<step_id> expected = {step_id::read_sn, step_id::key2, step_id::chunk2, step_id::sn};
    EXPECT_EQ(job.steps(), expected);
    // A part that is not burned is passed as a null pointer, as key 1 is here. The two aux lengths
    // are easy to mix up: A takes the count after the serial number, 32, and B the count before
    // it, 0.
    const burn_params p = job.params();
    EXPECT_EQ(p.key1_data, nullptr);
    EXPECT_EQ(p.key2_len, 2u);
    EXPECT_EQ(p.sn_aux_a_len, 32u);
    EXPECT_EQ(p.sn_aux_b_len, 0u);

    burn_job back;
    std::string error;
    // The JSON is dumped to text and parsed again, not handed over as an object, because a worker
    // gets its job as text. Byte values must therefore survive as characters too.
    ASSERT_TRUE(job_from_json(nlohmann::json::parse(job_to_json(job).dump()), back, error)) << error;
    EXPECT_EQ(back.steps(), expected);
    EXPECT_EQ(back.key[1], job.key[1]);
    EXPECT_EQ(back.sn_block, job.sn_block);
    EXPECT_EQ(back.library, job.library);
    EXPECT_EQ(back.sn_after, 32u);
}

// The library's result alone does not tell what failed. Result -1 with no steps means the entry
// check stopped the burn, while -1 with a failed step belongs to that step. The time then picks
// the words: 8012 ms is past the 8 s limit of key 1 and reads as no valid reply, but 40 ms on key
// 2 reads as a refusal.
TEST(Words, BurnResultsAreClassedAndExplained) {
    auto fail_at = [](step_id step, int event, int64_t ms) {
        // Puts a passed key 1 ahead of the failing step, so the words have to come from the step
        // that failed and not from the first one in the list.
        return std::vector<step_outcome>{{step_id::key1, step_status::ok, 5, 0}, {step, step_status::fail, ms, event}};
    };
    struct row {
        int result;
        std::vector<step_outcome> steps;
        exit_code code;
        std::vector<const char*> words;
    } rows[] = {
        {0, {{step_id::sn, step_status::ok, 3, 12}}, exit_code::pass, {"PASS"}},
        {-3, {}, exit_code::entry_check, {"entry check", "result -3", "nothing was sent"}},
        {-1, {}, exit_code::entry_check, {"port is not open"}},
        {-2, fail_at(step_id::key2, 3, 40), exit_code::key,
         {"key 2 failed", "result -2", "event 3", "refused it or asked for it again three times"}},
        {-1, fail_at(step_id::key1, 1, 8012), exit_code::key, {"key 1 failed", "no valid reply within the 8 s limit"}},
        {-5, fail_at(step_id::chunk2, 11, 30050), exit_code::chunk, {"chunk 2 failed", "30 s limit"}},
        {-4, fail_at(step_id::chunk1, 8, 20), exit_code::chunk, {"chunk 1 failed", "result -4"}},
        {-6, fail_at(step_id::sn, 13, 60), exit_code::sn, {"serial number failed", "burnok", "refused"}},
    };
    for (const auto& r : rows) {
        const failure f = describe_burn(r.result, r.steps);
        EXPECT_EQ(f.code, r.code) << r.result << ": " << f.message;
        for (const char* w : r.words) EXPECT_NE(f.message.find(w), std::string::npos) << f.message;
    }
    // For a read, too, -1 is the entry check; only -3 needs the time and the buffer to explain it.
    EXPECT_EQ(describe_read_sn(-1, 16).code, exit_code::entry_check);
    // The library gives -3 for no reply, a wrong one and a blank serial number;
    // the time and what it left in the buffer tell them apart.
    struct read_row {
        // Milliseconds the read took. -1 means the time is not known, and the message then lists
        // every possible cause instead of choosing one.
        int64_t ms;
        bytes sn;
        const char* words;
    } reads[] = {
        {20, bytes(4, 0x00), "the device answered with a blank serial number (all 00), which counts as none"},
        {20, bytes(4, 0xFF), "blank serial number (all ff)"},
        {20, read_sn_buffer(4), "after 0.02 s, well within its 1 s limit): the device answered, but not with a valid"},
        {1504, read_sn_buffer(4), "after 1.5 s): no complete reply within its 1 s limit"},
        {-1, read_sn_buffer(4), "no valid reply within 1 s (no answer, a wrong answer, or a blank"},
    };
    for (const auto& r : reads) {
        // With the buffer still as read_sn_buffer made it, 20 ms against the 1 s limit means an
        // answer came but was no good, and 1504 ms means no complete reply came. Bytes that are
        // all 00 or all ff are named as a blank number instead.
        const failure f = describe_read_sn(-3, 4, r.ms, r.sn);
        EXPECT_EQ(f.code, exit_code::read_sn);
        EXPECT_NE(f.message.find(r.words), std::string::npos) << f.message;
    }
}

// A burn that stopped at key 2, used for the log test. The serial number was planned but its step
// never ran, and -1 there stands for no time and no event. counts[0] is left alone and is expected
// in the log as 0.
device_result sample_result(int port) {
    device_result r;
    r.port = port;
    r.code = exit_code::key;
    r.message = "key 2 failed";
    r.has_library_result = true;
    r.library_result = -2;
    r.sn_planned = "0102";
    r.has_counts = true;
    r.counts[1] = 2;
    r.counts[2] = 32;
    r.steps = {{step_id::key1, step_status::ok, 11, 0},
               {step_id::key2, step_status::fail, 30, 3},
               {step_id::sn, step_status::not_run, -1, -1}};
    r.time = utc_now();
    return r;
}

TEST(Records, ANumbersFinalStateFollowsWhereTheRunStopped) {
    // Released only when the serial-number frame was certainly never sent.
    struct row {
        const char* name;
        exit_code code;
        std::vector<std::pair<step_id, step_status>> steps;
        store::sn_state state;
    };
    // What the serial-number step reports settles each row, not the exit code alone: ok gives
    // burned, not_run gives released, and fail or interrupted gives void, since the chip may
    // already hold the number and giving it out again could make two alike. Two rows end in a
    // stopped run, yet only the one stopped before that step releases its number.
    const std::vector<row> rows = {
        {"passed", exit_code::pass, {{step_id::key1, step_status::ok}, {step_id::sn, step_status::ok}},
         store::sn_state::burned},
        {"key refused", exit_code::key, {{step_id::key1, step_status::fail}, {step_id::sn, step_status::not_run}},
         store::sn_state::released},
        {"port did not open", exit_code::port, {{step_id::sn, step_status::not_run}}, store::sn_state::released},
        {"sn refused", exit_code::sn, {{step_id::key1, step_status::ok}, {step_id::sn, step_status::fail}},
         store::sn_state::void_},
        {"killed in chunk 2", exit_code::worker,
         {{step_id::chunk2, step_status::interrupted}, {step_id::sn, step_status::not_run}},
         store::sn_state::released},
        {"stopped in the sn step", exit_code::interrupted,
         {{step_id::chunk2, step_status::ok}, {step_id::sn, step_status::interrupted}},
         store::sn_state::void_},
    };
    for (const auto& r : rows) {
        device_result d;
        d.code = r.code;
        for (const auto& [step, outcome] : r.steps) d.steps.push_back({step, outcome, -1, -1});
        EXPECT_EQ(final_sn_state(d), r.state) << r.name;
    }
}

TEST(Records, CsvFieldsAreQuotedAndNeverFormulas) {
    // A field that starts with =, +, - or @ gets an apostrophe in front so that a spreadsheet
    // takes it as text. The apostrophe does not force quotes, so +1 becomes '+1, but it goes
    // inside them when they are needed: the HYPERLINK row holds quotes, which are doubled, and the
    // whole field is wrapped after the apostrophe is added.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"", ""},
        {"st\u202E1", "st<U+202E>1"},
    };
    for (const auto& [text, field] : rows) EXPECT_EQ(csv_field(text), field) << text;
}

// Holds three functions to one judgement: plain_text says whether a name may be used, visible_text
// shows it with the hidden parts spelled out, and check_plain turns both into the error for an
// option. Only the first fault is given as the reason, but every one is made visible: the row with
// U+2066 and U+2069 names the first and shows both. Bytes that do not form UTF-8 are shown one by
// one, and so is the overlong form c0 af.
TEST(Input, NamesThatHideWhatTheySayAreRefused) {
    struct row {
        std::string text;
        const char* why;  // nullptr: plain
        std::string shown;
    } rows[] = {
        {"Line 1", nullptr, "Line 1"},
        {"M\u00fcller \u4e2d", nullptr, "M\u00fcller \u4e2d"},
        {"\U0001F600", nullptr, "\U0001F600"},
        {"ann\u202Eeve", "U+202E (a text-direction control)", "ann<U+202E>eve"},
        {"\u2066x\u2069", "U+2066 (a text-direction control)", "<U+2066>x<U+2069>"},
        {"a\u200Fb", "U+200F (a text-direction control)", "a<U+200F>b"},
        {"zero\u200Bwidth", "U+200B (an invisible format character)", "zero<U+200B>width"},
        {"soft\u00ADhyphen", "U+00AD (an invisible format character)", "soft<U+00AD>hyphen"},
        {"\uFEFFbom", "U+FEFF (an invisible format character)", "<U+FEFF>bom"},
        {"tag\U000E0041", "U+E0041 (an invisible format character)", "tag<U+E0041>"},
        {"line\u2028break", "U+2028 (an invisible format character)", "line<U+2028>break"},
        {"tab\there", "U+0009 (a control character)", "tab<U+0009>here"},
        {"del\x7f", "U+007F (a control character)", "del<U+007F>"},
        {"c1\u0085", "U+0085 (a control character)", "c1<U+0085>"},
        {"bad\xff", "bytes that are not UTF-8", "bad<0xFF>"},
        {"cut\xe2\x80", "bytes that are not UTF-8", "cut<0xE2><0x80>"},
        {"over\xc0\xaf", "bytes that are not UTF-8", "over<0xC0><0xAF>"},
    };
    for (const auto& r : rows) {
        // Traces the visible form, because the raw text would print its control characters into
        // the test's own output.
        SCOPED_TRACE(r.shown);
        std::string why, error;
        EXPECT_EQ(plain_text(r.text, why), r.why == nullptr);
        if (r.why) {
            EXPECT_EQ(why, r.why);
        }
        EXPECT_EQ(visible_text(r.text), r.shown);
        EXPECT_EQ(check_plain("--operator", r.text, error), r.why == nullptr);
        if (r.why) {
            // The error quotes the visible form, not the text as typed; otherwise the message
            // would hide the very character it complains about.
            EXPECT_EQ(error, "--operator '" + r.shown + "' holds " + r.why + ": a name must read as it is stored");
        }
    }
}

// Text stored before names were checked is shown as stored, in every output
// people read.
TEST(Records, StoredTextIsShownAsStored) {
    // The run, report and pool list below carry such characters in many fields, with different
    // ones for station, pool, operator, work order and recipe, so a field printed raw shows up in
    // the search further down.
    const std::string hidden = "st\u202E1";
    store::stored_run s;
    s.id = 7;
    s.station = hidden;
    s.pool = "lot\u2066a";
    s.sn_state = "burned";
    s.run.started = "2024-05-01T10:00:00.000Z";
    s.run.finished = "2024-05-01T10:00:01.000Z";
    s.run.chip = "c1";
    s.run.sn_text = "0001";
    s.run.outcome = "key";
    s.run.message = "refused \u202Ebackwards";
    s.run.operator_name = "ann\u200Beve";
    s.run.work_order = "wo\u202D9";
    s.run.recipe_name = "r\u00AD1";
    std::ostringstream runs, csv, report, pools;
    print_runs({s}, table_format::text, runs);
    print_runs({s}, table_format::csv, csv);
    store::production_report r;
    r.runs = 1;
    r.first_started = s.run.started;
    r.last_finished = s.run.finished;
    r.stations = {{hidden, 1, 0, 1}};
    r.ports = {{hidden, 1, 1, 0}};
    r.failures_by_class = {{"k\u202Eey", 1}};
    print_report(r, {}, table_format::text, report);
    store::pool_info p;
    p.definition.name = "lot\u2066a";
    p.definition.digits = 4;
    p.definition.last = 9;
    // The overlapping pool's name reaches the output only through the warning line, which is a
    // separate place where a stored name is printed.
    p.overlaps = {"lot\u202Eb"};
    print_pools({p}, table_format::text, pools);
    for (const auto& [what, out] : std::map<std::string, std::string>{
             {"trace", runs.str()}, {"export", csv.str()}, {"report", report.str()}, {"pool list", pools.str()}}) {
        SCOPED_TRACE(what + ":\n" + out);
        // Finding none of the raw characters is only half of the check: an output that dropped the
        // field would pass it too. The line after the loop therefore looks for the spelled-out
        // form as well.
        for (const char* hiding : {"\u202E", "\u2066", "\u200B", "\u202D", "\u00AD"})
            EXPECT_EQ(out.find(hiding), std::string::npos);
        // The pool list prints no station, so it is checked by its pool name; the other three
        // outputs all show the station.
        EXPECT_NE(out.find(what == "pool list" ? "lot<U+2066>a" : "st<U+202E>1"), std::string::npos);
    }
    EXPECT_NE(runs.str().find("operator  ann<U+200B>eve  work order wo<U+202D>9"), std::string::npos) << runs.str();
    EXPECT_NE(runs.str().find("message   refused <U+202E>backwards"), std::string::npos) << runs.str();
    EXPECT_NE(pools.str().find("pool lot<U+2066>a overlaps pool lot<U+202E>b"), std::string::npos) << pools.str();
}

TEST(Records, LocalTimesAreTakenAndShownInTheStationsZone) {
    const char* old = std::getenv("TZ");
    // Copied before setenv runs, because changing the environment may invalidate the pointer
    // getenv returned. After that, old serves only to tell whether TZ was set at all.
    const std::string saved = old ? old : "";
    // The zone is written out as a POSIX rule, so the test does not depend on the machine's zone
    // files. The sign is the reverse of the usual one: CET-1 is one hour ahead of UTC. Summer time
    // runs from the last Sunday in March to the last Sunday in October.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // localtime_r need not look at TZ again by itself, so the new zone is loaded here, and the old
    // one again at the end.
    tzset();
    struct row {
        const char* text;
        const char* utc;  // nullptr: refused
    };
    // A date alone is midnight in the station's zone, so 2026-12-22 becomes 23:00 UTC the day
    // before. Winter times move by one hour and July by two; a trailing Z means the text is UTC
    // already. 30 February has to be refused outright, since mktime would quietly turn it into 2
    // March.
    const std::vector<row> rows = {
        {"2026-12-22", "2026-12-21T23:00:00.000Z"},
        {"2026-12-22 14:05", "2026-12-22T13:05:00.000Z"},
        {"2026-07-01T14:05:09", "2026-07-01T12:05:09.000Z"},  // summer time
        {"2026-12-22T14:05:09Z", "2026-12-22T14:05:09.000Z"},
        {"2026-02-30", nullptr},
        {"2026-12-22 24:00", nullptr},
        {"22.12.2026", nullptr},
        {"2026-12-22 14", nullptr},
    };
    for (const auto& r : rows) {
        std::string utc, error;
        const bool ok = parse_local_time(r.text, utc, error);
        EXPECT_EQ(ok, r.utc != nullptr) << r.text << ": " << error;
        if (ok && r.utc) {
            EXPECT_EQ(utc, r.utc) << r.text;
        }
    }
    // The fraction of a second is dropped and the offset written out, so a shown time stays clear
    // even where the clock goes back an hour.
    EXPECT_EQ(local_time_text("2026-12-22T13:05:00.250Z"), "2026-12-22 14:05:00+01:00");
    EXPECT_EQ(local_time_text("not a time"), "not a time");
    // Taking 250 ms from 100 ms borrows from the second, and here the borrow runs through minute,
    // hour, day and month into the year before.
    EXPECT_EQ(utc_earlier("2026-01-01T00:00:00.100Z", 250), "2025-12-31T23:59:59.850Z");
    // An unset TZ is put back as unset, not as an empty string: the two can mean different zones.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Log, AppendsWholeLinesAfterExistingAndTornRecords) {
    const harness::temp_folder folder("prodstation_unit");
    ASSERT_TRUE(folder.ok()) << folder.error();
    const std::string path = folder.path() + "/production.jsonl";
    // The last record has no newline, as after a write that was cut short. The log must end that
    // line before adding its own; otherwise the first new record would be glued to the torn one
    // and neither could be parsed. The temporary stream closes at the end of this statement, so
    // the text is in the file before the log opens it.
    std::ofstream(path) << "{\"kept\":1}\n{\"torn\":";
    {
        // Lives in its own block so that the log is gone before the file is read back.
        production_log log;
        std::string error;
        ASSERT_TRUE(log.open(path, error)) << error;
        ASSERT_TRUE(log.write(sample_result(3), error)) << error;
        ASSERT_TRUE(log.write(sample_result(4), error)) << error;
    }
    const auto lines = read_lines(path);
    // Two old lines and two new ones: the torn line is kept as it was, not removed or repaired.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "{\"kept\":1}");
    EXPECT_EQ(lines[1], "{\"torn\":");
    for (int i = 2; i < 4; ++i) {
        const auto j = nlohmann::json::parse(lines[i]);
        // Ports 3 and 4 were written in that order, so line index 2 holds port 3 and index 3 holds
        // port 4.
        EXPECT_EQ(j["port"], i + 1);
        EXPECT_EQ(j["class"], "key");
        EXPECT_EQ(j["exit_code"], 9);
        EXPECT_EQ(j["result"], -2);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["steps"][1]["outcome"], "fail");
        // The -1 used inside the program for "no time" is written as null, so a reader of the log
        // cannot mistake it for a measurement.
        EXPECT_TRUE(j["steps"][2]["ms"].is_null());
        EXPECT_EQ(j["sn_counts"], nlohmann::json({0, 2, 32}));
        EXPECT_EQ(j["sn_planned"], "0102");
        EXPECT_TRUE(j["sn_burned"].is_null());  // the serial-number step never ran
        EXPECT_EQ(j["time"].get<std::string>().size(), 24u);  // 2024-01-02T03:04:05.678Z
        device_result back;
        std::string error;
        // The log's line must also be readable as a result again, including the nulls of the step
        // that never ran.
        ASSERT_TRUE(result_from_json(j, back, error)) << error;
        EXPECT_EQ(back.steps.size(), 3u);
        EXPECT_EQ(back.code, exit_code::key);
    }
}

TEST(Log, UnwritablePathIsRefused) {
    production_log log;
    std::string error;
    // The missing folder is not created, and the failure comes from open itself, before any result
    // has been produced that could not be logged.
    EXPECT_FALSE(log.open("/nonexistent-dir/production.jsonl", error));
    EXPECT_NE(error.find("/nonexistent-dir/production.jsonl"), std::string::npos) << error;
}

TEST(Display, TerminalSizeFromTheShellWhereTheTerminalDoesNotTell) {
    // On a terminal the size would come from the terminal itself, and the variables set below
    // would have no effect on it.
    if (isatty(STDOUT_FILENO)) GTEST_SKIP() << "standard output is a terminal, which tells its own size";
    // The width is read from COLUMNS and the height from LINES, never the other way round.
    const char* given_columns = std::getenv("COLUMNS");
    const char* given_lines = std::getenv("LINES");
    // Copies are taken because the setenv calls below may invalidate both pointers; afterwards the
    // pointers are only tested for null.
    const std::string saved_columns = given_columns ? given_columns : "", saved_lines = given_lines ? given_lines : "";
    // 0 stands for an unknown size. The whole text has to be a number, so 80x gives 0 and not 80,
    // and it has to lie between 1 and 9999: the fourth case takes 9999 and turns 10000 down. Each
    // pair uses different values where it can, which would expose a swap of the two variables.
    const struct {
        const char* columns;
        const char* lines;
        int width, height;
    } cases[] = {{"132", "43", 132, 43}, {"80x", "", 0, 0}, {"0", "-5", 0, 0}, {"9999", "10000", 9999, 0},
                 {nullptr, nullptr, 0, 0}};
    for (const auto& c : cases) {
        c.columns ? setenv("COLUMNS", c.columns, 1) : unsetenv("COLUMNS");
        c.lines ? setenv("LINES", c.lines, 1) : unsetenv("LINES");
        EXPECT_EQ(platform::terminal_width(), c.width) << (c.columns ? c.columns : "(unset)");
        EXPECT_EQ(platform::terminal_height(), c.height) << (c.lines ? c.lines : "(unset)");
    }
    // Variables that were not set are removed again, so that later tests in this process see the
    // environment as it was.
    given_columns ? setenv("COLUMNS", saved_columns.c_str(), 1) : unsetenv("COLUMNS");
    given_lines ? setenv("LINES", saved_lines.c_str(), 1) : unsetenv("LINES");
}

TEST(Library, VersionFromTheFileNameOrItsSoname) {
    namespace fs = std::filesystem;
    // libm as a stand-in: a library with a versioned SONAME (libm.so.6) that every program has.
    Dl_info math{};
    // The typed pointer picks one overload of cos, whose address can then be looked up to find the
    // file the maths library was loaded from.
    double (*cosine)(double) = &::cos;
    ASSERT_NE(dladdr(reinterpret_cast<void*>(cosine), &math), 0);
    const harness::temp_folder folder("prodstation_unit");
    ASSERT_TRUE(folder.ok()) << folder.error();
    // The loader reports resolved paths. If the temporary folder were reached through a symbolic
    // link, comparing with the unresolved path would fail.
    const fs::path dir = fs::canonical(folder.path());
    // Two copies of one library, both with the SONAME libm.so.6. libplain.so has no version in its
    // name, so the SONAME supplies 6; libnamed.so.4.5 has one, and it wins over the SONAME. The
    // link shows that the version is taken from the file it leads to, not from the name that was
    // opened.
    fs::copy_file(math.dli_fname, dir / "libplain.so");
    fs::copy_file(math.dli_fname, dir / "libnamed.so.4.5");
    fs::create_symlink(dir / "libnamed.so.4.5", dir / "liblink.so");
    struct row {
        const char* open;
        const char* path;  // as the loader resolved it
        const char* version;
        const char* source;
    } rows[] = {
        {"libplain.so", "libplain.so", "6", "from its SONAME libm.so.6"},
        {"liblink.so", "libnamed.so.4.5", "4.5", "from its file name"},
    };
    for (const auto& r : rows) {
        // A full path makes dlopen load this very file instead of searching the library folders.
        void* handle = dlopen((dir / r.open).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        const auto info = production_library::describe_module(handle);
        EXPECT_EQ(info.path, (dir / r.path).string());
        EXPECT_EQ(info.version, r.version);
        EXPECT_EQ(info.source, r.source);
        dlclose(handle);
    }
}

// Records what the gang reports.
struct recorder : gang_observer {
    // Ports in the order they finished, which differs from the order in which run_gang returns its
    // results.
    std::vector<int> done_order;
    int events = 0;
    void on_event(const port_state&, const nlohmann::json&) override { ++events; }
    void on_done(const port_state& p) override { done_order.push_back(p.port); }
};

TEST(WorkerProtocol, LinesAreReadByTheirTypeAndAnythingElseIsIgnored) {
    for (const char* name : {"waiting", "port", "ready", "event", "result", "removed", "go", "refuse", "start"}) {
        nlohmann::json line;
        // The carriage return at the end must be accepted, and it must be gone when the line is
        // encoded again below. Writing the same members back gives the same text because
        // nlohmann::json keeps its keys sorted.
        ASSERT_TRUE(decode_line(std::string(R"({"type":")") + name + R"(","port":2})" + "\r", line)) << name;
        EXPECT_STREQ(message_type_name(message_type_of(line)), name);
        EXPECT_EQ(encode_line(message(message_type_of(line), {{"port", 2}})), line.dump() + "\n") << name;
    }
    nlohmann::json line;
    EXPECT_FALSE(decode_line("not json", line));
    // Valid JSON is not enough: a line has to be an object, or there is no type to look up.
    EXPECT_FALSE(decode_line("[1,2]", line));
    for (const char* text : {R"({"type":"summary"})", R"({"type":7})", R"({"port":1})"}) {
        // These three do decode, and only their type is unknown. A type that is a number or is
        // missing must give unknown as well, without an exception, because a worker's output may
        // hold anything.
        ASSERT_TRUE(decode_line(text, line)) << text;
        EXPECT_EQ(message_type_of(line), message_type::unknown) << text;
    }
}

TEST(Gang, CrashingAndHangingWorkersFailOnlyTheirOwnPort) {
    // The lines say port 0 although no worker here has that port. results[0].port must still be 3,
    // so the gang goes by the port it started the worker for and not by what the worker claims.
    const std::string event = R"({"type":"event","port":0,"step":"key1","outcome":"ok","ms":5,"event":0})";
    const std::string sn_event = R"({"type":"event","port":0,"step":"sn","outcome":"ok","ms":4,"event":12})";
    const std::string result =
        R"({"type":"result","command":"burn","port":0,"class":"pass","result":0,"message":"PASS","steps":[{"step":"key1","outcome":"ok","ms":5,"event":0},{"step":"sn","outcome":"ok","ms":4,"event":12}],"ms":9})";
    // Each worker is a small shell script with its own time limit in seconds. exec replaces the
    // shell with sleep, so stopping the worker stops the sleep too and leaves no child holding the
    // output pipe open. On port 6, cat ends only at the end of its input, so the gang has to close
    // the job pipe once the job is written.
    const std::map<int, std::pair<std::string, double>> workers = {
        {3, {"echo 'not json'; echo '" + event + "'; echo '" + result + "'", 0}},
        {4, {"echo '" + event + "'; exit 3", 0}},              // crashes after key 1
        {5, {"echo '" + event + "'; exec sleep 60", 1.0}},     // hangs in the serial number
        {6, {"cat >/dev/null; echo '" + result + "'", 0}},     // reads its job first, like the real one
        {7, {"echo '" + event + "'; echo '" + sn_event + "'; exec sleep 60", 0.5}},  // done, but never says so
    };
    // A job longer than a pipe holds: a worker that never reads it does not hold the gang up.
    burn_job big;
    big.chunk2 = bytes(35000, 0x6a);
    recorder seen;
    const auto start = std::chrono::steady_clock::now();
    // Called for each port to say what to run. Results come back in the order of the port list, so
    // index 2 below is port 5 even though it finishes last.
    const auto results = run_gang({3, 4, 5, 6, 7}, {step_id::key1, step_id::sn}, [&](int port) {
        const auto& w = workers.at(port);
        return worker_launch{{"/bin/sh", "-c", w.first}, big, w.second};
    }, seen, 20);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_GE(took, 1.0);   // the hung worker had its full deadline
    EXPECT_LT(took, 15.0);  // and not the 60 s it wanted
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0].code, exit_code::pass);
    EXPECT_EQ(results[0].port, 3);
    EXPECT_EQ(results[3].code, exit_code::pass);
    EXPECT_EQ(results[1].code, exit_code::worker);
    EXPECT_NE(results[1].message.find("exit status 3"), std::string::npos) << results[1].message;
    EXPECT_EQ(results[2].code, exit_code::worker);
    EXPECT_NE(results[2].message.find("deadline of 1 s"), std::string::npos) << results[2].message;
    for (int i : {1, 2}) {
        EXPECT_EQ(results[i].steps[0].outcome, step_status::ok);
        // Key 1 had reported, so the next step counts as begun and is marked interrupted, not
        // not_run. That matters for the serial number: final_sn_state gives void for it, not
        // released.
        EXPECT_EQ(results[i].steps[1].outcome, step_status::interrupted);
    }
    // Stopped after its serial number was accepted: the deadline, not the device.
    EXPECT_EQ(results[4].code, exit_code::worker);
    EXPECT_NE(results[4].message.find("deadline of 0.5 s; its worker was stopped after every step had reported"),
              std::string::npos)
        << results[4].message;
    // Every port is reported as done exactly once, whether it passed, crashed or was stopped.
    ASSERT_EQ(seen.done_order.size(), 5u);
    EXPECT_EQ(seen.done_order.back(), 5);  // the others did not wait for it
    // Ports 3, 4 and 5 send one event each, port 7 sends two and port 6 none: 1 + 1 + 1 + 2 = 5.
    // The line that is not JSON is not counted.
    EXPECT_EQ(seen.events, 5);
    // Mixed results over several ports give the gang's own code, while a single port passes its
    // own code through.
    EXPECT_EQ(gang_exit_code(results), exit_code::gang);
    EXPECT_EQ(gang_exit_code({results[0]}), exit_code::pass);
    EXPECT_EQ(gang_exit_code({results[2]}), exit_code::worker);
}

// The program does not exist, so no worker can send a line. The port must still get a result, and
// the message names it as COM7 so the operator knows which one it was.
TEST(Gang, AWorkerThatCannotStartFailsItsPort) {
    recorder seen;
    const auto results = run_gang({7}, {step_id::sn}, [](int) {
        return worker_launch{{"/nonexistent/prodstation", "worker"}, burn_job{}, 5};
    }, seen);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].code, exit_code::worker);
    EXPECT_NE(results[0].message.find("COM7"), std::string::npos) << results[0].message;
}

}  // namespace
