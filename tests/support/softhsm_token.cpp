/*
 * Creates a SoftHSM token holding one secret master key, and separately computes key derivations
 * and check values with OpenSSL from key bytes in memory. make writes a configuration, has
 * softhsm2-util create the token, then loads the module into this process to find the token and
 * store the key. The functions after it never touch the token; the derivation and the check value
 * both rest on hmac_sha256. SOFTHSM2_CONF stays set after make, so a later load of the module in
 * this process finds the same token.
 */
#include "softhsm_token.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "harness.h"

namespace harness {

namespace {
constexpr const char* softhsm_module = "/usr/lib/softhsm/libsofthsm2.so";

// PKCS#11 gives codes and no texts, so a wrong PIN reads "C_Login: 0x000000A0".
std::string rv_text(const char* call, CK_RV rv) {
    char text[96];
    std::snprintf(text, sizeof text, "%s: 0x%08lX", call, static_cast<unsigned long>(rv));
    return text;
}
}  // namespace

bool softhsm_token::make(const std::string& dir, const std::string& label, const std::string& pin,
                         const std::string& key_label, const std::vector<uint8_t>& master, std::string& error) {
    module = softhsm_module;
    conf = dir + "/softhsm2.conf";
    std::filesystem::create_directories(dir + "/tokens");
    std::ofstream(conf) << "directories.tokendir = " << dir << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
    // --free takes a slot whose token is not initialised yet. The variable given here reaches only
    // the tool's process.
    const auto made = run_process({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin",
                                   "so-" + pin, "--pin", pin},
                                  {{"SOFTHSM2_CONF", conf}}, std::chrono::seconds(60));
    if (made.exit_code != 0) {
        error = "softhsm2-util --init-token: " + made.errors;
        return false;
    }
    // The module reads its configuration when it starts, in this process too.
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    void* lib = dlopen(softhsm_module, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        error = std::string("dlopen ") + softhsm_module + ": " + dlerror();
        return false;
    }
    CK_FUNCTION_LIST_PTR f = nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    // A missing symbol is turned into an error code, so the check below reports it too.
    CK_RV rv = get ? get(&f) : CKR_GENERAL_ERROR;
    if (rv == CKR_OK) rv = f->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        error = rv_text("C_Initialize", rv);
        dlclose(lib);
        return false;
    }
    // CK_TRUE lists only slots with a token. With more than 16 the call fails, the loop does not
    // run and the token counts as not found.
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    rv = f->C_GetSlotList(CK_TRUE, slots, &count);
    CK_SLOT_ID slot = 0;
    bool found = false;
    for (CK_ULONG i = 0; rv == CKR_OK && i < count && !found; ++i) {
        CK_TOKEN_INFO info;
        if (f->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
        std::string name(reinterpret_cast<const char*>(info.label), sizeof info.label);
        // PKCS#11 pads the label with blanks to 32 bytes, without a terminator: "line" comes with
        // 28 blanks, which go before the comparison.
        name.erase(name.find_last_not_of(' ') + 1);
        if (name == label) slot = slots[i], found = true;
    }
    CK_SESSION_HANDLE session = 0;
    if (!found) {
        error = "the new token is not there";
    } else if ((rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session)) != CKR_OK) {
        error = rv_text("C_OpenSession", rv);
    } else if ((rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                                pin.size())) != CKR_OK) {
        error = rv_text("C_Login", rv);
    } else {
        CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_GENERIC_SECRET;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        // CKA_TOKEN makes the key outlive the session; without it C_CloseSession would drop it.
        // Sensitive and not extractable, its value cannot be read back, so it serves only for
        // signing. Creating such a private token object takes the read-write session and the login
        // above.
        CK_ATTRIBUTE key[] = {{CKA_CLASS, &secret, sizeof secret},
                              {CKA_KEY_TYPE, &type, sizeof type},
                              {CKA_TOKEN, &yes, sizeof yes},
                              {CKA_PRIVATE, &yes, sizeof yes},
                              {CKA_SIGN, &yes, sizeof yes},
                              {CKA_SENSITIVE, &yes, sizeof yes},
                              {CKA_EXTRACTABLE, &no, sizeof no},
                              {CKA_LABEL, const_cast<char*>(key_label.data()), key_label.size()},
                              {CKA_VALUE, const_cast<uint8_t*>(master.data()), master.size()}};
        CK_OBJECT_HANDLE handle = 0;
        rv = f->C_CreateObject(session, key, sizeof key / sizeof key[0], &handle);
        if (rv != CKR_OK) error = rv_text("C_CreateObject", rv);
    }
    // Every path after C_Initialize comes through here; handle 0 means that no session was opened.
    // Finalizing matters because a second C_Initialize in the same process would otherwise be
    // refused.
    if (session) f->C_CloseSession(session);
    f->C_Finalize(nullptr);
    dlclose(lib);
    // `error` alone decides, so it has to be empty on entry.
    return error.empty();
}

std::vector<uint8_t> hmac_sha256(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> mac(32);
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &size);
    return mac;
}

// The counter mode of NIST SP 800-108 over HMAC-SHA256: block i is the HMAC of i, label, a zero
// byte, context and the length in bits, both numbers as 4 bytes, high byte first. For length 48
// the last is 384, bytes 00 00 01 80; two blocks give 64 bytes, cut to 48. As the length enters
// each block, a shorter key is not the start of a longer one.
std::vector<uint8_t> counter_kdf(const std::vector<uint8_t>& master, const std::string& label,
                                 const std::vector<uint8_t>& context, uint32_t length) {
    const auto be32 = [](std::vector<uint8_t>& out, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    };
    std::vector<uint8_t> out;
    for (uint32_t i = 1; out.size() < length; ++i) {
        std::vector<uint8_t> in;
        be32(in, i);
        in.insert(in.end(), label.begin(), label.end());
        in.push_back(0);
        in.insert(in.end(), context.begin(), context.end());
        be32(in, length * 8);
        const std::vector<uint8_t> k = hmac_sha256(master, in);
        out.insert(out.end(), k.begin(), k.end());
    }
    out.resize(length);
    return out;
}

// The first 8 bytes of an HMAC over a fixed text, enough to compare two keys without showing them.
// Changing the text changes every check value.
std::vector<uint8_t> key_check_value(const std::vector<uint8_t>& key) {
    const std::string text = "prodstation key check value";
    std::vector<uint8_t> mac = hmac_sha256(key, std::vector<uint8_t>(text.begin(), text.end()));
    mac.resize(8);
    return mac;
}

}  // namespace harness
