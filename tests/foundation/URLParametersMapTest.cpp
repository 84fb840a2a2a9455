/*
 * Checks how query strings and cookie headers become name-value maps, how a map is written back as
 * encoded text, how values are looked up, and how a request splits into path and parameters. Query
 * parsing is compared with Python's parse_qsl, run through a helper script that takes the queries
 * on standard input and answers in hex. The first value of a name wins, even across calls on the
 * same map, and a segment without '=' or without a name is skipped.
 */
#include "foundation/URLParametersMap.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/RequestPath.h"
#include "tests/support/ShellPipe.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The map iterates in name order, so expected pairs must be listed sorted by name, not in the
// order they were inserted.
Pairs MapPairs(const CBasicStringMap& map) { return Pairs(map.GetMap().begin(), map.GetMap().end()); }

// Passes the length explicitly, so queries with embedded NUL bytes arrive whole.
CURLParametersMap FromQuery(const std::string& query) {
    CURLParametersMap map;
    map.FromBuffer(query.data(), query.size());
    return map;
}

std::string FromHex(const std::string& hex) {
    std::string bytes;
    // Each two digits make one byte, so "6162" gives "ab". Writing the bound as i + 1 avoids an
    // unsigned wrap on empty input and ignores an odd last digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Every query of `queries` as parse_qsl reads it: one list of (name, value) per query.
std::vector<Pairs> PythonParseQsl(const std::vector<std::string>& queries) {
    std::string input;
    for (size_t i = 0; i < queries.size(); ++i) {
        // NUL stands between queries and not after the last, so an empty query at the end still
        // counts as one. A raw NUL inside a query would split it; the text "%00" does not.
        if (i > 0) input.push_back('\0');
        input += queries[i];
    }
    const SShellResult result =
        RunShellWithInput("python3 " + SourcePath("tests/foundation/scripts/parse_qsl_peer.py"), input);
    // EXPECT is needed here because ASSERT macros return without a value and cannot be used in a
    // function that returns one. Callers check the number of results before indexing.
    EXPECT_EQ(result.exitCode, 0);
    std::vector<Pairs> parsed;
    std::istringstream lines(result.output);
    std::string line;
    // A blank line yields an empty list, which keeps results aligned with the queries.
    while (std::getline(lines, line)) {
        Pairs pairs;
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            // Hex digits contain no colon, so the first one separates name from value. An empty
            // name or value leaves nothing on its side, as in "61:" for "a=".
            const size_t colon = word.find(':');
            pairs.emplace_back(FromHex(word.substr(0, colon)), FromHex(word.substr(colon + 1)));
        }
        parsed.push_back(pairs);
    }
    return parsed;
}

}  // namespace

TEST(URLParametersMapTest, AgreesWithPythonParseQslWhereTheRulesMeet) {
    ASSERT_TRUE(IsToolAvailable("python3")) << "python3 is needed (scripts/packages.txt)";
    // Every segment has '=' after a non-empty name; our map keeps the first value of a repeated name,
    // so Python's pairs are compared after keeping the first of each name.
    const std::vector<std::string> queries = {
        "x=1&y=a%20b",
        "a=1&a=2&b=3&a=4",
        "k=v=w==&eq==",
        "a=&b=&c=1",
        "a=%41%2b%2B+b",
        "pct=%&pct2=%4&pct3=%zz&pct4=%4g&end=%",
        "mixed=%c3%A9%C3%a9&raw=\xc3\xa9",
        "%61%62=named&a+b=space+name&a%20b=second",
        "a=1&&&b=2&",
        "&&lead=1",
        "plus=+++&tab=%09&nul=%00x",
        "semi=a;b&comma=1,2&q=?&slash=/a/b",
        "n%3Dx=1&n%26y=2",
        "context_id=42&usid=abc%2B%2F%3D%3D",
        "",
    };
    const std::vector<Pairs> python = PythonParseQsl(queries);
    ASSERT_EQ(python.size(), queries.size());
    for (size_t i = 0; i < queries.size(); ++i) {
        CBasicStringMap firstWins;
        // Relies on Insert keeping the value already stored: for "a=1&a=2&b=3&a=4" Python gives
        // four pairs and the map ends with a=1 and b=3.
        for (const auto& [name, value] : python[i]) firstWins.Insert(name, value);
        EXPECT_EQ(MapPairs(FromQuery(queries[i])), MapPairs(firstWins)) << queries[i];
    }
}

