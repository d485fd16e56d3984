#pragma once
// Cases that both HTTP clients' tests run (curl on Linux, WinHTTP under Wine), so the two are held to
// the very same behaviour.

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

// Addresses that a refusing proxy is asked for, and how the client names them in its error.
inline const std::vector<std::pair<std::string, std::string>> kNormalForms = {
    {"HTTP://127.0.0.1:8", "http://127.0.0.1:8/"},
    {"http://LAUNCHER.Varnhold.TEST:8/Api/feed", "http://launcher.varnhold.test:8/Api/feed"},
    {"http://varnhold.test/builds/a b.zip?v=1 2", "http://varnhold.test/builds/a%20b.zip?v=1%202"},
};

}  // namespace vh::test
