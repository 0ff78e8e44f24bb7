/*
 * Reaches HMAC master keys inside PKCS#11 tokens through three cached layers: a loaded module, a
 * logged-in session on one of its tokens, and a key handle found by label. open() walks these
 * layers in order, reusing what is already there, and returns an index into the list of keys;
 * hmac() takes that index and has the token sign. generate() takes the same path with a writable
 * session, then ends in open() so that a new key passes the same test. The layers point at each
 * other, so entries stay in place until the destructor takes them down, sessions before modules.
 */
#include "keys/token.h"

#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/modules.h"

namespace prodstation {

namespace {

std::string ck_words(CK_RV rv) {
    switch (rv) {
        case CKR_PIN_INCORRECT: return "the PIN is wrong";
        case CKR_PIN_LOCKED: return "the PIN is locked";
        case CKR_PIN_EXPIRED: return "the PIN has expired";
        case CKR_TOKEN_NOT_PRESENT: return "the token is not present";
        case CKR_USER_PIN_NOT_INITIALIZED: return "the token's user PIN is not set";
        case CKR_KEY_FUNCTION_NOT_PERMITTED: return "the key may not sign";
        case CKR_KEY_TYPE_INCONSISTENT: return "the key is no HMAC key";
        case CKR_MECHANISM_INVALID: return "the token has no HMAC-SHA256";
        default: {
            char text[32];
            // Any other code is shown in hex for lookup: 0x30 reads "PKCS#11 error 0x00000030", 24
            // characters and the terminator. snprintf cuts a longer value to fit.
            std::snprintf(text, sizeof text, "PKCS#11 error 0x%08lX", static_cast<unsigned long>(rv));
            return text;
        }
    }
}

// A token's label: 32 characters, padded with blanks.
std::string label_of(const unsigned char (&field)[32]) {
    // The field has no terminator, so its length comes from the array type: "LINE1" and 27 blanks
    // become the 5 characters "LINE1".
    std::string text(reinterpret_cast<const char*>(field), sizeof field);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

struct module_entry {
    std::string path;
    platform::loaded_module lib;
    CK_FUNCTION_LIST_PTR f = nullptr;
    // True only if C_Initialize succeeded here; a module that something else in the process had
    // initialized is not finalized by us.
    bool initialized = false;
};

// Borrows its module. The handle is valid only with that module's function list.
struct session_entry {
    module_entry* module;
    std::string token;
    bool writable = false;  // may make objects
    CK_SESSION_HANDLE handle = 0;
};

struct master_entry {
    session_entry* session;
    std::string label;
    CK_OBJECT_HANDLE key = 0;
};

}  // namespace

// Modules and sessions are held by unique_ptr because other entries keep raw pointers to them,
// which must survive growth of the vectors. Masters are held by value: callers know them by index,
// never by address.
struct token_keys::impl {
    std::vector<std::unique_ptr<module_entry>> modules;
    std::vector<std::unique_ptr<session_entry>> sessions;
    std::vector<master_entry> masters;

    module_entry* module(const std::string& path, std::string& error) {
        for (auto& m : modules)
            if (m->path == path) return m.get();
        auto m = std::make_unique<module_entry>();
        m->path = path;
        if (!m->lib.open(path, error)) return nullptr;
        auto get = reinterpret_cast<CK_C_GetFunctionList>(m->lib.symbol("C_GetFunctionList"));
        if (!get || get(&m->f) != CKR_OK || !m->f) {
            error = path + " is no PKCS#11 module (no C_GetFunctionList)";
            return nullptr;
        }
        // CKR_CRYPTOKI_ALREADY_INITIALIZED counts as success, since the module is usable then. A
        // module is listed only after this step, so a failed one is tried afresh on the next call.
        const CK_RV rv = m->f->C_Initialize(nullptr);
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            error = path + ": C_Initialize: " + ck_words(rv);
            return nullptr;
        }
        m->initialized = rv == CKR_OK;
        modules.push_back(std::move(m));
        return modules.back().get();
    }

