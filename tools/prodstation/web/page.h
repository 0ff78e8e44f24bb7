// The dashboard's page, its script and its style sheet (page.html, page.js,
// page.css here), built into the program: the page needs nothing from outside
// the station.  The page draws everything from /api/line and /api/history
// with textContent and createElement only: text from chips and the database
// is never read as markup.  The script and style are files of their own so
// the Content-Security-Policy can forbid inline script.
#pragma once

namespace prodstation::web {

extern const char* const page_html;
extern const char* const page_js;
extern const char* const page_css;

}  // namespace prodstation::web
