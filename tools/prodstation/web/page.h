// The dashboard's page, its script and its style sheet, built into the
// program: the page needs nothing from outside the station.
#pragma once

namespace prodstation::web {

extern const char* const page_html;
extern const char* const page_js;
extern const char* const page_css;

}  // namespace prodstation::web
