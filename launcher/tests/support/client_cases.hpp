#pragma once
// Cases that both HTTP clients' tests run (curl on Linux, WinHTTP under Wine), so the two are held to
// the very same behaviour.

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace vh::test {

// Statuses answered with a Location, and whether the client follows them: redirects only.
inline const std::vector<std::pair<long, bool>> kLocationStatuses = {
    {301, true},  {302, true},  {303, true},  {307, true},  {308, true},  {300, false},
    {304, false}, {305, false}, {306, false}, {309, false}, {399, false}, {201, false},
};

// A path and query as given, and the request target a browser sends for it.
inline const std::vector<std::pair<std::string, std::string>> kEscapedTargets = {
    {"/builds/game 1.0.zip", "/builds/game%201.0.zip"},
    {"/a%20b c", "/a%20b%20c"},
    {"/100%/x%zz", "/100%/x%zz"},
    {"/q?name=a b&c=\"d\"", "/q?name=a%20b&c=%22d%22"},
    {"/\xc3\xbc", "/%C3%BC"},
    {"/p<>`{}|?q='<>`", "/p%3C%3E%60%7B%7D|?q=%27%3C%3E`"},
    {"/keep/;,@!$&()*+=:~-._", "/keep/;,@!$&()*+=:~-._"},
    {"/frag#part one", "/frag"},
    {"/line\tbreaks\r\n/gone", "/linebreaks/gone"},
};

// The path a redirecting server answers at, and Locations it may send with the target each leads to.
inline const std::string kRedirectingPath = "/dir/sub/start?x=1";
inline std::vector<std::pair<std::string, std::string>> location_cases(const std::string& authority) {
    return {
        {"/abs", "/abs"},
        {"rel", "/dir/sub/rel"},
        {"../up/./x", "/dir/up/x"},
        {"?q=2", "/dir/sub/start?q=2"},
        {"//" + authority + "/other", "/other"},
        {"http://" + authority + "/full?a=1", "/full?a=1"},
        {"/with space/\xc3\xa9?a b#frag", "/with%20space/%C3%A9?a%20b"},
    };
}

// Addresses that a refusing proxy is asked for, and how the client names them in its error. The
// proxy is asked for every name, so none is looked up, provided no_proxy is cleared.
inline const std::vector<std::pair<std::string, std::string>> kNormalForms = {
    {"HTTP://127.0.0.1:8", "http://127.0.0.1:8/"},
    {"http://LAUNCHER.Varnhold.TEST:8/Api/feed", "http://launcher.varnhold.test:8/Api/feed"},
    {"http://varnhold.test/builds/a b.zip?v=1 2", "http://varnhold.test/builds/a%20b.zip?v=1%202"},
};

// Addresses a request cannot be built from, and the error text: the address is named only when it
// parsed and only its scheme is refused.
inline const std::vector<std::pair<std::string, std::string>> kBuilderErrors = {
    {"not a url", "builder error"},
    {"", "builder error"},
    {"127.0.0.1/api/feed", "builder error"},
    {"/api/feed", "builder error"},
    {"http://", "builder error"},
    {"http://127.0.0.1:99999/", "builder error"},
    {"ftp://127.0.0.1/build.zip", "builder error for url (ftp://127.0.0.1/build.zip)"},
    {"FTP://127.0.0.1/Build.zip", "builder error for url (ftp://127.0.0.1/Build.zip)"},
    {"file:///etc/passwd", "builder error for url (file:///etc/passwd)"},
};

// Replies whose head is whole but whose body cannot be read to its end: the bytes the server
// writes, and whether it then falls silent (until the client's stall limit gives up) or closes.
struct BrokenBody {
    std::string name;
    std::string bytes;
    bool stall = false;
    bool chunked = false;  // the fault lies in the chunked framing
};
inline std::vector<BrokenBody> broken_bodies() {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    return {
        {"closed_before_any_body_byte", head},
        {"closed_mid_body", head + std::string(20000, 'z')},
        {"stalled_after_the_head", head + std::string(10, 'z'), true},
        {"broken_chunk_framing", chunked + "zz\r\nabc\r\n", false, true},
        {"chunked_body_closed_mid_chunk", chunked + "10\r\nabc", false, true},
    };
}
inline void PrintTo(const BrokenBody& c, std::ostream* os) { *os << c.name; }

}  // namespace vh::test
