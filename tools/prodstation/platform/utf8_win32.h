// The station's text is UTF-8 throughout; Windows takes and gives names
// (paths, arguments) in its wide API.  The ANSI code page cannot hold what
// an operator may type, so no name goes through it.  Windows builds only.
#pragma once

#include <string>

namespace prodstation::platform {

std::wstring wide(const std::string& utf8);
std::string utf8(const std::wstring& text);

}  // namespace prodstation::platform
