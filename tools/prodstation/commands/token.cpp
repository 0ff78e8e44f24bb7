// "token keygen": a line's master key made inside its PKCS#11 token, so that
// it never exists anywhere else.
#include <iostream>

#include "commands/commands.h"
#include "keys/token.h"

namespace prodstation {

namespace {

// Makes a master key inside a PKCS#11 token and reports its label and size, not its value. The
// constructor binds the options straight to the fields of a key_derivation, which run() hands to
// token_keys::generate together with the size. The parser enforces the required options and the
// size range, while run() checks that a source for the PIN was named.
class token_command : public command {
public:
    explicit token_command(CLI::App& app) {
        CLI::App* token = app.add_subcommand("token", "Master keys in a PKCS#11 token (hardware security module)");
        token->require_subcommand(1);
        app_ = token->add_subcommand("keygen",
                                     "Make a master key inside the token, for keys derived for each chip; it never "
                                     "leaves the token");
        app_->add_option("--module", d_.module, "The token's PKCS#11 module (a shared library)")->required();
        app_->add_option("--token", d_.token, "The token's label")->required();
        app_->add_option("--key", d_.master_key, "The new master key's label")->required();
        auto* file = app_->add_option("--pin-file", d_.pin_file,
                                      "The token's PIN, from this file (its owner's alone)");
        auto* env = app_->add_option("--pin-env", d_.pin_env, "The token's PIN, from this environment variable");
        // The parser refuses both PIN sources together; that at least one is given is checked in
        // run().
        file->excludes(env);
        // The default shown in the help is taken from the present value of `size_`, 32, so
        // changing its initializer changes the help too.
        app_->add_option("--bytes", size_, "Bytes of secret")->check(CLI::Range(16, 64))->capture_default_str();
    }

    int run(const global_options& g) override {
        if (d_.pin_file.empty() && d_.pin_env.empty())
            return fail_early(g, "token keygen",
                              {exit_code::usage, "give the token's PIN with --pin-file or --pin-env (never on the "
                                                 "command line)"});
        token_keys tokens;
        std::string error;
        // Nothing is printed until the token has made the key; on failure `error` gives the
        // reason, reported with the input exit code.
        if (!tokens.generate(d_, size_, error)) return fail_early(g, "token keygen", {exit_code::input, error});
        std::cout << "made master key \"" << d_.master_key << "\" on token \"" << d_.token << "\": " << size_
                  << " bytes, made by the token, never extractable\n";
        return 0;
    }

private:
    key_derivation d_;
    uint32_t size_ = 32;
};

}  // namespace

std::unique_ptr<command> add_token_command(CLI::App& app) { return std::make_unique<token_command>(app); }

}  // namespace prodstation
