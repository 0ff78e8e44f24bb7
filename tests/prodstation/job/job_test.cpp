// The job without a device: hex and file inputs, port lists, serial numbers
// in their formats, and a record checked against the device's limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "job/job.h"
#include "job/serial_number.h"
#include "temp_folder.h"
#include "text_files.h"
#include "workers/protocol.h"

using namespace prodstation;

namespace {

using harness::read_lines;

// One field holds either the bytes expected or a piece of the error text, and `ok` says which.
// Positions in the errors count from 1 over the text as typed, so the 'g' of "01g2" is at position
// 3. An empty text and a bare "0x" both parse to zero bytes here; turning an empty input away is
// left to load_input, which the next test covers.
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
        // Fresh for each row, so bytes or an error left by one row can't satisfy the next.
        bytes out;
        std::string error;
        EXPECT_EQ(parse_hex(r.text, out, error), r.ok) << r.text;
        if (r.ok)
            EXPECT_EQ(to_hex(out), r.expected) << r.text;
        else
            EXPECT_NE(error.find(r.expected), std::string::npos) << r.text << ": " << error;
    }
}

// Everything but a non-empty regular file within the limit must be refused, with a message that
// names the input and the reason.
TEST(Input, FilesAndEmptyInputs) {
    const harness::temp_folder folder("prodstation_unit");
    // Stops the test here, since the files below all live in this folder.
    ASSERT_TRUE(folder.ok()) << folder.error();
    const std::string& dir = folder.path();
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before load_input reads it.
    std::ofstream(dir + "/three.bin", std::ios::binary) << "abc";
    // Opening for output is enough to create the file with no bytes in it.
    std::ofstream(dir + "/empty.bin", std::ios::binary);
    // No process opens this FIFO for writing, so an ordinary blocking open for reading would hang
    // the test instead of failing it.
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    struct row {
        // Hex text comes first, then the file path. The first flag is set in the hex rows and the
        // second in the file rows, so an empty hex text still counts as a hex input and gets "no
        // bytes given".
        input_source source;
        // The limit is inclusive: the 3-byte file loads with a limit of 3 and is refused with 2.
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
            // Each refusal carries the same exit code, so only the message tells the causes apart.
            EXPECT_EQ(f.code, exit_code::input);
            // The label passed to load_input has to appear in the message, or an operator with
            // several inputs could not tell which one failed.
            EXPECT_NE(f.message.find(std::string("key 1: ")), std::string::npos) << f.message;
            EXPECT_NE(f.message.find(r.error), std::string::npos) << f.message;
        }
    }
}

// Ranges include both ends and the order given is kept, so "9,1-2" becomes 9, 1, 2. Ports run from
// 1 to 255. A repeat is refused even when a range hides it, as in "3-4,4", and so are a falling
// range and a trailing comma.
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
        // The empty vector doubles as the mark for refusal, so this table can't express a list
        // that parses to no ports.
        EXPECT_EQ(parse_ports(r.text, ports, error), !r.ports.empty()) << r.text;
        if (!r.ports.empty()) EXPECT_EQ(ports, r.ports) << r.text;
        else EXPECT_FALSE(error.empty());
    }
}

// Hex and BCD pack two digits into a byte, hence the even count; ASCII spends one byte per digit
// and puts the prefix in front, so "0042" with "SN-" becomes 53 4e 2d 30 30 34 32. The prefix has
// rules of its own: printable characters, and no use outside the ascii format.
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

// The width never grows, so a carry out of the top digit is an error. The base decides the carry:
// 00ff + 1 is 0100 in hex, 0099 + 1 is 0100 in BCD, and 00fffe + 0x102 carries through two bytes
// to 010100.
TEST(SerialNumber, CountsUpWithCarryInItsOwnBase) {
    struct row {
        sn_format format;
        const char* start;  // as sn_parse takes it
        const char* prefix;
        // The full 64-bit range must work: twenty BCD zeros plus UINT64_MAX fill exactly twenty
        // digits.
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
        // Kept to show that a refused addition leaves the serial number untouched, with no
        // half-finished carry.
        const bytes before = sn;
        EXPECT_EQ(sn_add(r.format, sn, r.prefix, r.add, error), r.ok) << r.start << " + " << r.add << ": " << error;
        if (r.ok) {
            EXPECT_EQ(sn_display(r.format, sn), r.expected) << r.start << " + " << r.add;
        } else {
            EXPECT_NE(error.find(r.expected), std::string::npos) << r.start << ": " << error;
            EXPECT_EQ(sn, before);
        }
    }
    // Bytes that are not in the format are refused, not counted.
    std::string error;
    // The low half of 0x1a is not a decimal digit. The other value is as long as the prefix "SN",
    // so it is the content that must be compared, not just the length.
    bytes not_bcd = {0x1a}, no_prefix = {'X', '1'};
    EXPECT_FALSE(sn_add(sn_format::bcd, not_bcd, "", 1, error));
    EXPECT_NE(error.find("byte 1 (0x1a) is not two decimal digits"), std::string::npos) << error;
    EXPECT_FALSE(sn_add(sn_format::ascii, no_prefix, "SN", 1, error));
    EXPECT_NE(error.find("does not begin with the prefix 'SN'"), std::string::npos) << error;
}