TEST(URLParametersMapTest, DiffersFromPythonOnlyByItsOwnRules) {
    ASSERT_TRUE(IsToolAvailable("python3")) << "python3 is needed (scripts/packages.txt)";
    struct Case {
        const char* query;
        Pairs ours;    // our map, in name order
        Pairs python;  // parse_qsl, in order
    };
    const Case cases[] = {
        // A pair without '=' is skipped; Python keeps it with an empty value.
        {"flag&a=1", {{"a", "1"}}, {{"flag", ""}, {"a", "1"}}},
        // A pair with an empty name is skipped; Python keeps it.
        {"=x&a=1", {{"a", "1"}}, {{"", "x"}, {"a", "1"}}},
        {"=", {}, {{"", ""}}},
        // The first value of a name wins; Python returns every pair.
        {"a=1&a=2", {{"a", "1"}}, {{"a", "1"}, {"a", "2"}}},
    };
    std::vector<std::string> queries;
    for (const Case& c : cases) queries.push_back(c.query);
    const std::vector<Pairs> python = PythonParseQsl(queries);
    ASSERT_EQ(python.size(), queries.size());
    for (size_t i = 0; i < queries.size(); ++i) {
        EXPECT_EQ(MapPairs(FromQuery(queries[i])), cases[i].ours) << queries[i];
        // Python's answer is pinned as well, so the listed differences stay true on both sides.
        EXPECT_EQ(python[i], cases[i].python) << queries[i];
    }
}

TEST(URLParametersMapTest, FromBufferHonoursTheGivenLength) {
    const char text[] = "a=1&b=2&c=3";
    CURLParametersMap map;
    map.FromBuffer(text, 5);  // "a=1&b"
    // The trailing "b" lost its '=' to the cut, so it is skipped like other segments without one.
    EXPECT_EQ(MapPairs(map), (Pairs{{"a", "1"}}));
    map.FromBuffer(text, 0);
    map.FromBuffer(nullptr, 10);
    // Neither a zero length nor a null buffer clears what the map already holds.
    EXPECT_EQ(map.Size(), 1u);
    // The length 9 is required, since the literal would otherwise end at its embedded NUL.
    const std::string withNul("n=a\0b&m=2", 9);
    EXPECT_EQ(MapPairs(FromQuery(withNul)), (Pairs{{"m", "2"}, {"n", std::string("a\0b", 3)}}));
}

TEST(URLParametersMapTest, ExistingNamesKeepTheirValueAcrossCalls) {
    CURLParametersMap map;
    map.FromBuffer("a=1", 3);
    map.FromBuffer("a=2&b=3", 7);
    EXPECT_EQ(MapPairs(map), (Pairs{{"a", "1"}, {"b", "3"}}));
}

TEST(URLParametersMapTest, ToTextEncodesInNameOrderAndReadsBack) {
    CURLParametersMap map;
    map.Insert("b", "x y&z=1");
    map.Insert("a", "\xc3\xa9/-._~");
    map.Insert("c d", "");
    std::string text = "prefix:";
    // Appends to the string, so text already in it stays in front.
    map.ToText(text);
    // A space becomes %20 rather than '+', '/' stays as it is, and '~' is escaped although many
    // encoders leave it alone.
    EXPECT_EQ(text, "prefix:a=%C3%A9/-._%7E&b=x%20y%26z%3D1&c%20d=");
    const CURLParametersMap back = FromQuery(text.substr(7));
    EXPECT_EQ(MapPairs(back), MapPairs(map));
}

