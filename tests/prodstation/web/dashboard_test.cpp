// The web dashboard, in a real browser: headless Chromium loads the page
// that prodstation serves and the tests read what the page shows.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "background_process.h"
#include "browser.h"
#include "dashboard.h"
#include "harness.h"
#include "history.h"
#include "views/line_output.h"
#include "views/line_view.h"
#include "store.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using prodstation::line_view;
using prodstation::slot_state;
using prodstation::slot_view;
namespace store = prodstation::store;
namespace web = prodstation::web;

// Put into the page as markup, the message would make an img element and the chip a b element
// inside #slots. read_live counts both kinds, so a count of 0 shows that the texts arrived as
// plain text. The message is used again for a stored failure in the database's view, where img
// elements are counted too.
const char* const hostile_message = "key2 refused: <img src=x onerror=alert(1)>";
const char* const hostile_chip = "<b>bold</b>";

// An ASSERT returns only from the function it stands in, so callers wrap this in
// ASSERT_NO_FATAL_FAILURE; without that the test would go on with a browser that did not start.
// Tests that first name a certificate's key, or give a window size, call browser.start themselves.
void start_browser(harness::chromium& browser) {
    std::string error;
    ASSERT_TRUE(browser.start(error)) << error;
}


// What the live view shows, read from the page.
const char* const read_live = R"js((() => {
  const t = (el, sel) => { const e = el.querySelector(sel); return e ? e.textContent : null; };
  return {
    station: document.getElementById('station').textContent,
    recipe: document.getElementById('recipe').textContent,
    passed: document.getElementById('passed').textContent,
    failed: document.getElementById('failed').textContent,
    interrupted: document.getElementById('interrupted-box').hidden ? null
                                                                   : document.getElementById('interrupted').textContent,
    yield: document.getElementById('yield').textContent,
    uph: document.getElementById('uph').textContent,
    running: document.getElementById('running').textContent,
    lost: !document.getElementById('lost').hidden,
    history_shown: !document.getElementById('history').hidden,
    images: document.querySelectorAll('img').length,
    bold: document.querySelectorAll('#slots b').length,
    slots: [...document.querySelectorAll('#slots .slot')].map((s) => ({
      port: s.dataset.port, key: t(s, '.key'), state: s.dataset.state, title: t(s, '.state-title'), chip: t(s, '.chip'),
      sn: t(s, '.sn'), step: t(s, '.step-name'), message: t(s, '.message') })),
  };
})())js";

// Four slots on ports 3 to 6: a pass, a failure, a burn under way and an interrupted one. Tests
// wait for exactly four .slot elements and compare texts made from these values, so a change here
// must be followed in the live view's test and in the HTTPS test, which reads the station's name.
line_view three_slots() {
    line_view v;
    v.station = "line-7";
    v.recipe_name = "sensor-fw";
    v.recipe_version = "1.4";
    // On the page these become passed 41, failed 2, yield 41/43 = 0.9535 as 95.3 %, a rate of
    // 120.4 as 120, 3723 s as 1:02:03 (3600 + 2 x 60 + 3) and interrupted 1. The yield divides by
    // 43, not 44, as the interrupted burn is in neither part.
    v.counters = {41, 2, 41.0 / 43.0, 120.4, 3723, 1};
    slot_view pass;
    pass.port = 3;
    // Shown as "start key 1". The other slots leave it unset, and the page shows an empty text for
    // them.
    pass.key = "1";
    pass.state = slot_state::pass;
    pass.chip = "0a0b0c0d";
    pass.sn = "SN-000041";
    pass.message = "passed in 12.3 s";
    slot_view fail;
    fail.port = 4;
    fail.state = slot_state::fail;
    fail.chip = hostile_chip;
    fail.sn = "SN-000042";
    fail.message = hostile_message;
    slot_view burning;
    burning.port = 5;
    burning.state = slot_state::burning;
    burning.chip = "01020304";
    burning.step = "chunk1";
    // Number and count follow the step's name on the page, as "chunk1 4/6". This slot has no
    // serial number, so the page shows an en dash in its place, as it does for the interrupted
    // slot.
    burning.step_number = 4;
    burning.step_count = 6;
    burning.step_fraction = 0.5;
    burning.burn_fraction = 0.62;
    slot_view cut;
    cut.port = 6;
    cut.state = slot_state::interrupted;
    cut.chip = "05060708";
    cut.message = "interrupted by SIGINT in chunk 2";
    v.slots = {pass, fail, burning, cut};
    return v;
}

// The state goes the whole way here: publish hands it to the board, the page fetches it, and
// read_live turns what the page shows back into JSON. The comparison is therefore with the texts
// an operator reads, not with the numbers that were sent.
TEST(Dashboard, LiveViewShowsEachSlotTheCountersAndHostileTextAsText) {
    harness::chromium browser;
    ASSERT_NO_FATAL_FAILURE(start_browser(browser));
    auto board = prodstation::make_line_dashboard("");
    std::string warning, error;
    // Port 0 lets the system choose a free port, so the test does not depend on a fixed one being
    // unused. The port really bound is known only after start, through url() or address().
    ASSERT_TRUE(board->start("127.0.0.1:0", {}, warning, error)) << error;
    EXPECT_EQ(warning, "");
    board->publish(three_slots());

    ASSERT_TRUE(browser.navigate(board->url(), error)) << error;
    // The page's script fills in the slots from the station's state, which can happen after the
    // page has loaded. Waiting for all four keeps read_live from reading a page still without
    // them.
    ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#slots .slot').length === 4", 10s, error)) << error;
    json page;
    ASSERT_TRUE(browser.evaluate(read_live, page, error)) << error;
    EXPECT_EQ(page["station"], "line-7");
    EXPECT_EQ(page["recipe"], "sensor-fw 1.4");
    EXPECT_EQ(page["passed"], "41");
    EXPECT_EQ(page["failed"], "2");
    EXPECT_EQ(page["interrupted"], "1");  // apart from the failures
    EXPECT_EQ(page["yield"], "95.3 %");
    EXPECT_EQ(page["uph"], "120");
    EXPECT_EQ(page["running"], "1:02:03");
    EXPECT_EQ(page["lost"], false);
    EXPECT_EQ(page["history_shown"], false);  // no database: /api/history is 404
    // json::array keeps the outer list an array, while the inner lists of name and value pairs
    // become objects. They are compared whole, so a slot property added to read_live needs its
    // value here as well, in each of the four slots.
    const json expected = json::array(
        {{{"port", "3"}, {"key", "start key 1"}, {"state", "pass"}, {"title", "PASS"}, {"chip", "0a0b0c0d"},
          {"sn", "SN-000041"}, {"step", ""}, {"message", "passed in 12.3 s"}},
         {{"port", "4"}, {"key", ""}, {"state", "fail"}, {"title", "FAIL"}, {"chip", hostile_chip}, {"sn", "SN-000042"},
          {"step", ""}, {"message", hostile_message}},
         {{"port", "5"}, {"key", ""}, {"state", "burning"}, {"title", "BURNING"}, {"chip", "01020304"},
          {"sn", "\u2013"}, {"step", "chunk1 4/6"}, {"message", ""}},
         {{"port", "6"}, {"key", ""}, {"state", "interrupted"}, {"title", "INTERRUPTED"}, {"chip", "05060708"},
          {"sn", "\u2013"}, {"step", ""}, {"message", "interrupted by SIGINT in chunk 2"}}});
    EXPECT_EQ(page["slots"], expected);
    // The hostile texts stayed text: no element was made of them.
    EXPECT_EQ(page["images"], 0);
    EXPECT_EQ(page["bold"], 0);

    // Every answer carries the headers that keep the page to itself.
    json headers;
    // Fetched by the page itself, so the requests are same-origin and allowed by the policy under
    // test. Each row is the path, the status and three headers, in the order that h[1] to h[4]
    // rely on below.
    ASSERT_TRUE(browser.evaluate(R"js(Promise.all(['/', '/app.js', '/app.css', '/api/line'].map((p) => fetch(p).then(
        (r) => [p, r.status, r.headers.get('content-security-policy'), r.headers.get('x-content-type-options'),
                r.headers.get('cache-control')]))))js",
                                 headers, error))
        << error;
    for (const auto& h : headers) {
        EXPECT_EQ(h[1], 200) << h;
        // A header that is missing comes from the browser as null, and get<std::string> throws on
        // null, so is_string is asked first. rfind from position 0 tests for a prefix: the policy
        // may go on after default-src 'self'.
        EXPECT_TRUE(h[2].is_string() && h[2].get<std::string>().rfind("default-src 'self'", 0) == 0) << h;
        EXPECT_EQ(h[3], "nosniff") << h;
        EXPECT_EQ(h[4], "no-store") << h;
    }
    // Nothing was blocked by the policy, nothing threw.
    EXPECT_TRUE(browser.page_errors().empty()) << browser.page_errors().front();
    // And the policy holds: script written into the page does not run.
    json ran;
    // An inline script is what the policy has to stop. If it ran, window.injected would be true
    // when the timer looks 100 ms later. The step comes after the check of page_errors, because a
    // script blocked here is the policy at work and not an error of the page.
    ASSERT_TRUE(browser.evaluate("new Promise((done) => { const s = document.createElement('script');"
                                 " s.textContent = 'window.injected = true'; document.body.appendChild(s);"
                                 " setTimeout(() => done(window.injected === true), 100); })",
                                 ran, error))
        << error;
    EXPECT_EQ(ran, false);

    // Taken only when the variable is set; its value is the picture's file name. An ordinary run
    // skips this block.
    if (const char* shot = std::getenv("DASHBOARD_SCREENSHOT")) {
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(browser.screenshot(shot, error)) << error;
    }
}

