// Names as the store keeps them: text that hides what it says is refused.
#include <gtest/gtest.h>

#include "plain_text.h"

using namespace prodstation;

namespace {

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
        SCOPED_TRACE(r.shown);
        std::string why, error;
        EXPECT_EQ(plain_text(r.text, why), r.why == nullptr);
        if (r.why) {
            EXPECT_EQ(why, r.why);
        }
        EXPECT_EQ(visible_text(r.text), r.shown);
        EXPECT_EQ(check_plain("--operator", r.text, error), r.why == nullptr);
        if (r.why) {
            EXPECT_EQ(error, "--operator '" + r.shown + "' holds " + r.why + ": a name must read as it is stored");
        }
    }
}

}  // namespace