    session_entry* session(module_entry& m, const key_derivation& d, std::string& error, bool writable = false) {
        for (auto& s : sessions)
            if (s->module == &m && s->token == d.token && (s->writable || !writable)) return s.get();
        CK_ULONG count = 0;
        // The first call, without a buffer, only asks for the number of slots with a token in
        // them; the second fills the list. With none, the second call is skipped and the search
        // below reports that no token has the label.
        CK_RV rv = m.f->C_GetSlotList(CK_TRUE, nullptr, &count);
        std::vector<CK_SLOT_ID> slots(count);
        if (rv == CKR_OK && count) rv = m.f->C_GetSlotList(CK_TRUE, slots.data(), &count);
        if (rv != CKR_OK) {
            error = m.path + ": C_GetSlotList: " + ck_words(rv);
            return nullptr;
        }
        // The second call may return fewer slots than the first announced, if a token was pulled
        // in between.
        slots.resize(count);
        std::vector<CK_SLOT_ID> found;
        for (CK_SLOT_ID slot : slots) {
            CK_TOKEN_INFO info;
            if (m.f->C_GetTokenInfo(slot, &info) == CKR_OK && label_of(info.label) == d.token) found.push_back(slot);
        }
        // Labels need not be unique, so two tokens with the same one are refused rather than one
        // being picked by slot order.
        if (found.size() != 1) {
            error = found.empty() ? "no token labelled \"" + d.token + "\" in " + m.path
                                  : std::to_string(found.size()) + " tokens labelled \"" + d.token + "\" in " + m.path +
                                        ": the label must name one";
            return nullptr;
        }
        std::string pin;
        if (!read_token_pin(d, pin, error)) return nullptr;
        auto s = std::make_unique<session_entry>();
        s->module = &m;
        s->token = d.token;
        s->writable = writable;
        rv = m.f->C_OpenSession(found[0], CKF_SERIAL_SESSION | (writable ? CKF_RW_SESSION : 0), nullptr, nullptr,
                                &s->handle);
        if (rv != CKR_OK) {
            wipe(pin);
            error = "token \"" + d.token + "\": C_OpenSession: " + ck_words(rv);
            return nullptr;
        }
        rv = m.f->C_Login(s->handle, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()),
                            static_cast<CK_ULONG>(pin.size()));  // at most 256 bytes
        // Wiped before the result is looked at, so that no return path leaves the PIN in memory.
        wipe(pin);
        // Login state belongs to the token, not to one session: a second session on it gets
        // CKR_USER_ALREADY_LOGGED_IN and may be used as it is.
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
            // The entry is not in `sessions` yet, so the destructor would not close this handle.
            m.f->C_CloseSession(s->handle);
            error = "token \"" + d.token + "\": the login failed: " + ck_words(rv);
            return nullptr;
        }
        sessions.push_back(std::move(s));
        return sessions.back().get();
    }

    // Runs before the members are destroyed, while the function lists can still be called. A
    // logout covers all our sessions on that token, so a second one may report an error, which is
    // ignored.
    ~impl() {
        for (auto& s : sessions) {
            s->module->f->C_Logout(s->handle);
            s->module->f->C_CloseSession(s->handle);
        }
        for (auto& m : modules)
            if (m->initialized) m->f->C_Finalize(nullptr);
    }
};

namespace {

// Up to two secret keys labelled `label`: enough to tell none, one and more.
CK_RV find_secret_keys(session_entry& s, const std::string& label, CK_OBJECT_HANDLE (&keys)[2], CK_ULONG& found) {
    CK_FUNCTION_LIST_PTR f = s.module->f;
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &secret, sizeof secret},
                            {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())}};
    found = 0;
    CK_RV rv = f->C_FindObjectsInit(s.handle, query, 2);
    if (rv == CKR_OK) {
        rv = f->C_FindObjects(s.handle, keys, 2, &found);
        // Needed even if C_FindObjects failed: a search left open would make the next
        // C_FindObjectsInit on this session fail.
        f->C_FindObjectsFinal(s.handle);
    }
    return rv;
}

}  // namespace

token_keys::token_keys() : impl_(std::make_unique<impl>()) {}
token_keys::~token_keys() = default;

int token_keys::open(const key_derivation& d, std::string& error) {
    // A key opened before gets its old index back, without another search or test signature.
    for (size_t i = 0; i < impl_->masters.size(); ++i) {
        const master_entry& k = impl_->masters[i];
        if (k.session->module->path == d.module && k.session->token == d.token && k.label == d.master_key)
            return static_cast<int>(i);
    }
    module_entry* m = impl_->module(d.module, error);
    if (!m) return -1;
    session_entry* s = impl_->session(*m, d, error);
    if (!s) return -1;
    CK_OBJECT_HANDLE keys[2];
    CK_ULONG found = 0;
    const CK_RV rv = find_secret_keys(*s, d.master_key, keys, found);
    const std::string where = "master key \"" + d.master_key + "\" on token \"" + d.token + "\"";
    if (rv != CKR_OK || found != 1) {
        error = rv != CKR_OK ? where + ": C_FindObjects: " + ck_words(rv)
                : found == 0 ? "no secret key labelled \"" + d.master_key + "\" on token \"" + d.token + "\""
                             : "more than one secret key labelled \"" + d.master_key + "\" on token \"" + d.token +
                                   "\": the label must name one";
        return -1;
    }
    // Listed before the test because hmac() takes an index; a failed test removes it again, so
    // indexes already given out do not shift.
    impl_->masters.push_back({s, d.master_key, keys[0]});
    const int index = static_cast<int>(impl_->masters.size() - 1);
    uint8_t probe[32];
    std::string why;
    if (!hmac(index, kdf_block(0, d.label, {}, 0), probe, why)) {
        impl_->masters.pop_back();
        error = where + ": " + why;
        return -1;
    }
    return index;
}