TEST(Dashboard, PagePollsForTheNewStateAndSaysWhenTheConnectionIsLost) {
    harness::chromium browser;
    ASSERT_NO_FATAL_FAILURE(start_browser(browser));
    // This one state is kept for the whole test, changed in place and published again, so each
    // publish carries the whole view and not just the change.
    line_view v;
    v.station = "line-1";
    v.slots.resize(1);
    v.slots[0].port = 2;
    v.slots[0].state = slot_state::burning;
    auto board = prodstation::make_line_dashboard("");
    std::string warning, error;
    ASSERT_TRUE(board->start("127.0.0.1:0", {}, warning, error)) << error;
    board->publish(v);
    const std::string url = board->url();
    ASSERT_TRUE(browser.navigate(url, error)) << error;
    // While the slot is not on the page yet, ?. gives undefined and the condition is simply false,
    // where a plain member access would throw. The later waits do without it, since the slot is
    // there by then.
    ASSERT_TRUE(browser.wait_for("document.querySelector('.slot[data-port=\"2\"]')?.dataset.state === 'burning'", 10s,
                                 error))
        << error;
    // Seconds into the run: no rate yet, and no interrupted burns to count.
    json first;
    ASSERT_TRUE(browser.evaluate("[document.getElementById('uph').textContent, "
                                 "document.getElementById('interrupted-box').hidden]",
                                 first, error))
        << error;
    EXPECT_EQ(first, json::array({"\u2013", true}));

    // The same page, not loaded again, follows the station.
    v.slots[0].state = slot_state::pass;
    v.slots[0].sn = "SN-7";
    v.counters.passed = 1;
    board->publish(v);
    // One expression asks for the state, the serial number and the counter together, so the wait
    // ends only when the page shows the three new values at once. There is no navigate in between:
    // a page that does not poll would stay at 'burning' and the wait would run out after 5 s.
    ASSERT_TRUE(browser.wait_for("document.querySelector('.slot[data-port=\"2\"]').dataset.state === 'pass' && "
                                 "document.querySelector('.slot .sn').textContent === 'SN-7' && "
                                 "document.getElementById('passed').textContent === '1'",
                                 5s, error))
        << error;

    // The station goes away: the page says so, and comes back with it.
    board.reset();
    ASSERT_TRUE(browser.wait_for("!document.getElementById('lost').hidden", 10s, error)) << error;
    board = prodstation::make_line_dashboard("");
    ASSERT_TRUE(board->start(url.substr(7, url.size() - 8), {}, warning, error)) << error;
    v.slots[0].state = slot_state::waiting;
    board->publish(v);
    // The slot last showed 'pass', so 'waiting' can only have come from the new board. The notice
    // going away together with it shows that the page took up the new state without being loaded
    // again.
    ASSERT_TRUE(browser.wait_for("document.getElementById('lost').hidden && "
                                 "document.querySelector('.slot[data-port=\"2\"]').dataset.state === 'waiting'",
                                 10s, error))
        << error;
}

// The line's alarms as the page shows them: the database's silence, the
// pool low or empty with the numbers left, records not kept; and the slots
// that no one may take for a pass.  Each goes once the line is well again.
TEST(Dashboard, TheLinesAlarmsAndTheSlotsToSetAsideShow) {
    // Three states are published in turn: alarms on with the pool low, the pool empty, then
    // everything well. The page is loaded once, so the later two also check that an alarm changes
    // its words and disappears again.
    harness::chromium browser;
    ASSERT_NO_FATAL_FAILURE(start_browser(browser));
    auto board = prodstation::make_line_dashboard("");
    std::string warning, error;
    ASSERT_TRUE(board->start("127.0.0.1:0", {}, warning, error)) << error;
    line_view v;
    v.station = "line-2";
    v.pool = "lot";
    // The pool counts as low when fewer numbers are left than this: 57 is below 100, so the page
    // says "pool lot low" and marks the box of the numbers left. At 500, further down, both are
    // gone.
    v.pool_warn_below = 100;
    v.pool_left = 57;
    // The page shows whole seconds: 12.4 reads as "12 s". Set back to 0 further down, the notice
    // is hidden.
    v.database_silent = 12.4;
    v.database_offline = true;
    v.counters.unrecorded = 1;
    // The order matters below: titles lists the words for these states in the same order, and
    // slots[1] is taken to be the one with no port.
    for (const auto state : {slot_state::no_number, slot_state::no_port, slot_state::unrecorded,
                             slot_state::checking, slot_state::recording}) {
        slot_view s;
        // The size is read before the slot is added, so the five slots get ports 3, 4, 5, 6 and 7,
        // each its own.
        s.port = static_cast<int>(v.slots.size()) + 3;
        s.state = state;
        s.message = state == slot_state::no_port ? "no device at /dev/ttyX (the recipe's device for COM4)" : "";
        v.slots.push_back(s);
    }
    board->publish(v);
    ASSERT_TRUE(browser.navigate(board->url(), error)) << error;
    // A hidden element is read as null, not as its text: an alarm that has gone may still hold its
    // old words, and only being hidden counts. The fourth value of each slot is the title's
    // background as the browser computed it, which takes the style sheet into account.
    const char* const read_alarms = R"js((() => {
      const shown = (id) => document.getElementById(id).hidden ? null : document.getElementById(id).textContent;
      return { silent: shown('db-silent'), offline: shown('db-offline'), pool: shown('pool-alarm'),
               unrecorded: shown('unrecorded'),
               left: document.getElementById('left').textContent,
               low: document.getElementById('left-box').classList.contains('low'),
               slots: [...document.querySelectorAll('#slots .slot')].map((s) => [
                 s.dataset.state, s.querySelector('.state-title').textContent, s.querySelector('.message').textContent,
                 getComputedStyle(s.querySelector('.state-title')).backgroundColor]) };
    })())js";
    // The loops and indexes below go up to slot 4, so the page must hold all five slots before it
    // is read.
    ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#slots .slot').length === 5", 10s, error)) << error;
    json page;
    ASSERT_TRUE(browser.evaluate(read_alarms, page, error)) << error;
    EXPECT_EQ(page["silent"], "database not answering 12 s");
    EXPECT_EQ(page["offline"], "database down: burning from the lease");
    EXPECT_EQ(page["pool"], "pool lot low");
    EXPECT_EQ(page["unrecorded"], "1 not recorded");
    EXPECT_EQ(page["left"], "57");
    EXPECT_EQ(page["low"], true);
    const json titles = json::array({"NO NUMBER", "NO PORT", "NOT RECORDED", "CHECKING", "RECORDING"});
    for (size_t i = 0; i < titles.size(); ++i) {
        // Compared by position: the first of the two columns used here is the title's words, the
        // other its colour. Words alone would not do, since a green title is taken for a pass from
        // a distance.
        EXPECT_EQ(page["slots"][i][1], titles[i]) << page["slots"][i];
        // Coloured as its state, never as a pass.
        EXPECT_NE(page["slots"][i][3], "rgb(31, 157, 85)") << page["slots"][i];
    }
    EXPECT_EQ(page["slots"][1][2], "no device at /dev/ttyX (the recipe's device for COM4)");

    // With no number left the empty pool has words of its own, and they replace "pool lot low" in
    // the same element. The wait is for the exact text, so the old words do not satisfy it.
    v.pool_left = 0;
    v.pool_empty = true;
    board->publish(v);
    ASSERT_TRUE(browser.wait_for("document.getElementById('pool-alarm').textContent === "
                                 "'pool lot empty: no chip is burned'",
                                 5s, error))
        << error;

    v.database_silent = 0;
    v.database_offline = false;
    v.counters.unrecorded = 0;
    v.pool_empty = false;
    v.pool_left = 500;
    board->publish(v);
    // An alarm's absence is a poor thing to wait for, so the wait is for the new count, 500. Once
    // it shows, the page has taken in the last state, and the alarms read after it belong to that
    // state and not to the one before.
    ASSERT_TRUE(browser.wait_for("document.getElementById('left').textContent === '500'", 5s, error)) << error;
    ASSERT_TRUE(browser.evaluate(read_alarms, page, error)) << error;
    // nullptr compares equal to JSON null, which is what read_alarms gives for a hidden element.
    EXPECT_EQ(page["silent"], nullptr);
    EXPECT_EQ(page["offline"], nullptr);
    EXPECT_EQ(page["pool"], nullptr);
    EXPECT_EQ(page["unrecorded"], nullptr);
    EXPECT_EQ(page["low"], false);
    EXPECT_TRUE(browser.page_errors().empty()) << browser.page_errors().front();
}

// A dashboard on a free loopback port with an empty live view.
web::dashboard_options empty_line() {
    // No history provider is set, so such a board answers /api/history with 404. The address stays
    // on loopback, where neither HTTPS nor a token is demanded; tests that need another address or
    // access overwrite these options before start.
    web::dashboard_options options;
    options.address = "127.0.0.1:0";
    options.line = [] { return json{{"slots", json::array()}}; };
    return options;
}

