#include "app/ConsoleView.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// What the view wrote for `records`, read back from a pipe (headless, not gathering: each record is
// written at once).
std::string Shown(std::initializer_list<std::u16string> records) {
    int fds[2];
    EXPECT_EQ(0, ::pipe(fds));
    {
        CConsoleView view(false, -1, fds[1]);
        for (const std::u16string& record : records) view.AppendLog(record);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    return out;
}

// A record's "\r\n" line ends become "\n"; a lone "\r" stays; a record without a line end gets one;
// the text is written as UTF-8.
TEST(ConsoleViewTest, RecordsAreLinesEndedByOneNewline) {
    struct Case {
        std::u16string record;
        std::string shown;
    } const cases[] = {
        {u"Reliable Connection Beginning Port=\"1\"\r\n", "Reliable Connection Beginning Port=\"1\"\n"},
        {u"First\r\nSecond\r\n", "First\nSecond\n"},
        {u"No end", "No end\n"},
        {u"Lone\rreturn\r", "Lone\rreturn\r\n"},
        {u"\r\n", "\n"},
        {u"", "\n"},
        {u"caf\u00e9 \u2603\r\n", "caf\xC3\xA9 \xE2\x98\x83\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.shown, Shown({c.record})) << c.shown;
}

}  // namespace