bool token_keys::generate(const key_derivation& d, uint32_t size, std::string& error) {
    module_entry* m = impl_->module(d.module, error);
    if (!m) return false;
    // A key with CKA_TOKEN set is stored in the token, which a read-only session may not do.
    session_entry* s = impl_->session(*m, d, error, true);
    if (!s) return false;
    const std::string where = "master key \"" + d.master_key + "\" on token \"" + d.token + "\"";
    CK_OBJECT_HANDLE keys[2];
    CK_ULONG found = 0;
    CK_RV rv = find_secret_keys(*s, d.master_key, keys, found);
    // PKCS#11 itself accepts a second key with the same label, and open() would then refuse both
    // as ambiguous.
    if (rv != CKR_OK || found) {
        error = rv != CKR_OK ? where + ": C_FindObjects: " + ck_words(rv)
                             : where + " is there already: a master key is made once (choose another label)";
        return false;
    }
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    // The attribute must have the width of CK_ULONG, which can differ from the uint32_t passed in.
    CK_ULONG length = size;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // The attributes point at the locals above and at `d.master_key`, which must stay alive until
    // C_GenerateKey returns.
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &secret, sizeof secret},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_VALUE_LEN, &length, sizeof length},
        {CKA_LABEL, const_cast<char*>(d.master_key.data()), static_cast<CK_ULONG>(d.master_key.size())},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SENSITIVE, &yes, sizeof yes},
        {CKA_EXTRACTABLE, &no, sizeof no},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_VERIFY, &yes, sizeof yes},
    };
    CK_MECHANISM mechanism = {CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE key = 0;
    rv = m->f->C_GenerateKey(s->handle, &mechanism, attributes, sizeof attributes / sizeof attributes[0], &key);
    if (rv != CKR_OK) {
        error = where + ": C_GenerateKey: " + ck_words(rv);
        return false;
    }
    // It signs as a master key must: found, and HMAC-SHA256 computed by the token.
    return open(d, error) >= 0;
}

bool token_keys::hmac(int key, const key_bytes& data, uint8_t out[32], std::string& error) {
    // Also catches the -1 of a failed open() passed on unchecked.
    if (key < 0 || static_cast<size_t>(key) >= impl_->masters.size()) {
        error = "no such master key";
        return false;
    }
    const master_entry& k = impl_->masters[static_cast<size_t>(key)];
    CK_FUNCTION_LIST_PTR f = k.session->module->f;
    CK_MECHANISM mechanism = {CKM_SHA256_HMAC, nullptr, 0};
    CK_RV rv = f->C_SignInit(k.session->handle, &mechanism, k.key);
    // In: the room in `out`. Out: the bytes written, which must be the full 32 of a SHA-256 HMAC.
    CK_ULONG size = 32;
    if (rv == CKR_OK)
        rv = f->C_Sign(k.session->handle, const_cast<CK_BYTE_PTR>(data.data()),
                         static_cast<CK_ULONG>(data.size()), out, &size);  // a KDF block: a few KiB at most
    if (rv != CKR_OK || size != 32) {
        error = "C_Sign with HMAC-SHA256: " + (rv != CKR_OK ? ck_words(rv) : std::to_string(size) + " bytes, not 32");
        return false;
    }
    return true;
}

// A PIN file takes precedence over the environment variable. Only line ends are trimmed:
// "1234\r\n" gives "1234", while blanks stay part of the PIN.
bool read_token_pin(const key_derivation& d, std::string& pin, std::string& error) {
    pin.clear();
    if (!d.pin_file.empty()) {
        std::vector<uint8_t> data;
        if (!read_secret_file(d.pin_file, size_limit(256), data, error)) {
            error = "the token's PIN: " + error;
            return false;
        }
        pin.assign(data.begin(), data.end());
        // The PIN now lives in `pin` alone; wiping that is up to the caller.
        wipe(data);
    } else if (const char* value = d.pin_env.empty() ? nullptr : std::getenv(d.pin_env.c_str())) {
        pin = value;
    } else {
        error = "the token's PIN: the environment variable " + d.pin_env + " is not set";
        return false;
    }
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
    // Checked after trimming, so a file holding just a line end is refused here and never reaches
    // the token as a login attempt.
    if (pin.empty()) {
        error = "the token's PIN is empty (" + (d.pin_file.empty() ? "$" + d.pin_env : d.pin_file) + ")";
        return false;
    }
    return true;
}

}  // namespace prodstation