// Three rules are checked on one running board: methods that could change something get 405 and
// are told which are allowed, unknown paths and the absent history get 404, and the Host header
// must name this computer with the board's own port.
TEST(Dashboard, IsReadOnlyAndOnLoopbackAnswersOnlyToLoopbackNames) {
    web::dashboard board;
    web::dashboard_options options = empty_line();
    std::string warning, error;
    ASSERT_TRUE(board.start(options, warning, error)) << error;
    httplib::Client client(board.address().host, board.address().port);
    // The connection stays open between requests, which gives the GET after each refused method
    // its point. If the server left the 6 bytes of "stop=1" unread, they would stand in front of
    // that GET and spoil it.
    client.set_keep_alive(true);
    for (const std::string method : {"POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
        httplib::Request req;
        req.method = method;
        req.path = "/api/line";
        req.body = "stop=1";
        req.set_header("Content-Type", "application/x-www-form-urlencoded");
        const auto res = client.send(req);
        ASSERT_TRUE(res) << method;
        EXPECT_EQ(res->status, 405) << method;
        EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD") << method;
        // The body it sent is not read as a next request.
        const auto after = client.Get("/api/line");
        ASSERT_TRUE(after) << method;
        EXPECT_EQ(after->status, 200) << method;
    }
    const auto head = client.Head("/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(client.Get("/api/history")->status, 404);  // no provider
    EXPECT_EQ(client.Get("/nothing")->status, 404);
    // A name of someone else's that points here (DNS rebinding) is refused.
    const std::string port = std::to_string(board.address().port);
    // Each request goes to the same socket and differs only in its Host header. The name is
    // compared without regard to case, and the port has to match too: "localhost:1" is refused
    // although the name is right.
    for (const auto& [host, status] : std::vector<std::pair<std::string, int>>{
             {"attacker.example:" + port, 403}, {"localhost:" + port, 200}, {"127.0.0.1:" + port, 200},
             {"LOCALHOST:" + port, 200}, {"localhost:1", 403}}) {
        const auto res = client.Get("/api/line", {{"Host", host}});
        ASSERT_TRUE(res) << host;
        EXPECT_EQ(res->status, status) << host;
    }
}

// A client's connection to the dashboard, closed with the test.
struct raw_client {
    // Initialised before the constructor's body runs, so connect has a socket to work with.
    // SOCK_CLOEXEC keeps the socket out of programs the test process starts; an inherited copy
    // would hold the connection open after this object closed it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    explicit raw_client(int port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        // A failed connection leaves fd at -1, which is how a caller can tell: the constructor
        // reports nothing itself. The destructor then has nothing to close.
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            close(fd);
            fd = -1;
        }
    }
    // The object owns its descriptor and can be copied by the language's default rules, and a copy
    // would close the same number a second time. The tests keep clients in unique_ptr, so a
    // growing vector moves pointers and not clients.
    ~raw_client() {
        if (fd >= 0) close(fd);
    }
    // What the server sends until it closes the connection, or until `limit`.
    std::string until_closed(std::chrono::milliseconds limit, bool& closed) {
        std::string got;
        closed = false;
        for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            // poll waits 50 ms at most, so the limit is looked at again about 20 times a second
            // even when the server sends nothing. With fd at -1 poll ignores the entry, and the
            // call ends at the limit with closed still false.
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buffer[512];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            // 0 means that the server closed the connection in order, a negative value that it was
            // reset or failed. Both count as closed, and what arrived before stays in the result.
            if (n <= 0) {
                closed = true;
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
};

// Every connection to the listening `port` has been taken from the kernel's
// queue: none half open, none waiting to be accepted (from /proc/net/tcp).
bool all_accepted(int port) {
    // The table has a line for each IPv4 TCP socket. Connections already taken in, and sockets of
    // other ports, do not decide the answer; with no line for the port at all the answer is true,
    // so a caller must have the server listening first.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
        // The local field is address and port in hexadecimal, as in "0100007F:9C41", where 9C41 is
        // port 40001. The port is therefore read with base 16 from the character after the colon.
        if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
        if (state == "03") return false;  // SYN_RECV
        // 0A is the listening socket itself. Its second queue number, after the colon and also
        // hexadecimal, counts the connections that wait to be accepted; anything but 0 means that
        // the server has not caught up.
        if (state == "0A" && std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) != 0) return false;
    }
    return true;
}

// Clients that send their request a byte now and then, or nothing, are cut
// off, those beyond the bound are refused at once, and the page is served all
// the while.
TEST(Dashboard, SlowClientsAreCutOffAndTheExcessRefusedWhileThePageIsServed) {
    web::dashboard board;
    web::dashboard_options options = empty_line();
    std::string warning, error;
    ASSERT_TRUE(board.start(options, warning, error)) << error;
    const int port = board.address().port;
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::unique_ptr<raw_client>> slow;
    // 64 clients are connected before the first byte goes out. The drip thread reads this vector
    // without a lock, which works because nothing is added to it or taken from it while that
    // thread runs.
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::make_unique<raw_client>(port));
        ASSERT_GE(slow.back()->fd, 0);
    }
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
        // One byte goes to each client every 500 ms. The request has 35 bytes, so it would be
        // complete only after about 17 s, which leaves the server plenty of time to cut the
        // clients off first.
        for (size_t at = 0; dripping && at < request.size(); ++at) {
            // Some connections are closed by the server while this still writes to them.
            // MSG_NOSIGNAL turns the SIGPIPE that would end the whole test program into an error
            // return, which is ignored here.
            for (auto& c : slow) send(c->fd, &request[at], 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(500ms);
        }
    });
    // The page is asked for only once the kernel's queue is empty, that is, with the slow clients
    // inside the server. Otherwise a quick answer could mean no more than that they had not been
    // taken in yet. After 30 s the test goes on regardless.
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         !all_accepted(port) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    // Answered while they drip: not held behind them.
    httplib::Client client(board.address().host, port);
    // The short limits are the check itself: a page request held up behind the 64 clients would
    // fail after 3 s instead of succeeding late.
    client.set_connection_timeout(3s);
    client.set_read_timeout(3s);
    const auto page = client.Get("/");
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200);
    // Each is cut off without an answer, long before its request is complete.
    for (auto& c : slow) {
        // The empty text and closed are both needed: the first says that the server sent no
        // answer, the second that the wait did not just run into its 10 s limit, which also gives
        // an empty text.
        bool closed = false;
        EXPECT_EQ(c->until_closed(10s, closed), "");
        EXPECT_TRUE(closed);
    }
    // Ends the drip at its next look at the flag, within one pause of 500 ms, and join waits for
    // it. The clients must outlive the thread, which uses their descriptors.
    dripping = false;
    drip.join();

    const auto after = client.Get("/");
    ASSERT_TRUE(after) << httplib::to_string(after.error());
    EXPECT_EQ(after->status, 200);

    // With the bound's worth of clients that send nothing (and time for them), the next one is refused at once.
    web::dashboard small;
    options.connections_max = 8;
    // A minute is far longer than this part takes, so the silent clients are not cut off for
    // slowness and really hold their eight places while the ninth connects.
    options.request_limit_ms = 60000;
    ASSERT_TRUE(small.start(options, warning, error)) << error;
    std::vector<std::unique_ptr<raw_client>> idle;
    for (int i = 0; i < options.connections_max; ++i) idle.push_back(std::make_unique<raw_client>(small.address().port));
    raw_client extra(small.address().port);
    bool closed = false;
    // The ninth client sends nothing, so the 503 comes from being one too many and not from a
    // request. Only the start of the status line is compared; rfind from position 0 makes it a
    // prefix test.
    EXPECT_EQ(extra.until_closed(10s, closed).rfind("HTTP/1.1 503 ", 0), 0u);
    EXPECT_TRUE(closed);
    idle.clear();  // gone, they leave room again
    httplib::Client next(small.address().host, small.address().port);
    int status = 0;
    // The server needs a moment to notice that the idle clients have gone, and until then a
    // request may be refused or fail. The loop therefore asks again for up to 10 s and ends at the
    // first 200; a request with no answer leaves status as it was.
    for (const auto until = std::chrono::steady_clock::now() + 10s; status != 200 && std::chrono::steady_clock::now() < until;)
        if (const auto served = next.Get("/")) status = served->status;
    EXPECT_EQ(status, 200);
}

TEST(Dashboard, AddressesAreCheckedAndAnyButLoopbackIsToldOf) {
    // One row is an address, the words expected and whether the board starts. The words are looked
    // for in the warning if it starts and in the error if not, so one column serves both; empty
    // words ask for silence and not for anything at all.
    struct address_case {
        std::string address;
        std::string warning_or_error;  // what the words hold; empty: started without a warning
        bool starts;
        bool trusted = false;  // --trusted-network
    };
    const std::vector<address_case> cases = {
        {"127.0.0.1:0", "", true},
        {"localhost:0", "", true},
        {"0.0.0.0:0", "beyond this computer only over HTTPS with a read token (--tls-cert, --tls-key and "
                      "--token-file), or with --trusted-network", false},
        {"0.0.0.0:0", "serving the line's data to the network at http://0.0.0.0:", true, true},
        {"127.0.0.1", "is not HOST:PORT", false},
        {"", "is not HOST:PORT", false},
        {"::1:8080", "brackets", false},
        {":8080", "names no host", false},
        {"127.0.0.1:70000", "the port must be a number", false},
        {"127.0.0.1:http", "the port must be a number", false},
        {"no-such-host.invalid:8080", "is not known here", false},
    };
    for (const auto& c : cases) {
        web::dashboard board;
        web::dashboard_options options;
        options.address = c.address;
        options.access.trusted_network = c.trusted;
        std::string warning, error;
        EXPECT_EQ(board.start(options, warning, error), c.starts) << c.address << ": " << error;
        const std::string& said = c.starts ? warning : error;
        if (c.warning_or_error.empty()) {
            EXPECT_EQ(said, "") << c.address;
        } else {
            EXPECT_NE(said.find(c.warning_or_error), std::string::npos) << c.address << ": " << said;
        }
        // What start returned, running() and url() have to agree: after a refusal the board does
        // not run and has no address to show.
        EXPECT_EQ(board.running(), c.starts) << c.address;
        EXPECT_EQ(board.url().empty(), !c.starts) << c.address;
    }
    // A port already taken: said, nothing started.
    web::dashboard first, second;
    web::dashboard_options options;
    options.address = "127.0.0.1:0";
    std::string warning, error;
    ASSERT_TRUE(first.start(options, warning, error)) << error;
    // The first board still listens, so the port it was given is certainly taken when the second
    // one asks for it.
    options.address = "127.0.0.1:" + std::to_string(first.address().port);
    EXPECT_FALSE(second.start(options, warning, error));
    EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
    EXPECT_FALSE(second.running());
}