TEST(SerialNumber, ValuesEncodeAndDecodeAtAFixedWidth) {
    struct row {
        sn_format format;
        uint64_t value;
        // Counts digits, not bytes, and leaves out the prefix: 6 digits with "SN" make 8 bytes,
        // while 16 BCD digits also make 8.
        size_t digits;
        const char* prefix;
        // The error quotes the value in decimal even for hex, so 0x1234 shows up as 4660.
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
            continue;
        }
        EXPECT_EQ(to_hex(out), r.expected) << r.value;
        uint64_t value = 0;
        size_t digits = 0;
        // Decoding must return the width along with the value, because leading zeros are part of
        // the serial number: 00001234 gives back 0x1234 and 8 digits.
        ASSERT_TRUE(sn_decode(r.format, out, r.prefix, value, digits, error)) << error;
        EXPECT_EQ(value, r.value);
        EXPECT_EQ(digits, r.digits);
    }
    // Past 64 bits the value cannot be given back.
    for (const auto& [format, text] : {std::pair{sn_format::bcd, "18446744073709551616"},
                                      std::pair{sn_format::hex, "010000000000000000"}}) {
        bytes sn;
        std::string error;
        uint64_t value = 0;
        size_t digits = 0;
        ASSERT_TRUE(sn_parse(format, text, "", sn, error)) << error;
        // Both texts stand for 2^64, one more than UINT64_MAX. They parse, since a serial number
        // may be wider than 64 bits; only the conversion to an integer fails.
        EXPECT_FALSE(sn_decode(format, sn, "", value, digits, error)) << text;
        EXPECT_NE(error.find("beyond 64 bits"), std::string::npos) << error;
    }
    // Starts as a different format, so the check below proves that the lookup wrote its result.
    sn_format f = sn_format::hex;
    EXPECT_TRUE(sn_format_from_name("bcd", f));
    EXPECT_EQ(f, sn_format::bcd);
    EXPECT_STREQ(sn_format_name(sn_format::ascii), "ascii");
    EXPECT_FALSE(sn_format_from_name("decimal", f));
}

// The baseline that the rows below alter. The counts must add up to the block, 0 + 16 + 32 = 48,
// and the filler 0x11 is neither 00 nor ff, so the serial number doesn't pass for blank.
burn_job valid_job() {
    burn_job job;
    job.port = 3;
    job.sn_block = bytes(48, 0x11);
    job.sn_before = 0;
    job.sn_len = 16;
    job.sn_after = 32;
    return job;
}

// Each row changes the valid job just enough to reach one limit. In "no sn" the block shrinks to
// 32 bytes along with the count, so the sum still holds and only the zero length is wrong; in
// "counts short" 0 + 16 + 31 gives 47 against 48 bytes.
TEST(Limits, RecordsAreCheckedAgainstTheDeviceCommands) {
    struct row {
        const char* name;
        // The lambdas capture nothing, which lets them convert to a plain function pointer.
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
        // Built anew for each row, so changes don't pile up.
        burn_job job = valid_job();
        r.change(job);
        failure f;
        EXPECT_EQ(validate(job, f), r.error == nullptr) << r.name << ": " << f.message;
        if (r.error) {
            EXPECT_NE(f.message.find(r.error), std::string::npos) << r.name << ": " << f.message;
        }
    }
}

// A step appears only when its field is filled: key 1, key 3 and chunk 1 stay empty here and are
// absent from the list.
TEST(Limits, StepsFollowTheRecordAndTheJobSurvivesTheWorkerPipe) {
    burn_job job = valid_job();
    job.read_sn_len = 8;
    job.key[1] = {1, 2};
    job.chunk2 = {9};
    job.library = "/x/libproduction.so";
    // The order matters as much as the content: the read comes first and the serial number last,
    // though the fields were set in another order.
    const std::vector<step_id> expected = {step_id::read_sn, step_id::key2, step_id::chunk2, step_id::sn};
    EXPECT_EQ(job.steps(), expected);
    const burn_params p = job.params();
    // An empty key is handed over as a null pointer.
    EXPECT_EQ(p.key1_data, nullptr);
    EXPECT_EQ(p.key2_len, 2u);
    // A is the part after the serial number and B the part before it, so the 32 bytes of sn_after
    // land in A and the 0 of sn_before in B.
    EXPECT_EQ(p.sn_aux_a_len, 32u);
    EXPECT_EQ(p.sn_aux_b_len, 0u);

    burn_job back;
    std::string error;
    // Goes through dumped text and a new parse, so the values must survive as characters and not
    // just as a JSON object in memory.
    ASSERT_TRUE(job_from_json(nlohmann::json::parse(job_to_json(job).dump()), back, error)) << error;
    // Equal steps also show that the read length came back non-zero and that the empty fields
    // stayed empty.
    EXPECT_EQ(back.steps(), expected);
    EXPECT_EQ(back.key[1], job.key[1]);
    EXPECT_EQ(back.sn_block, job.sn_block);
    EXPECT_EQ(back.library, job.library);
    // The block alone doesn't say where the serial number lies in it, so the counts have to travel
    // too.
    EXPECT_EQ(back.sn_after, 32u);
}

}  // namespace
