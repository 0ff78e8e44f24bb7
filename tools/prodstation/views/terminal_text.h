// Text on a terminal: the columns it takes, cutting it to a width, and text
// from outside made safe to print.  A UTF-8 character takes one column, an
// ANSI escape sequence (ESC [ ... final byte) none.  Used by the gang's
// display and the operator's screen.
#pragma once

#include <string>
#include <vector>

namespace prodstation::terminal {

// Text from outside (a chip's identity, a message, a station's name) made
// safe to print: line breaks and tabs become spaces, other control
// characters (escape bytes among them) are dropped, and bytes that are not
// UTF-8 become '?'.
std::string screen_text(const std::string& text);

// Columns a text takes on the screen, escape sequences not counted.
int columns(const std::string& text);

// The first n columns of clean text (no escape sequences); none when n <= 0.
std::string first_columns(const std::string& text, int n);
// The last n columns of clean text; none when n <= 0.
std::string last_columns(const std::string& text, int n);
// Clean text one column (one code point) to a string.
std::vector<std::string> code_points(const std::string& text);

inline constexpr char ellipsis[] = "...";
inline constexpr int ellipsis_columns = 3;

// Clean text cut to n columns, ending in "..." when something was left off.
std::string cut(const std::string& text, int n);
// Cut in the middle: the start and the end of an identity tell chips apart.
std::string cut_middle(const std::string& text, int n);

std::string spaces(int n);
// Clean text in exactly n columns: cut, or padded with spaces.
std::string pad(const std::string& text, int n);

// A line with colour sequences cut to n columns (as it is when n < 0); a
// cut after a colour sequence ends in a reset.
std::string fit(const std::string& line, int n);
// A line fitted to a terminal of `width` columns (0: as it is).  The last
// column stays free, since some terminals wrap as soon as it is written; a
// cut line ends in a reset.
std::string fit_to_width(const std::string& text, int width);

}  // namespace prodstation::terminal