// ------------------------------------------------------------ HTTPS and the read token

// A self-signed certificate for 127.0.0.1 made by the test, its key (mode
// 0600) and the base64 SHA-256 of its public key, for the browser to trust.
struct test_certificate {
    // The first two are paths of files, which the dashboard reads itself; the third is the text
    // that the browser is given through trust_public_key.
    std::string certificate, key, public_key_sha256;
};

void make_certificate(const std::string& dir, const std::string& name, test_certificate& c) {
    c.certificate = dir + "/" + name + ".crt";
    c.key = dir + "/" + name + ".key";
    const auto made = harness::run_process(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", c.key, "-out",
         c.certificate},
        {}, 60s);
    ASSERT_EQ(made.exit_code, 0) << made.errors;
    // A key that its group or others may read is refused, so the mode is set outright and does not
    // depend on what openssl or the umask left.
    ASSERT_EQ(::chmod(c.key.c_str(), 0600), 0);
    FILE* in = std::fopen(c.certificate.c_str(), "r");
    ASSERT_NE(in, nullptr);
    X509* x = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    ASSERT_NE(x, nullptr);
    unsigned char* der = nullptr;
    // With der null, i2d_X509_PUBKEY allocates the buffer itself, hence the OPENSSL_free after the
    // hash. The public key structure belongs to the certificate, so x may be freed only after this
    // call. What is hashed is the DER form of the key with its algorithm, not the whole
    // certificate.
    const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
    X509_free(x);
    ASSERT_GT(size, 0);
    // The hash has 32 bytes, which base64 turns into 44 characters (11 groups of 4).
    // EVP_EncodeBlock adds a terminating zero, so 45 bytes are written and the 64 are enough.
    unsigned char digest[SHA256_DIGEST_LENGTH], text[64] = {};
    SHA256(der, static_cast<size_t>(size), digest);
    OPENSSL_free(der);
    EVP_EncodeBlock(text, digest, sizeof digest);
    c.public_key_sha256 = reinterpret_cast<const char*>(text);
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
    // The unnamed stream is destroyed at the end of this statement, so the text is written and the
    // file closed before its mode changes. The chmod then gives exactly the mode asked for,
    // whatever the umask is.
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Long enough and without spaces, as the dashboard requires: at least 16 characters. The tests
// build near misses from it by dropping the first character or adding one, and look for it in
// output where it must not appear.
const std::string read_token = "b1c9e0f2a7d84c31e5f6a9b0c2d4e6f8";

// Bound to every network, the dashboard speaks HTTPS only and asks every
// request, page or data, for the read token; a browser that trusts the
// certificate reads the page once it has exchanged the token for a cookie,
// which its script cannot read.
TEST(Dashboard, BeyondLoopbackServesHttpsAndAsksEveryRequestForTheToken) {
    const harness::temp_folder folder("dashboard-test");
    ASSERT_TRUE(folder.ok()) << folder.error();
    const std::string& dir = folder.path();
    test_certificate tls;
    ASSERT_NO_FATAL_FAILURE(make_certificate(dir, "board", tls));
    ASSERT_NO_FATAL_FAILURE(write_file(dir + "/token", read_token + "\n", 0600));

    web::dashboard board;
    web::dashboard_options options;
    options.address = "0.0.0.0:0";
    options.line = [] { return prodstation::to_json(three_slots()); };
    // In order: the certificate, its key, the token's file and whether the network is trusted.
    // With the first three given and the last false the board may leave loopback, and it has
    // nothing to warn of.
    options.access = {tls.certificate, tls.key, dir + "/token", false};
    std::string warning, error;
    ASSERT_TRUE(board.start(options, warning, error)) << error;
    EXPECT_EQ(warning, "");
    const int port = board.address().port;
    EXPECT_EQ(board.url(), "https://0.0.0.0:" + std::to_string(port) + "/");
    // A browser does not keep cookies apart by port, so the port is part of the name. Two
    // dashboards on one host then have a cookie each and do not overwrite one another's.
    const std::string cookie = "prodstation_session_" + std::to_string(port);

    // Plain HTTP is told to use HTTPS, with no data; a client that never
    // begins its handshake is cut off within the request limit as a plain one is.
    httplib::Client plain("127.0.0.1", port);
    plain.set_read_timeout(5s);
    const auto told = plain.Get("/api/line");
    ASSERT_TRUE(told) << httplib::to_string(told.error());
    EXPECT_EQ(told->status, 400);
    EXPECT_EQ(told->body, "this dashboard is served over HTTPS only: use https:// in its address\n");
    raw_client silent(port);
    bool closed = false;
    EXPECT_EQ(silent.until_closed(20s, closed), "");
    EXPECT_TRUE(closed);

    httplib::SSLClient client("127.0.0.1", port);
    // The certificate is self-signed and so its own issuer: given as the only authority, it lets
    // verification stay on. The requests below therefore also check that the board presents this
    // certificate and that it is valid for 127.0.0.1.
    client.set_ca_cert_path(tls.certificate.c_str());
    client.enable_server_certificate_verification(true);
    // Each row is a path, the headers sent and the status due. The refusals cover no token, one a
    // character short or long, the right token under the wrong scheme, and the token itself as the
    // cookie's value: a session's cookie has to come from the exchange further down.
    const struct {
        std::string path;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"/api/line", {}, 401},
        {"/", {}, 401},
        {"/app.js", {}, 401},
        {"/api/line", {{"Authorization", "Bearer " + read_token.substr(1)}}, 401},
        {"/api/line", {{"Authorization", "Bearer " + read_token + "0"}}, 401},
        {"/api/line", {{"Authorization", "Basic " + read_token}}, 401},
        {"/api/line", {{"Cookie", cookie + "=" + read_token}}, 401},
        {"/?token=" + read_token.substr(1), {}, 401},
        {"/api/line", {{"Authorization", "Bearer " + read_token}}, 200},
        {"/", {{"Authorization", "Bearer " + read_token}}, 200},
    };
    for (const auto& c : cases) {
        const auto res = client.Get(c.path, c.headers);
        ASSERT_TRUE(res) << c.path << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status) << c.path << " " << (c.headers.empty() ? "" : c.headers.begin()->second);
        if (c.status == 401) {
            // A 401 has to name the scheme that would be accepted, and must hold none of the
            // line's data: "slots" is a key that the answer to /api/line contains.
            EXPECT_EQ(res->get_header_value("WWW-Authenticate").rfind("Bearer ", 0), 0u);
            EXPECT_EQ(res->body.find("slots"), std::string::npos) << res->body;
        }
    }
    // The token in the address is exchanged for the session's cookie, and the
    // page asked for again without it.
    const auto exchanged = client.Get("/?since=2026-12-01&token=" + read_token);
    ASSERT_TRUE(exchanged);
    EXPECT_EQ(exchanged->status, 303);
    EXPECT_EQ(exchanged->get_header_value("Location"), "/?since=2026-12-01");
    const std::string set_cookie = exchanged->get_header_value("Set-Cookie");
    // HttpOnly keeps the cookie from the page's script, Secure from plain HTTP, and
    // SameSite=Strict from requests that other sites cause. Each is looked for with its leading ";
    // ", so it has to be an attribute and not part of the value.
    for (const char* attribute : {"; HttpOnly", "; Secure", "; SameSite=Strict", "; Path=/"})
        EXPECT_NE(set_cookie.find(attribute), std::string::npos) << set_cookie;
    // Up to the first semicolon the header is "name=value", which is exactly what a client sends
    // back in its Cookie header.
    const std::string session = set_cookie.substr(0, set_cookie.find(';'));
    EXPECT_EQ(session.rfind(cookie + "=", 0), 0u) << session;
    EXPECT_EQ(session.find(read_token), std::string::npos) << "the cookie is not the token";
    // Sent on to the page itself, whatever path held the token.
    const auto elsewhere = client.Get("//attacker.example/x?token=" + read_token);
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 303);
    EXPECT_EQ(elsewhere->get_header_value("Location"), "/");
    // The session's cookie comes second, after one that is not the dashboard's, so the server has
    // to look through the whole list and not just at its start.
    const auto with_cookie = client.Get("/api/line", {{"Cookie", "other=1; " + session}});
    ASSERT_TRUE(with_cookie);
    EXPECT_EQ(with_cookie->status, 200);

    harness::chromium browser;
    // Has to come before start. It is why this test, like the other one over HTTPS, starts the
    // browser itself and does not use start_browser.
    browser.trust_public_key(tls.public_key_sha256);
    ASSERT_TRUE(browser.start(error)) << error;
    const std::string origin = "https://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(browser.navigate(origin + "/?token=" + read_token, error, origin + "/")) << error;
    ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#slots .slot').length === 4", 10s, error)) << error;
    json seen;
    // The script reads its own address and cookies and then asks for the data twice. A fetch to
    // the same origin sends the session's cookie; with credentials 'omit' it does not and gets
    // 401. document.cookie is empty although the cookie exists, which is what HttpOnly does.
    ASSERT_TRUE(browser.evaluate("(async () => ({href: location.href, cookie: document.cookie, station: "
                                 "document.getElementById('station').textContent, "
                                 "with_cookie: (await fetch('/api/line')).status, "
                                 "without: (await fetch('/api/line', {credentials: 'omit'})).status}))()",
                                 seen, error))
        << error;
    EXPECT_EQ(seen["href"], origin + "/");
    EXPECT_EQ(seen["cookie"], "");
    EXPECT_EQ(seen["station"], "line-7");
    EXPECT_EQ(seen["with_cookie"], 200);
    EXPECT_EQ(seen["without"], 401);
}