TEST(URLParametersMapTest, CookieHeaderIsReadWithoutDecoding) {
    struct Case {
        const char* header;
        Pairs cookies;
    };
    // Pairs split at ';' and then at their first '=', so "ab+c/d==" keeps its tail. Leading spaces
    // are skipped but trailing ones stay in the value, as in "2 ". Names differing in case are
    // separate cookies.
    const Case cases[] = {
        {"usid=ab+c/d==", {{"usid", "ab+c/d=="}}},
        {"a=1; usid=x%20y", {{"a", "1"}, {"usid", "x%20y"}}},
        {"   a=1;   b=2 ;c", {{"a", "1"}, {"b", "2 "}}},
        {"noequals; =empty; USID=upper; usid=lower", {{"USID", "upper"}, {"usid", "lower"}}},
        {"a=1; a=2", {{"a", "1"}}},
        {";;; ", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        CBasicStringMap map;
        map.FromCookieHeader(c.header, std::string(c.header).size());
        EXPECT_EQ(MapPairs(map), c.cookies) << c.header;
    }
    CBasicStringMap map;
    map.FromCookieHeader("usid=1; other=2", 6);  // "usid=1" only
    EXPECT_EQ(MapPairs(map), (Pairs{{"usid", "1"}}));
}

TEST(URLParametersMapTest, GetStringAndGetInt) {
    // "%23" decodes to '#', the prefix that makes GetInt read hex: "#1F" gives 31.
    const CURLParametersMap map =
        FromQuery("hex=%231F&dec=42abc&letters=abc&neg=-17&space=%20%2012&big=99999999999&small=-99999999999&"
                  "hexbig=%23FFFFFFFFFF&empty=");
    struct Case {
        const char* name;
        int32_t expected;
    };
    // The default -5 is returned just for names not in the map. A value without leading digits
    // gives 0, trailing letters are ignored, and numbers out of range are clamped to the int32
    // limits, hex ones included.
    const Case cases[] = {
        {"hex", 31},           {"dec", 42},         {"letters", 0},          {"neg", -17},
        {"space", 12},         {"big", 2147483647}, {"small", -2147483647 - 1}, {"hexbig", 2147483647},
        {"empty", 0},          {"absent", -5},      {"HEX", -5},
    };
    for (const Case& c : cases) EXPECT_EQ(map.GetInt(c.name, -5), c.expected) << c.name;

    std::string value = "unchanged";
    EXPECT_FALSE(map.GetString("Dec", value));  // names are case-sensitive
    EXPECT_FALSE(map.GetString(nullptr, value));
    EXPECT_EQ(value, "unchanged");
    EXPECT_TRUE(map.GetString("dec", value));
    EXPECT_EQ(value, "42abc");
}

TEST(URLParametersMapTest, SplitUrlQuerySeparatesPathAndParameters) {
    struct Case {
        const char* request;
        const char* path;
        Pairs parameters;
    };
    const Case cases[] = {
        {"/page?x=1&y=a%20b", "/page", {{"x", "1"}, {"y", "a b"}}},
        {"/page", "/page", {{"kept", "1"}}},
        {"/page?", "/page", {{"kept", "1"}}},
        {"?a=1", "", {{"a", "1"}, {"kept", "1"}}},
        {"/p?q=what?&r=1", "/p", {{"kept", "1"}, {"q", "what?"}, {"r", "1"}}},
        {"/a%20b?c=d", "/a%20b", {{"c", "d"}, {"kept", "1"}}},
        {"", "", {{"kept", "1"}}},
    };
    for (const Case& c : cases) {
        CURLParametersMap parameters;
        // Cases other than the first start with an entry, which must survive because the split
        // adds to the map instead of replacing its contents.
        if (std::string(c.request) != "/page?x=1&y=a%20b") parameters.Insert("kept", "1");
        // Shows that the path is overwritten even when the request has none.
        std::string path = "stale";
        // The split is at the first '?', so the later one in "/p?q=what?&r=1" belongs to the
        // value. The path keeps its percent escapes; the parameters are decoded.
        SplitUrlQuery(c.request, path, parameters);
        EXPECT_EQ(path, c.path) << c.request;
        EXPECT_EQ(MapPairs(parameters), c.parameters) << c.request;
    }
}
