/*
 * Drives CXmppStanzaReader with complete, tricky and broken XMPP streams and checks the events it
 * cuts from them. The first three tests go through FeedAll, which replays a stream in reads of a
 * chosen size and gathers event kinds, texts and a final error into an Outcome. The last test
 * calls Feed directly, since it needs the byte counts, the tag names and the reader's state after
 * an error. Each stream gets its own reader or a Reset, because open elements and partial text
 * carry over between Feed calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/push/XmppStanzaReader.h"

namespace {

// The two vectors grow together, so one index describes the same event in both; error stays erNone
// unless the last event is evError.
struct Outcome {
    std::vector<CXmppStanzaReader::EEvent> kinds;
    std::vector<std::string> texts;
    CXmppStanzaReader::EError error = CXmppStanzaReader::erNone;
};

// Feeds `stream` in pieces of `chunk` bytes (0: all at once) and collects every event.
Outcome FeedAll(const std::string& stream, size_t chunk = 0) {
    CXmppStanzaReader reader;
    Outcome outcome;
    size_t position = 0;
    while (position < stream.size()) {
        // The last piece is cut to what remains: 10 bytes with chunk 7 arrive as 7 and then 3.
        const size_t piece =
            chunk == 0 ? stream.size() - position : std::min(chunk, stream.size() - position);
        size_t offset = 0;
        // One read can hold several events and Feed reports one per call, so the rest of the piece
        // is fed again after each event. With evNone the piece counts as used up, and the reader
        // itself keeps an unfinished element for the next read.
        while (offset < piece) {
            CXmppStanzaReader::SEvent event;
            const size_t used = reader.Feed(stream.data() + position + offset, piece - offset, event);
            offset += used;
            if (event.eEvent == CXmppStanzaReader::evNone) break;
            outcome.kinds.push_back(event.eEvent);
            outcome.texts.push_back(event.strText);
            if (event.eEvent == CXmppStanzaReader::evError) {
                outcome.error = event.eError;
                return outcome;
            }
        }
        position += piece;
    }
    return outcome;
}

// The declaration and the opening stream tag come back together as one evHeader text. The stream
// element stays open, so later stanzas are its children.
const std::string kHeader =
    "<?xml version='1.0'?><stream:stream from='push.test' xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";

TEST(XmppStanzaReaderTest, CutsHeaderStanzasAndTailWhateverTheReadSizes) {
    const std::string stanza1 =
        "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
        "<mechanism>PLAIN</mechanism></mechanisms></stream:features>";
    const std::string stanza2 = "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>";
    const std::string stream = kHeader + stanza1 + " \r\n " + stanza2 + "\n</stream:stream>";
    // Size 1 splits every tag and every run of blanks across reads, while size 0 makes one read
    // deliver all four events.
    for (const size_t chunk : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{64}}) {
        SCOPED_TRACE(chunk);
        const Outcome outcome = FeedAll(stream, chunk);
        // ASSERT rather than EXPECT, because the indexing below would run past the end if events
        // were missing.
        ASSERT_EQ(4u, outcome.kinds.size());
        EXPECT_EQ(CXmppStanzaReader::evHeader, outcome.kinds[0]);
        EXPECT_EQ(kHeader, outcome.texts[0]);
        EXPECT_EQ(CXmppStanzaReader::evStanza, outcome.kinds[1]);
        EXPECT_EQ(stanza1, outcome.texts[1]);
        EXPECT_EQ(CXmppStanzaReader::evStanza, outcome.kinds[2]);
        EXPECT_EQ(stanza2, outcome.texts[2]);  // keep-alive blanks between stanzas are dropped
        EXPECT_EQ(CXmppStanzaReader::evTail, outcome.kinds[3]);
        EXPECT_EQ("</stream:stream>", outcome.texts[3]);
    }
}

// Markup characters that are data must not move the element stack.
TEST(XmppStanzaReaderTest, DataThatLooksLikeMarkupKeepsTheStanzaWhole) {
    struct Case {
        const char* name;
        std::string stanza;
    };
    // Each stanza hides a `>`, a `/>` or an end tag where it is only data, or spells its own
    // closing in an unusual way. The CDATA case also holds `]] >`, which must not end the section;
    // only the unbroken `]]>` does.
    const Case cases[] = {
        {"greater-than in character data (JSON)",
         "<message id=''><gcm xmlns='google:mobile:data'>{\"data\":{\"a\":\"x > "
         "y\",\"b\":\"->\"}}</gcm></message>"},
        {"both in a double-quoted attribute", "<message id=\"a>b</c>\"><body>t</body></message>"},
        {"both in a single-quoted attribute", "<message id='<x/>'><body>t</body></message>"},
        {"a comment with tags", "<message><!-- <fake> </message> --><body>t</body></message>"},
        {"a CDATA section with tags", "<message><body><![CDATA[</body></message> ]] >]]></body></message>"},
        {"a processing instruction", "<message><?pi </message> ?><body>t</body></message>"},
        {"an end tag with blanks", "<message><body>t</body ></message\n>"},
        {"an empty element with attributes", "<message a='1' b=\"/>\" />"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const size_t chunk : {size_t{0}, size_t{1}, size_t{3}}) {
            // The trailing `<iq/>` shows that the depth came back to stream level: had the data
            // closed or opened an element, the stanza would be cut early or would swallow the
            // `<iq/>`.
            const Outcome outcome = FeedAll(kHeader + c.stanza + "<iq/>", chunk);
            ASSERT_EQ(3u, outcome.kinds.size());
            EXPECT_EQ(CXmppStanzaReader::evStanza, outcome.kinds[1]);
            EXPECT_EQ(c.stanza, outcome.texts[1]);
            EXPECT_EQ("<iq/>", outcome.texts[2]);
        }
    }
}

TEST(XmppStanzaReaderTest, BrokenFramingIsAnErrorThatNamesTheCheck) {
    struct Case {
        const char* name;
        std::string stream;
        CXmppStanzaReader::EError error;
    };
    // Each stream breaks one rule, so the expected code tells which check fired. The long stanza
    // is never closed and exceeds the limit by the 9 bytes of `<message>`, so length alone has to
    // stop it.
    const Case cases[] = {
        {"closing another element", kHeader + "<message><body></message>", CXmppStanzaReader::erMismatch},
        {"closing with nothing open", "</stream:stream>", CXmppStanzaReader::erEmptyStack},
        {"a document type declaration", kHeader + "<!DOCTYPE x>", CXmppStanzaReader::erSyntax},
        {"a tag inside a tag", kHeader + "<message <body>", CXmppStanzaReader::erSyntax},
        {"a tag without a name", kHeader + "< message>", CXmppStanzaReader::erSyntax},
        {"an end tag with an attribute", kHeader + "<a></a b='1'>", CXmppStanzaReader::erSyntax},
        {"a slash not closing the tag", kHeader + "<a/ >", CXmppStanzaReader::erSyntax},
        {"a name too long", kHeader + "<" + std::string(300, 'n') + ">", CXmppStanzaReader::erSyntax},
        {"too deep",
         kHeader +
             [] {
                 std::string s;
                 // Together with the open stream element this makes kMaxDepth + 1 nested elements.
                 for (size_t i = 0; i < CXmppStanzaReader::kMaxDepth; ++i) s += "<a>";
                 return s;
             }(),
         CXmppStanzaReader::erTooDeep},
        {"a stanza too long", kHeader + "<message>" + std::string(CXmppStanzaReader::kMaxStanzaLength, 'x'),
         CXmppStanzaReader::erTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = FeedAll(c.stream, 4096);
        ASSERT_FALSE(outcome.kinds.empty());
        // FeedAll returns at the first error, so evError can only be the last event.
        EXPECT_EQ(CXmppStanzaReader::evError, outcome.kinds.back());
        EXPECT_EQ(c.error, outcome.error);
    }
}

TEST(XmppStanzaReaderTest, MismatchReportsBothNamesAndStopsUntilReset) {
    CXmppStanzaReader reader;
    const std::string stream = kHeader + "<message><body></message><iq/>";
    CXmppStanzaReader::SEvent event;
    size_t used = reader.Feed(stream.data(), stream.size(), event);
    EXPECT_EQ(CXmppStanzaReader::evHeader, event.eEvent);
    // The first call stopped after the header although the whole stream was offered, so feeding
    // resumes at the returned count.
    used += reader.Feed(stream.data() + used, stream.size() - used, event);
    ASSERT_EQ(CXmppStanzaReader::evError, event.eEvent);
    // strTag is the end tag just read, strLast the innermost element still open at that point.
    EXPECT_EQ("message", event.strTag);
    EXPECT_EQ("body", event.strLast);
    // After an error the reader consumes nothing, even though the well-formed `<iq/>` is still
    // waiting.
    EXPECT_EQ(0u, reader.Feed(stream.data() + used, stream.size() - used, event));
    reader.Reset();
    const std::string again = kHeader;
    reader.Feed(again.data(), again.size(), event);
    EXPECT_EQ(CXmppStanzaReader::evHeader, event.eEvent);
    // Only the new stream element is open; the elements left from the broken stream are gone.
    EXPECT_EQ(1u, reader.GetDepth());
}

}  // namespace