// What the dashboard will not serve with, said before anything listens; and
// what it serves with, with the words that go with it.
TEST(Dashboard, CertificatesKeysAndTokensAreCheckedBeforeItServes) {
    const harness::temp_folder folder("dashboard-test");
    ASSERT_TRUE(folder.ok()) << folder.error();
    const std::string& dir = folder.path();
    test_certificate tls, other;
    ASSERT_NO_FATAL_FAILURE(make_certificate(dir, "board", tls));
    // A second valid pair, whose key does not belong to the first certificate. It is used for the
    // case where both files are fine in themselves and only do not match.
    ASSERT_NO_FATAL_FAILURE(make_certificate(dir, "other", other));
    ASSERT_NO_FATAL_FAILURE(write_file(dir + "/token", read_token, 0600));
    ASSERT_NO_FATAL_FAILURE(write_file(dir + "/open-token", read_token, 0644));
    ASSERT_NO_FATAL_FAILURE(write_file(dir + "/short-token", "abc123\n", 0600));
    // Over 16 characters long, so it passes the length rule and is refused for its spaces alone.
    ASSERT_NO_FATAL_FAILURE(write_file(dir + "/spaced-token", "abc 123 def 456 ghi 789\n", 0600));
    std::filesystem::copy_file(tls.key, dir + "/open.key");
    // 0640 gives read permission to the group only, and that is already too much for a key; the
    // error names this mode.
    ASSERT_EQ(::chmod((dir + "/open.key").c_str(), 0640), 0);
    const std::string token = dir + "/token";
    struct access_case {
        std::string address;
        prodstation::dashboard_access access;
        std::string words;  // in the error, or in the warning when it starts
        bool starts;
    };
    const std::vector<access_case> cases = {
        {"0.0.0.0:0", {"", "", token, false}, "only over HTTPS with a read token", false},
        {"0.0.0.0:0", {tls.certificate, tls.key, "", false}, "only over HTTPS with a read token", false},
        {"127.0.0.1:0", {tls.certificate, "", "", false}, "needs both the certificate", false},
        {"127.0.0.1:0", {"", tls.key, "", false}, "needs both the certificate", false},
        {"0.0.0.0:0", {tls.certificate, dir + "/open.key", token, false},
         "(mode 0640); a secret must be its owner's alone: chmod go-rwx '" + dir + "/open.key'", false},
        {"0.0.0.0:0", {tls.certificate, tls.key, dir + "/open-token", false}, "chmod go-rwx '" + dir + "/open-token'",
         false},
        {"0.0.0.0:0", {tls.certificate, tls.key, dir + "/short-token", false}, "at least 16 characters", false},
        {"0.0.0.0:0", {tls.certificate, tls.key, dir + "/spaced-token", false}, "no spaces", false},
        {"0.0.0.0:0", {tls.certificate, tls.key, dir + "/no-such-token", false}, "no such file", false},
        {"0.0.0.0:0", {tls.certificate, other.key, token, false}, "is not the one of the certificate", false},
        {"0.0.0.0:0", {token, tls.key, token, false}, "holds no PEM certificate", false},
        {"0.0.0.0:0", {tls.certificate, token, token, false}, "holds no unencrypted PEM private key", false},
        {"0.0.0.0:0", {tls.certificate, tls.key, "", true}, "to the network at https://0.0.0.0:", true},
        {"0.0.0.0:0", {tls.certificate, tls.key, "", true}, "without a read token (--trusted-network)", true},
        {"0.0.0.0:0", {"", "", token, true}, "without HTTPS (--trusted-network)", true},
        {"127.0.0.1:0", {"", "", token, false}, "", true},
        {"127.0.0.1:0", {tls.certificate, tls.key, "", false}, "", true},
    };
    // A refused case ends at the continue below; a started one is asked for its data over the
    // protocol it serves. The certificate's path decides which, because a case with only one of
    // the two TLS files never starts.
    for (const auto& c : cases) {
        web::dashboard board;
        web::dashboard_options options = empty_line();
        options.address = c.address;
        options.access = c.access;
        std::string warning, error;
        const bool started = board.start(options, warning, error);
        // Names the case in a failure's message by its address and paths. The token's text is not
        // in it, only the name of its file.
        const std::string what = c.address + " " + c.access.certificate_file + " " + c.access.key_file + " " +
                                 c.access.token_file + (c.access.trusted_network ? " trusted" : "");
        EXPECT_EQ(started, c.starts) << what << ": " << error;
        EXPECT_EQ(board.running(), c.starts) << what;
        const std::string& said = c.starts ? warning : error;
        if (c.words.empty())
            EXPECT_EQ(said, "") << what;
        else
            EXPECT_NE(said.find(c.words), std::string::npos) << what << ": " << said;
        if (!started) continue;
        // A token given is asked for, on loopback too.
        if (!c.access.certificate_file.empty()) {
            httplib::SSLClient secure("127.0.0.1", board.address().port);
            // What matters here is the status, and verification has a test of its own, so any
            // certificate is accepted. 401 is due when a token file was given, 200 otherwise.
            secure.enable_server_certificate_verification(false);
            const auto answer = secure.Get("/api/line");
            ASSERT_TRUE(answer) << what;
            EXPECT_EQ(answer->status, c.access.token_file.empty() ? 200 : 401) << what;
        } else {
            httplib::Client client("127.0.0.1", board.address().port);
            const auto answer = client.Get("/api/line");
            ASSERT_TRUE(answer) << what;
            EXPECT_EQ(answer->status, c.access.token_file.empty() ? 200 : 401) << what;
        }
    }

    // The continuous station's dashboard is held to the same.
    auto line = prodstation::make_line_dashboard("");
    std::string warning, error;
    EXPECT_FALSE(line->start("0.0.0.0:0", {}, warning, error));
    EXPECT_NE(error.find("only over HTTPS with a read token"), std::string::npos) << error;
    // The same object is started again after a refusal, so a refused start must leave it able to
    // start.
    ASSERT_TRUE(line->start("0.0.0.0:0", {tls.certificate, tls.key, token, false}, warning, error)) << error;
    EXPECT_EQ(warning, "");
    const std::string url = line->url();
    ASSERT_EQ(url.rfind("https://0.0.0.0:", 0), 0u) << url;
    httplib::SSLClient secure("127.0.0.1", std::stoi(url.substr(16)));
    secure.enable_server_certificate_verification(false);
    const auto answer = secure.Get("/api/line");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);
}

// ------------------------------------------------------------ the database's view

struct test_run {
    // Counted from 1 as far as the page is concerned: port 1 is shown as COM1.
    int port;
    int64_t ago_ms;  // finished this long before now
    std::string failed_step;  // empty: passed
    std::string outcome, chip, sn, message;  // outcome "interrupted": cut short by the station's stop
};

// With `outbox`, the run's record for the MES is queued too.
void record(store::production_store& s, const test_run& t, int64_t now, const std::string& outbox = "") {
    // Builds a whole run from the few facts in t. It has to end ago_ms before now and starts 4 s
    // earlier, so callers pass the same now for runs whose distances matter. A run counts as
    // passed when failed_step is empty, and then its outcome is "pass" whatever t.outcome says.
    store::run_record r;
    r.outbox = outbox;
    r.port = t.port;
    r.finished = store::utc_text(now - t.ago_ms);
    r.started = store::utc_text(now - t.ago_ms - 4000);
    r.ms = 4000;
    r.chip = t.chip;
    r.sn_text = t.sn;
    r.passed = t.failed_step.empty();
    r.outcome = r.passed ? "pass" : t.outcome;
    // Taken from t, not from r: an interrupted run names the step it was cut in through
    // failed_step, so it is not passed either, and this flag alone tells it from a failure.
    r.interrupted = t.outcome == "interrupted";
    r.exit_code = r.passed ? 0 : r.interrupted ? 14 : 9;
    r.message = t.message;
    bool failed = false;
    // The steps before the failed one are "ok", the failed one "fail" or "interrupted", those
    // after it "not_run". With key2 failed: read_sn and key1 ok, key2 fail, the other four
    // not_run. failed is set only after the step's own outcome is chosen; set earlier, the failed
    // step itself would become "not_run".
    for (const char* step : {"read_sn", "key1", "key2", "key3", "chunk1", "chunk2", "sn"}) {
        store::step_record st;
        st.step = step;
        st.outcome = failed ? "not_run" : t.failed_step != step ? "ok" : r.interrupted ? "interrupted" : "fail";
        failed = failed || t.failed_step == step;
        r.steps.push_back(st);
    }
    int64_t id = 0;
    store::store_error e;
    ASSERT_TRUE(s.record_run(r, nullptr, store::sn_state::burned, id, e)) << e.message;
}

std::unique_ptr<store::production_store> station_store(const std::string& path, const std::string& station) {
    // An ASSERT cannot be used in a function that returns a value, so failures are recorded with
    // EXPECT and ADD_FAILURE. The result is null when the store did not open, and callers have to
    // check it; if only the session failed, the store is still returned.
    store::store_error e;
    auto s = store::open_store(path, store::store_options{}, e);
    EXPECT_TRUE(s) << e.message;
    store::session_info session;
    if (s && !s->start_session(station, session, e)) ADD_FAILURE() << e.message;
    return s;
}

