// The store's answers for people: CSV fields, and stored text shown as stored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "views/store_tables.h"

using namespace prodstation;

namespace {

TEST(Records, CsvFieldsAreQuotedAndNeverFormulas) {
    // A text beginning with =, +, - or @ gets a leading apostrophe, so that a spreadsheet takes it
    // as text. The quoting counts the apostrophe as part of the field: =HYPERLINK("x") ends with
    // it inside the outer quotes, its own quotes doubled, while +1 needs no quotes and becomes
    // '+1.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"", ""},
        {"st\u202E1", "st<U+202E>1"},
    };
    for (const auto& [text, field] : rows) EXPECT_EQ(csv_field(text), field) << text;
}

// Text stored before names were checked is shown as stored, in every output
// people read.
TEST(Records, StoredTextIsShownAsStored) {
    const std::string hidden = "st\u202E1";
    // Each text field carries a different invisible or direction-changing character where it can,
    // so a field printed raw can be told from the others by the character found.
    store::stored_run s;
    s.id = 7;
    s.station = hidden;
    s.pool = "lot\u2066a";
    s.sn_state = "burned";
    s.run.started = "2024-05-01T10:00:00.000Z";
    s.run.finished = "2024-05-01T10:00:01.000Z";
    s.run.chip = "c1";
    s.run.sn_text = "0001";
    s.run.outcome = "key";
    s.run.message = "refused \u202Ebackwards";
    s.run.operator_name = "ann\u200Beve";
    s.run.work_order = "wo\u202D9";
    s.run.recipe_name = "r\u00AD1";
    std::ostringstream runs, csv, report, pools;
    print_runs({s}, table_format::text, runs);
    print_runs({s}, table_format::csv, csv);
    store::production_report r;
    r.runs = 1;
    r.first_started = s.run.started;
    r.last_finished = s.run.finished;
    r.stations = {{hidden, 1, 0, 1}};
    r.ports = {{hidden, 1, 1, 0}};
    r.failures_by_class = {{"k\u202Eey", 1}};
    print_report(r, {}, table_format::text, report);
    store::pool_info p;
    p.definition.name = "lot\u2066a";
    p.definition.digits = 4;
    p.definition.last = 9;
    p.overlaps = {"lot\u202Eb"};
    print_pools({p}, table_format::text, pools);
    // The four outputs go through the same checks, keyed by the name that SCOPED_TRACE prints with
    // the whole text on failure.
    for (const auto& [what, out] : std::map<std::string, std::string>{
             {"trace", runs.str()}, {"export", csv.str()}, {"report", report.str()}, {"pool list", pools.str()}}) {
        SCOPED_TRACE(what + ":\n" + out);
        for (const char* hiding : {"\u202E", "\u2066", "\u200B", "\u202D", "\u00AD"})
            EXPECT_EQ(out.find(hiding), std::string::npos);
        // Absence alone would also hold for an output that dropped the name, so its visible form
        // must be there: U+202E has to appear as the characters <U+202E>. The pool list holds no
        // station, hence its own name to look for.
        EXPECT_NE(out.find(what == "pool list" ? "lot<U+2066>a" : "st<U+202E>1"), std::string::npos);
    }
    EXPECT_NE(runs.str().find("operator  ann<U+200B>eve  work order wo<U+202D>9"), std::string::npos) << runs.str();
    EXPECT_NE(runs.str().find("message   refused <U+202E>backwards"), std::string::npos) << runs.str();
    EXPECT_NE(pools.str().find("pool lot<U+2066>a overlaps pool lot<U+202E>b"), std::string::npos) << pools.str();
}

}  // namespace
