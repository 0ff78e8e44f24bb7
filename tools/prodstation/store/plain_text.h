// Names people read (stations, operators, work orders, pools, recipes) must
// show what they are: no control characters, and none of Unicode's invisible
// format characters, such as the direction overrides and isolates that make
// text read in another order than it is stored.  One rule for every place a
// name is given, and one way to show a stored one that breaks it.
#pragma once

#include <string>

namespace prodstation {

// True when `text` is UTF-8 without C0 or C1 controls, DEL, format
// characters (Unicode category Cf) or line and paragraph separators; else
// false with `why` naming the first one, e.g. "U+202E (a text-direction
// control)".
bool plain_text(const std::string& text, std::string& why);

// plain_text for a name given as `what` (an option or a key): false with
// the words for the person who gave it.
bool check_plain(const std::string& what, const std::string& text, std::string& error);

// `text` with each character plain_text refuses written as <U+XXXX>, and each
// byte that is not UTF-8 as <0xNN>; plain text comes back unchanged, and so
// do the ASCII controls in `keep` (a CSV field keeps its line breaks).
std::string visible_text(const std::string& text, const char* keep = "");

}  // namespace prodstation