TEST(Dashboard, HistoryCountsTheWindowByHourWithTheLatestFailuresSteps) {
    const harness::temp_folder folder("dashboard-test");
    ASSERT_TRUE(folder.ok()) << folder.error();
    const std::string& dir = folder.path();
    auto s = station_store(dir + "/line.sqlite", "line-a");
    ASSERT_TRUE(s);
    const int64_t hour = 3600 * 1000;
    // Rounding down to the hour and adding 30 minutes puts a run that finished 2 hours ago at half
    // past as well. Its start 4 s earlier, or a run a minute later, then stays in the same bar at
    // whatever time of day the test runs.
    const int64_t now = (web::now_ms() / hour) * hour + 30 * 60 * 1000;  // half past: no run is on an hour's edge
    ASSERT_NO_FATAL_FAILURE(record(*s, {1, 30 * hour, "", "", "c1", "SN-1", ""}, now));  // before the window
    ASSERT_NO_FATAL_FAILURE(record(*s, {1, 2 * hour, "", "", "c2", "SN-2", ""}, now));
    ASSERT_NO_FATAL_FAILURE(record(*s, {2, 2 * hour - 60000, "chunk1", "chunk", "c3", "SN-3", "chunk 1 refused"}, now));
    ASSERT_NO_FATAL_FAILURE(record(*s, {2, 60000, "key2", "key", "c4", "", "key 2 refused \u202E(backwards)"}, now));
    // Cut short by the station's stop: no failure, counted apart.
    ASSERT_NO_FATAL_FAILURE(
        record(*s, {1, 30000, "chunk2", "interrupted", "c5", "", "interrupted by SIGINT in chunk 2"}, now));

    json h;
    store::store_error e;
    // Called directly, without a server, with now given: the bars depend on it, and the test's own
    // now is what the indexes below are worked out from.
    ASSERT_TRUE(web::history_json(*s, "", now, h, e)) << e.message;
    // Five runs are stored and four counted: the one 30 hours old lies before the standard window.
    // The interrupted run is among the four but in no failure's count, so the two failures are
    // chunk1 and key2.
    EXPECT_EQ(h["totals"]["runs"], 4);
    EXPECT_EQ(h["totals"]["interrupted"], 1);
    EXPECT_EQ(h["interrupted_by_step"], json::parse(R"([{"name": "chunk2", "count": 1}])"));
    EXPECT_EQ(h["failures_by_step"], json::parse(R"([{"name": "chunk1", "count": 1}, {"name": "key2", "count": 1}])"));
    ASSERT_EQ(h["hours"].size(), 25u);  // the window's start hour to now's
    uint64_t runs = 0;
    // Hours without a run have a bar too, with 0. The sum has to equal the total, which shows that
    // no run is lost between bars or counted in two.
    for (const auto& bar : h["hours"]) runs += bar["runs"].get<uint64_t>();
    EXPECT_EQ(runs, 4u);
    // Bar 24 is the current hour, so bar 22 is the hour two before it, with c2 passed and c3
    // failed a minute later. Its time is the full hour: now less 2 hours, less the 30 minutes that
    // now is past the hour.
    const json& two_hours_ago = h["hours"][22];
    EXPECT_EQ(two_hours_ago["hour"], store::utc_text(now - 2 * hour - 30 * 60 * 1000));
    EXPECT_EQ(two_hours_ago["runs"], 2);
    EXPECT_EQ(two_hours_ago["passed"], 1);
    EXPECT_EQ(h["hours"][24]["runs"], 2);
    EXPECT_EQ(h["hours"][24]["failed"], 1);
    EXPECT_EQ(h["hours"][24]["interrupted"], 1);
    // Newest first: key2 a minute ago, then chunk1 about two hours ago. The interrupted run is
    // newer than both and is not in the list.
    ASSERT_EQ(h["latest_failures"].size(), 2u);
    EXPECT_EQ(h["latest_failures"][0]["chip"], "c4");
    EXPECT_EQ(h["latest_failures"][0]["step"], "key2");
    EXPECT_EQ(h["latest_failures"][0]["message"], "key 2 refused <U+202E>(backwards)");  // shown, not obeyed
    EXPECT_EQ(h["latest_failures"][1]["step"], "chunk1");

    // A window given: its bars start at its first run, not at its start.
    ASSERT_TRUE(web::history_json(*s, store::utc_text(now - 100 * hour), now, h, e)) << e.message;
    EXPECT_EQ(h["totals"]["runs"], 5);
    // The window goes back 100 hours, but the first run is 30 hours old: from its hour to the
    // current one are 30 + 1 = 31 bars, and the first holds that run.
    ASSERT_EQ(h["hours"].size(), 31u);
    EXPECT_EQ(h["hours"][0]["runs"], 1);
}

// What the production database's view shows, read from the page.
const char* const read_history = R"js((() => {
  const cells = (tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent);
  const pareto = (id) => [...document.querySelectorAll('#' + id + ' .pareto-row')].map((r) => [
      r.dataset.name, r.querySelector('.count').textContent, r.querySelector('.cumulative').textContent]);
  const head = (id) => [...document.querySelectorAll('#' + id + ' .pareto-head span')].map((s) => s.textContent);
  return {
    live_shown: !document.getElementById('live').hidden,
    runs: document.getElementById('h-runs').textContent,
    interrupted: document.getElementById('h-interrupted-box').hidden ? null
                                                                     : document.getElementById('h-interrupted').textContent,
    uph: document.getElementById('h-uph').textContent,
    step_head: head('pareto-step'),
    class_head: head('pareto-class'),
    interrupted_shown: !document.getElementById('pareto-interrupted').hidden,
    by_interrupted_step: pareto('pareto-interrupted'),
    ports: [...document.querySelectorAll('#ports-body tr.port-row')].map(cells),
    by_step: pareto('pareto-step'),
    by_class: pareto('pareto-class'),
    failures: [...document.querySelectorAll('#failures-body tr.failure')].map(cells),
    bars: [...document.querySelectorAll('#hours svg g.hour')].reduce((n, g) => n + Number(g.dataset.runs), 0),
    images: document.querySelectorAll('img').length,
    mes_shown: !document.getElementById('mes-panel').hidden,
    mes: [...document.querySelectorAll('#mes-body tr.mes-row')].map(cells),
  };
})())js";

// `serve` on each target (the Windows builds under Wine, read by the browser
// here), until it is stopped: SIGTERM on Linux, Ctrl-C in a Windows console.
// Each test has the target ready and a folder of its own with the database's path.
class DashboardOn : public testing::TestWithParam<std::string> {
protected:
    // A fatal failure here keeps gtest from running the test's body, so the tests can take the
    // target as ready and the folder as made.
    void SetUp() override {
        target = harness::find_target(GetParam());
        std::string why;
        ASSERT_TRUE(harness::target_ready(target, why)) << why;
        ASSERT_TRUE(folder.ok()) << folder.error();
        dir = folder.path();
        db = dir + "/line.sqlite";
    }
    harness::target target;
    // gtest builds a new fixture for each test, and with it a new folder, so databases and
    // certificates do not meet between tests or targets.
    const harness::temp_folder folder{"dashboard-test"};
    std::string dir, db;
};

// Where `serve` says it serves ("http://" or "https://..."); empty when it
// does not say so in time.
std::string served_url(harness::background_process& serve, const std::string& scheme) {
    // The port is the system's choice, so the program's own output is the only place to learn it.
    // The output is read again every 50 ms until the address appears, the program ends or 20 s are
    // over. In a line the address runs to the next space, or to the line's end when there is none.
    std::string url;
    for (const auto until = std::chrono::steady_clock::now() + 20s; url.empty() && serve.running() &&
                                                                     std::chrono::steady_clock::now() < until;) {
        for (const auto& line : serve.output_so_far())
            if (const auto at = line.find(scheme); at != std::string::npos) url = line.substr(at, line.find(' ', at) - at);
        std::this_thread::sleep_for(50ms);
    }
    return url;
}

// Stops `serve` as an operator does, and checks that it says so and ends well.
harness::process_result stop_serving(harness::background_process& serve, const harness::target& target) {
    // Wine makes a SIGINT to a program's process a Ctrl-C, and the program
    // under wine is a process of the group started.
    if (target.under_wine) serve.signal_group(SIGINT);
    else serve.signal(SIGTERM);
    // The wait collects the exit code and the output. Callers get them back and can make checks of
    // their own, such as that the token was never printed.
    const harness::process_result ended = serve.wait(30s);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.exit_code, 0) << ended.errors;
    EXPECT_NE(ended.errors.find(target.under_wine ? "stopped serving (Ctrl-C" : "stopped serving (SIGTERM"),
              std::string::npos)
        << ended.errors;
    return ended;
}

TEST_P(DashboardOn, ServeShowsTheDatabaseViewUntilStopped) {
    // Read once, so the distances between the runs are exact; the rate below is worked out from
    // them.
    const int64_t now = web::now_ms();
    {
        auto a = station_store(db, "line-a");
        auto b = station_store(db, "line-b");
        ASSERT_TRUE(a && b);
        // Each port of line-a gets one pass and one failure, which gives both a yield of 50.0 %.
        // The two failures are key2, and line-b adds a third.
        const std::vector<test_run> runs_a = {
            {1, 600000, "", "", "a1", "SN-01", ""},
            {1, 500000, "key2", "key", "a2", "SN-02", "key 2 refused"},
            {2, 400000, "", "", "a3", "SN-03", ""},
            {2, 300000, "key2", "key", "a4", "SN-04", "key 2 refused"},
        };
        // line-a delivers to an MES: one record taken, three waiting.
        for (const auto& r : runs_a) ASSERT_NO_FATAL_FAILURE(record(*a, r, now, "{}"));
        std::vector<store::outbox_entry> due;
        store::store_error e;
        // The operands run from left to right, so due is filled before it is used. The first
        // record is marked delivered; the one after it, its id plus 1, gets one failed attempt. Of
        // the four queued three are left, with the MES's words as the latest error.
        ASSERT_TRUE(a->outbox_pending("line-a", 1, due, e) && a->outbox_done(due.at(0).id, true, "", e) &&
                    a->outbox_failed(due.at(0).id + 1, "the MES answered HTTP 503", e))
            << e.message;
        ASSERT_NO_FATAL_FAILURE(record(*b, {1, 200000, "key2", "key", "b1", "SN-05", "key 2 refused"}, now));
        ASSERT_NO_FATAL_FAILURE(record(*b, {1, 100000, "chunk1", "chunk", "b2", "SN-06", hostile_message}, now));
        ASSERT_NO_FATAL_FAILURE(record(
            *b, {1, 50000, "chunk2", "interrupted", "b3", "SN-07", "interrupted by SIGTERM in chunk 2"}, now));
    }

    harness::background_process serve;
    // serve runs as a process of its own on the target. The stores above are gone by then, as
    // their block has ended, so what the page shows can only come from the database file.
    ASSERT_TRUE(serve.start(target.command("prodstation", {"--db", db, "serve", "--http", "127.0.0.1:0"}),
                            target.environment(), dir + "/serve"));
    const std::string url = served_url(serve, "http://");
    ASSERT_FALSE(url.empty()) << "prodstation serve did not say where it serves: " << serve.wait(5s).errors;

    harness::chromium browser;
    ASSERT_NO_FATAL_FAILURE(start_browser(browser));
    std::string error;
    ASSERT_TRUE(browser.navigate(url, error)) << error;
    // The four failures are a2, a4, b1 and b2. Once their rows are there, the page has the history
    // and can be read.
    ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#failures-body tr.failure').length === 4", 10s, error))
        << error;
    json page;
    ASSERT_TRUE(browser.evaluate(read_history, page, error)) << error;
    EXPECT_EQ(page["live_shown"], false);  // serve has no live view
    EXPECT_EQ(page["runs"], "7");
    // 2 x 3600 / 554 = 12.996, shown as 13. The first run started 604 s ago and the last ended 50
    // s ago.
    EXPECT_EQ(page["uph"], "13");  // 2 devices passed from the first run's start to the last's end, 554 s
    // The interrupted run is counted apart: in no failure's column, Pareto or list.
    EXPECT_EQ(page["interrupted"], "1");
    // The columns after the port are runs, passed, failed, interrupted and yield. line-b's yield
    // is 0 of 2: its third run, the interrupted one, is counted as a run but not in the yield.
    const json ports = json::array({{"line-a", "COM1", "2", "1", "1", "0", "50.0 %"},
                                     {"line-a", "COM2", "2", "1", "1", "0", "50.0 %"},
                                     {"line-b", "COM1", "3", "0", "2", "1", "0.0 %"}});
    EXPECT_EQ(page["ports"], ports);
    // The third column adds up from the top: 3 of 4 failures are 75 %, and with the next one 4 of
    // 4 are 100 %. The interrupted run has a table of its own and does not enter these shares.
    EXPECT_EQ(page["by_step"], json::array({{"key2", "3", "75 %"}, {"chunk1", "1", "100 %"}}));
    EXPECT_EQ(page["by_class"], json::array({{"key", "3", "75 %"}, {"chunk", "1", "100 %"}}));
    EXPECT_EQ(page["step_head"], json::array({"step", "", "failures", "cumulative %"}));
    EXPECT_EQ(page["class_head"], json::array({"class", "", "failures", "cumulative %"}));
    EXPECT_EQ(page["interrupted_shown"], true);
    EXPECT_EQ(page["by_interrupted_step"], json::array({{"chunk2", "1", "100 %"}}));
    ASSERT_FALSE(page["failures"].empty());
    const json latest = page["failures"][0];
    // latest is const, and indexing a const JSON array past its end is undefined, so the number of
    // cells is settled first. Cell 0 is left out of the comparison.
    ASSERT_EQ(latest.size(), 8u);
    EXPECT_EQ(json(json::array({latest[1], latest[2], latest[3], latest[4], latest[5], latest[6], latest[7]})),
              json::array({"line-b", "COM1", "b2", "SN-06", "chunk1", "chunk", hostile_message}));
    EXPECT_EQ(page["bars"], 7);
    EXPECT_EQ(page["images"], 0);
    // What line-a still owes the MES: three records, the oldest (a2's) tried once.
    EXPECT_EQ(page["mes_shown"], true);
    ASSERT_EQ(page["mes"].size(), 1u) << page["mes"];
    const json mes = page["mes"][0];
    ASSERT_EQ(mes.size(), 6u);
    // The third cell, mes[2], is left out here and only has to hold something. "1" after it is the
    // one failed attempt.
    EXPECT_EQ(json(json::array({mes[0], mes[1], mes[3], mes[4], mes[5]})),
              json::array({"line-a", "3", "1", "0", "the MES answered HTTP 503"}));
    EXPECT_FALSE(mes[2].get<std::string>().empty());

    json statuses;
    // Sent by the page itself, so not even a same-origin request can write: the server refuses the
    // method before anything else matters.
    ASSERT_TRUE(browser.evaluate("Promise.all(['POST', 'PUT', 'DELETE'].map((m) => fetch('/api/history', "
                                 "{method: m, body: 'x'}).then((r) => r.status)))",
                                 statuses, error))
        << error;
    EXPECT_EQ(statuses, json::array({405, 405, 405}));
    stop_serving(serve, target);
}

// `serve` bound to every network, with its certificate, key and token from
// files: the browser that trusts the certificate reads the page with the
// token, and nothing without it.
TEST_P(DashboardOn, ServeOverHttpsWithTheReadTokenBeyondLoopback) {
    {
        auto s = station_store(db, "line-a");
        ASSERT_TRUE(s);
        // A single failure, so that one row in the failures table is the sign that the page has
        // read the database.
        ASSERT_NO_FATAL_FAILURE(record(*s, {1, 60000, "key2", "key", "a1", "SN-01", "key 2 refused"}, web::now_ms()));
    }
    test_certificate tls;
    ASSERT_NO_FATAL_FAILURE(make_certificate(dir, "board", tls));
    ASSERT_NO_FATAL_FAILURE(write_file(dir + "/token", read_token + "\n", 0600));

    // A key that others may read is refused, with the command that fixes it.
    std::filesystem::copy_file(tls.key, dir + "/open.key");
    ASSERT_EQ(::chmod((dir + "/open.key").c_str(), 0644), 0);
    const auto refused = harness::run_process(
        target.command("prodstation", {"--db", db, "serve", "--http", "0.0.0.0:0", "--tls-cert", tls.certificate,
                                       "--tls-key", dir + "/open.key", "--token-file", dir + "/token"}),
        target.environment(), 60s);
    // Exit code 2 is what serve gives for options it refuses. The advice in the error fits the
    // system: a chmod on Linux, a command with /inheritance:r for the Windows builds, where modes
    // do not exist.
    EXPECT_EQ(refused.exit_code, 2) << refused.errors;
    EXPECT_NE(refused.errors.find(target.under_wine ? "/inheritance:r" : "chmod go-rwx"), std::string::npos)
        << refused.errors;

    harness::background_process serve;
    ASSERT_TRUE(serve.start(target.command("prodstation", {"--db", db, "serve", "--http", "0.0.0.0:0", "--tls-cert",
                                                           tls.certificate, "--tls-key", tls.key, "--token-file",
                                                           dir + "/token"}),
                            target.environment(), dir + "/serve"));
    const std::string url = served_url(serve, "https://");
    ASSERT_FALSE(url.empty()) << "prodstation serve did not say where it serves: " << serve.wait(5s).errors;
    const std::string origin = "https://127.0.0.1:" + url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);

    harness::chromium browser;
    browser.trust_public_key(tls.public_key_sha256);
    std::string error;
    ASSERT_TRUE(browser.start(error)) << error;
    ASSERT_TRUE(browser.navigate(origin + "/?token=" + read_token, error, origin + "/")) << error;
    ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#failures-body tr.failure').length === 1", 20s, error))
        << error;
    json statuses;
    ASSERT_TRUE(browser.evaluate("Promise.all([fetch('/api/history'), fetch('/api/history', {credentials: 'omit'})])"
                                 ".then((rs) => rs.map((r) => r.status))",
                                 statuses, error))
        << error;
    EXPECT_EQ(statuses, json::array({200, 401}));
    const harness::process_result ended = stop_serving(serve, target);
    // The token came to the program in a file and in a request's address. Neither its errors nor
    // its output may repeat it, since such output ends up in logs.
    EXPECT_EQ(ended.errors.find(read_token), std::string::npos);
    for (const auto& line : ended.lines) EXPECT_EQ(line.find(read_token), std::string::npos) << line;
}

// Runs each DashboardOn test once for each target's name. The name also becomes the end of the
// test's name, so it may hold only letters, digits and underscores, as gtest demands.
INSTANTIATE_TEST_SUITE_P(targets, DashboardOn, testing::ValuesIn(harness::target_names()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// A dashboard of the production database in `db`, in this process.
struct history_board {
    web::dashboard board;
    std::unique_ptr<web::history_source> source;

    // Gives false and the reason if the database does not open or the board does not start; a
    // caller must not use the board then. The store is handed over to the source, which answers
    // the board's requests for the history.
    bool start(const std::string& db, std::string& error) {
        store::store_error e;
        auto s = store::open_store(db, store::store_options{}, e);
        if (!s) {
            error = e.message;
            return false;
        }
        source = std::make_unique<web::history_source>(db, "", std::move(s));
        web::dashboard_options options;
        options.address = "127.0.0.1:0";
        // The function keeps this, not a copy of the source, so a started history_board has to
        // stay where it is. Each request passes on the window that it asks for.
        options.history = [this](const std::string& since) { return source->view(since); };
        std::string warning;
        return board.start(options, warning, error);
    }
};

// The window is chosen with ?since= in the page's address; one that is not
// a time is refused with 400 and the words why, and changes nothing.
TEST(Dashboard, HistoryWindowIsChosenWithSince) {
    const harness::temp_folder folder("dashboard-test");
    ASSERT_TRUE(folder.ok()) << folder.error();
    const std::string db = folder.path() + "/line.sqlite";
    const int64_t hour = 3600 * 1000, now = web::now_ms();
    {
        auto s = station_store(db, "line-a");
        ASSERT_TRUE(s);
        // Two runs on either side of the standard window's edge: without since only the one 2
        // hours old counts, and a window of 40 hours takes in both.
        ASSERT_NO_FATAL_FAILURE(record(*s, {1, 30 * hour, "", "", "c1", "SN-1", ""}, now));
        ASSERT_NO_FATAL_FAILURE(record(*s, {1, 2 * hour, "", "", "c2", "SN-2", ""}, now));
    }
    history_board h;
    std::string error;
    ASSERT_TRUE(h.start(db, error)) << error;
    // The first 19 characters are the date and the time to the second; the cut drops the fraction,
    // and the Z that went with it is put back.
    const std::string since = store::utc_text(now - 40 * hour).substr(0, 19) + "Z";  // a time as --since takes it
    httplib::Client client(h.board.address().host, h.board.address().port);
    const struct {
        std::string query;
        int status;
        int runs;  // -1: refused
        std::string words;
    } cases[] = {
        {"", 200, 1, ""},
        {"?since=" + since, 200, 2, ""},
        {"?since=yesterday", 400, -1, "since: "},
        {"?since=2026-13-45", 400, -1, "since: "},
        {"?since=", 400, -1, "since: "},
        {"", 200, 1, ""},  // the refusals changed nothing
    };
    // The rows run in this order against one board, and the last repeats the first: had a refused
    // or an accepted window been remembered, its count would differ from 1.
    for (const auto& c : cases) {
        const auto res = client.Get("/api/history" + c.query);
        ASSERT_TRUE(res) << c.query;
        EXPECT_EQ(res->status, c.status) << c.query << ": " << res->body;
        const json body = json::parse(res->body, nullptr, false);
        if (c.runs >= 0) {
            EXPECT_EQ(body["totals"]["runs"], c.runs) << c.query;
        } else {
            // A refusal is JSON as well, with its reason in "error"; the words have to begin with
            // the option's name, which the page then shows after "history: ".
            EXPECT_EQ(body["error"].get<std::string>().rfind(c.words, 0), 0u) << c.query << ": " << res->body;
        }
    }

    harness::chromium browser;
    ASSERT_NO_FATAL_FAILURE(start_browser(browser));
    ASSERT_TRUE(browser.navigate(h.board.url() + "?since=" + since, error)) << error;
    // The page hands the since of its own address on to the server: 2 is the count only the longer
    // window gives.
    ASSERT_TRUE(browser.wait_for("document.getElementById('h-runs').textContent === '2' && "
                                 "!document.getElementById('history').hidden",
                                 10s, error))
        << error;
    ASSERT_TRUE(browser.navigate(h.board.url() + "?since=yesterday", error)) << error;
    // The reason is shown in place of the tables: a history left in view could be taken for the
    // window that was asked for.
    ASSERT_TRUE(browser.wait_for("document.getElementById('problem').textContent.startsWith('history: since: ')", 10s,
                                 error))
        << error;
    json hidden;
    ASSERT_TRUE(browser.evaluate("document.getElementById('history').hidden", hidden, error)) << error;
    EXPECT_EQ(hidden, true);
}

// How the tables lay out, read from the page: cells that hold more than
// one line, the ports panel's sideways scroll, where the yields end.
const char* const read_layout = R"js((() => {
  const lines = (td) => {
    const tops = new Set();
    for (const walk = document.createTreeWalker(td, NodeFilter.SHOW_TEXT); walk.nextNode();) {
      const r = document.createRange();
      r.selectNodeContents(walk.currentNode);
      for (const b of r.getClientRects()) tops.add(Math.round(b.top));
    }
    return tops.size;
  };
  const panel = document.getElementById('ports').closest('.panel');
  const box = panel.getBoundingClientRect();
  return {
    broken: [...document.querySelectorAll('#ports td, #failures td:not(.message)')]
        .filter((td) => td.textContent && lines(td) > 1).map((td) => td.textContent),
    message_lines: Math.max(...[...document.querySelectorAll('#failures td.message')].map(lines)),
    ports_scroll: panel.scrollWidth - panel.clientWidth,
    page_scroll: document.documentElement.scrollWidth - window.innerWidth,
    yields_cut: [...document.querySelectorAll('#ports .yield')].filter((y) => {
        const b = y.getBoundingClientRect(); return b.width === 0 || b.right > box.right - 1; }).length,
    yields: [...document.querySelectorAll('#ports .yield')].map((y) => y.textContent),
  };
})())js";

// Serial numbers, identities and words stay whole in the tables, a long
// message wraps between its words, and the ports table fits its panel with
// every yield in view, from a wide screen to a phone's.
TEST(Dashboard, TablesKeepWordsWholeAndThePortsFitTheirPanel) {
    const harness::temp_folder folder("dashboard-test");
    ASSERT_TRUE(folder.ok()) << folder.error();
    const std::string db = folder.path() + "/line.sqlite";
    const int64_t now = web::now_ms();
    std::string words;
    // 30 times 20 characters make a message of 600, too long for one line at the widths below,
    // with spaces at which it can wrap.
    for (int i = 0; i < 30; ++i) words += "chunk refused again ";
    {
        auto s = station_store(db, "line-3-north-bay-station");
        ASSERT_TRUE(s);
        // Each port gets a pass and a failure, so the three yields are 50.0 %. The chips are 32
        // characters and the serial numbers 16, with no space in them: a table that is too narrow
        // has to break them or scroll, and both would be noticed.
        for (int port = 1; port <= 3; ++port) {
            ASSERT_NO_FATAL_FAILURE(record(*s, {port, 600000 - port * 1000, "", "", "c51d00000000000" +
                                               std::to_string(port) + "0000000100000000", "2024000000001000", ""},
                                           now));
            ASSERT_NO_FATAL_FAILURE(record(*s, {port, 300000 - port * 1000, "chunk1", "chunk", "c51d00000000000" +
                                               std::to_string(port) + "0000000200000000", "2024000000001001", words},
                                           now));
        }
    }
    history_board h;
    std::string error;
    ASSERT_TRUE(h.start(db, error)) << error;
    // The window's size is given when the browser starts, so each width has a browser of its own;
    // the board and its database serve all three.
    for (const int width : {1280, 760, 390}) {
        SCOPED_TRACE(std::to_string(width) + " pixels wide");
        harness::chromium browser;
        ASSERT_TRUE(browser.start(error, width, 900)) << error;
        ASSERT_TRUE(browser.navigate(h.board.url(), error)) << error;
        ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#failures-body tr.failure').length === 3", 10s, error))
            << error;
        json layout;
        ASSERT_TRUE(browser.evaluate(read_layout, layout, error)) << error;
        EXPECT_EQ(layout["broken"], json::array()) << layout;
        EXPECT_GT(layout["message_lines"], 1) << "a long message wraps: " << layout;
        // The scroll values are content width less visible width, 0 when all fits. One pixel is
        // allowed, as these widths are rounded to whole pixels.
        EXPECT_LE(layout["ports_scroll"], 1) << layout;
        EXPECT_LE(layout["page_scroll"], 1) << layout;
        // A yield counts as cut when it has no width or reaches past the panel's right edge. The
        // scroll check alone would not notice a column that a narrow layout hides.
        EXPECT_EQ(layout["yields_cut"], 0) << layout;
        EXPECT_EQ(layout["yields"], json::array({"50.0 %", "50.0 %", "50.0 %"}));
        if (const char* shot = std::getenv("DASHBOARD_SCREENSHOT")) {
            // The width goes into the name, so the three pictures do not overwrite one another:
            // "shot" becomes "shot.1280.png", "shot.760.png" and "shot.390.png".
            ASSERT_TRUE(browser.screenshot(std::string(shot) + "." + std::to_string(width) + ".png", error)) << error;
        }
    }
}

// The program itself is run, so the exit codes are under test as well: 2 for options that cannot
// be used, 16 for a database that does not open. Each case has to end by itself, within 30 s.
TEST(Dashboard, ServeRefusesWhatItCannotServe) {
    const harness::temp_folder folder("dashboard-test");
    ASSERT_TRUE(folder.ok()) << folder.error();
    const std::string& dir = folder.path();
    struct refusal {
        std::vector<std::string> args;
        int exit_code;
        std::string words;
    };
    const std::vector<refusal> cases = {
        {{"serve"}, 2, "needs the production database"},
        {{"--db", dir + "/line.sqlite", "serve", "--http", "127.0.0.1"}, 2, "is not HOST:PORT"},
        {{"--db", dir + "/line.sqlite", "serve", "--since", "yesterday"}, 2, "--since"},
        {{"--db", dir + "/line.sqlite", "serve", "--http", "0.0.0.0:0"}, 2, "only over HTTPS with a read token"},
        {{"--db", dir + "/no/such/folder/line.sqlite", "serve", "--http", "127.0.0.1:0"}, 16, "production database"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {PRODSTATION_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = harness::run_process(argv, {}, 30s);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << ": " << r.errors;
        EXPECT_NE(r.errors.find(c.words), std::string::npos) << r.errors;
        // The word would mean that it had announced an address, so its absence shows that the
        // refusal came first.
        EXPECT_EQ(r.errors.find("serving"), std::string::npos) << r.errors;
    }
}

}  // namespace
