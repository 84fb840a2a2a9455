/*
 * Exercises how a CMessagingConnectionContext cuts incoming bytes into XML documents, passes their
 * children to handlers and sends XML texts back out. A test builds its own ContextFixture, calls
 * Start first, and then either feeds bytes through the connection or fills a message buffer and
 * calls the context directly. Results are read from the fixture's other parts: the manager records
 * handler calls with type and attachment, the connection keeps sent bytes, its state and counters,
 * and the logger keeps entries. Fixtures are rebuilt inside loops, so counts start at zero for the
 * next case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "network/SharedBytes.h"
#include "tests/connection/doubles/ContextFixture.h"

namespace {

// One complete document that leads to a single CaptureDeviceEvent call of type Alarm. Many tests
// count calls on that basis, so adding a second known child here would break their numbers.
const std::string kEvent = XmlMessage("<qvx:CaptureDeviceEvent qvx:Type=\"Alarm\"/>");

TEST(MessagingConnectionContextXMLTest, BytesBeforeTheFirstDocumentAreDiscarded) {
    ContextFixture f;
    ASSERT_TRUE(f.Start(false, cfXML));
    // The noise and the document arrive in one piece, so the start of the document has to be found
    // in the middle of the input.
    EXPECT_TRUE(f.Feed("\r\nnoise without a start " + kEvent));
    ASSERT_EQ(1u, f.manager.CallCount());
    EXPECT_EQ("CaptureDeviceEvent", f.manager.Calls()[0].handler);
    EXPECT_EQ(u"Alarm", f.manager.Calls()[0].type);
}

TEST(MessagingConnectionContextXMLTest, ADocumentInPiecesIsHandledOnceWhenItsEndArrives) {
    // Starts at 1 and stops before the full size, so both pieces are non-empty and the first
    // always lacks at least the last character. That is why no call may be seen after the first
    // piece.
    for (size_t split = 1; split < kEvent.size(); ++split) {
        ContextFixture f;
        ASSERT_TRUE(f.Start());
        EXPECT_TRUE(f.Feed(kEvent.substr(0, split)));
        EXPECT_EQ(0u, f.manager.CallCount()) << split;
        EXPECT_TRUE(f.Feed(kEvent.substr(split)));
        EXPECT_EQ(1u, f.manager.CallCount()) << split;
        EXPECT_EQ(mrsIdle, f.context->GetReadState());
    }
}

TEST(MessagingConnectionContextXMLTest, AnAnnouncedAttachmentIsHandedOverWhenItHasArrivedWhole) {
    // Split at every point of the zero byte and the attachment: the document waits, the reading pass
    // returns at once, and the handler gets the attachment whole; the next document is read after it.
    const std::string document = XmlMessage(
        "<qvx:MaintenanceMessage qvx:Type=\"Binary Packet\"><qvx:DataSize>6</qvx:DataSize></qvx:MaintenanceMessage>");
    // The length 7 is needed because the literal begins with a zero byte; without it the string
    // would end there and be empty. The bytes are the zero byte plus the 6 announced by DataSize,
    // and the next document follows directly.
    const std::string tail = std::string("\0<abc>!", 7) + kEvent;
    // At split 0 only the XML has arrived; at split 6 the zero byte and five of the six attachment
    // bytes have, which is still one short. The second piece then brings the rest together with
    // the next document, hence two calls from one feed.
    for (size_t split = 0; split < 7; ++split) {
        ContextFixture f;
        f.manager.readAttachment = true;
        ASSERT_TRUE(f.Start());
        EXPECT_TRUE(f.Feed(document + tail.substr(0, split)));
        EXPECT_EQ(0u, f.manager.CallCount()) << split;
        EXPECT_TRUE(f.Feed(tail.substr(split)));
        const auto calls = f.manager.Calls();
        ASSERT_EQ(2u, calls.size()) << split;
        EXPECT_EQ("MaintenanceMessage", calls[0].handler);
        // The attachment contains angle brackets on purpose: it has to be taken by its length, not
        // searched for markup.
        EXPECT_EQ("<abc>!", calls[0].attachment);
        EXPECT_EQ("CaptureDeviceEvent", calls[1].handler);
    }
}

TEST(MessagingConnectionContextXMLTest, OnlyADocumentThatAnnouncesASizeWaitsForAnAttachment) {
    // "Size" inside other names announces nothing: such a document is handed over as soon as it is
    // whole; an announcing one waits for its attachment.
    struct Case {
        const char* what;
        std::string document;
        // Whether the document is held back until its attachment arrives; if false, one call is
        // expected straight after the document itself.
        bool waits;
    } const cases[] = {
        {"size child",
         XmlMessage("<qvx:MaintenanceMessage qvx:Type=\"Binary Packet\"><qvx:DataSize>6"
                    "</qvx:DataSize></qvx:MaintenanceMessage>"),
         true},
        {"size attribute", XmlMessage("<qvx:MonitorCommand qvx:Size=\"6\" qvx:Type=\"Packet\"/>"), true},
        {"other sizes",
         XmlMessage("<qvx:CaptureDeviceEvent qvx:Type=\"Alarm\"><qvx:MaxPacketSize>6"
                    "</qvx:MaxPacketSize><qvx:ImageSize/></qvx:CaptureDeviceEvent>"),
         false},
    };
    for (const Case& c : cases) {
        ContextFixture f;
        ASSERT_TRUE(f.Start());
        EXPECT_TRUE(f.Feed(c.document));
        EXPECT_EQ(c.waits ? 0u : 1u, f.manager.CallCount()) << c.what;
        if (!c.waits) continue;
        // Setting this after the document was fed is early enough, because the handler has not run
        // yet: the count above was still zero.
        f.manager.readAttachment = true;
        EXPECT_TRUE(f.Feed(std::string("\0<abc>!", 7)));
        const auto calls = f.manager.Calls();
        ASSERT_EQ(1u, calls.size()) << c.what;
        EXPECT_EQ("<abc>!", calls[0].attachment) << c.what;
    }
}

// Documents arriving faster than they are handled: a pass handles its share and asks its connection
// for another turn for the rest; a connection that cannot give one has the pass go on to the end.
TEST(MessagingConnectionContextXMLTest, APassHandlesItsShareOfDocumentsWhenTheConnectionGivesTurns) {
    constexpr size_t kShare = CMessagingConnectionContext::kMessagesPerTurn;
    std::string documents;
    // Three full shares and one more document, so the last pass has less than a share to do and no
    // reason to ask for another turn.
    for (size_t i = 0; i < 3 * kShare + 1; ++i) documents += kEvent;
    struct SCase {
        bool grantsTurns;
        std::vector<size_t> handledAfterEachPass;
        // Requests made, whether granted or not. This is why the connection that refuses them also
        // ends at 3, although it handles everything in a single pass.
        int turnRequests;
    };
    const SCase cases[] = {
        {true, {kShare, 2 * kShare, 3 * kShare, 3 * kShare + 1}, 3},
        {false, {3 * kShare + 1}, 3},
    };
    for (const SCase& c : cases) {
        ContextFixture f;
        f.connection.grantsTurns = c.grantsTurns;
        ASSERT_TRUE(f.Start(true, cfXML));
        // Only queues the bytes; reading happens in Pass below, so the whole backlog is present
        // before the first pass begins.
        f.connection.AddInput(documents);
        for (size_t expected : c.handledAfterEachPass) {
            EXPECT_TRUE(f.Pass());
            EXPECT_EQ(expected, f.manager.CallCount()) << c.grantsTurns;
        }
        EXPECT_EQ(c.turnRequests, f.connection.turnRequests) << c.grantsTurns;
    }
}

// A login refused unchecked (before its address's turn) now and then is a device trying again; a
// conversation that sends them faster than the window allows is closed, and its pass reads no more.
TEST(MessagingConnectionContextXMLTest, AConversationSendingUncheckedLoginsTooFastIsClosed) {
    constexpr int64_t kWindowUs = 1'000'000;
    constexpr int32_t kMax = 20;
    ContextFixture f;
    ASSERT_TRUE(f.Start(true, cfXML));
    int64_t now = 5'000'000;
    // Spaced so that no window holds more than kMax of them.
    for (int i = 0; i < 3 * kMax; ++i, now += kWindowUs / (kMax - 1)) {
        // The step is 1,000,000 / 19 = 52,631 microseconds. Twenty refusals span 19 steps,
        // 999,989, and just fit in a window; a 21st would be 1,052,620 after the first and falls
        // outside it. Sixty refusals at this pace therefore never exceed the limit.
        EXPECT_FALSE(f.context->CountUncheckedLoginRefusal(now, kWindowUs, kMax)) << i;
    }
    EXPECT_EQ(0, f.connection.disconnects);
    // Moves two windows ahead so that the refusals counted above have aged out and the burst below
    // starts from nothing.
    now += 2 * kWindowUs;
    for (int i = 0; i < kMax; ++i)
        EXPECT_FALSE(f.context->CountUncheckedLoginRefusal(now + i, kWindowUs, kMax));
    // The 21st refusal within 20 microseconds is the first above the limit of 20. The true result
    // goes together with the disconnect checked next.
    EXPECT_TRUE(f.context->CountUncheckedLoginRefusal(now + kMax, kWindowUs, kMax));
    EXPECT_EQ(1, f.connection.disconnects);
    EXPECT_EQ(csDisconnected, f.connection.state);
}

TEST(MessagingConnectionContextXMLTest, TwoDocumentsInOneArrivalAreHandledInOrder) {
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    EXPECT_TRUE(f.Feed(XmlMessage("<qvx:CaptureDeviceConfig/>") + XmlMessage("<qvx:MonitorCommand/>")));
    const auto calls = f.manager.Calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("CaptureDeviceConfigMessage", calls[0].handler);
    EXPECT_EQ("MonitorMessage", calls[1].handler);
}

TEST(MessagingConnectionContextXMLTest, EveryKnownChildReachesItsHandler) {
    struct Case {
        const char* element;
        const char* handler;
    } const cases[] = {
        {"qvx:CaptureDeviceConfig", "CaptureDeviceConfigMessage"},
        {"qvx:CaptureDeviceStatus", "CaptureDeviceStatusMessage"},
        {"qvx:CaptureDeviceStatusUpdate", "CaptureDeviceStatusMessage"},
        {"qvx:CaptureDeviceRules", "CaptureDeviceRulesMessage"},
        {"qvx:CaptureDeviceEvent", "CaptureDeviceEvent"},
        {"qvx:MonitorIdentification", "MonitorIdentificationMessage"},
        {"qvx:CaptureDeviceCommand", "CaptureDeviceCommandMessage"},
        {"qvx:MonitorCommand", "MonitorMessage"},
        {"qvx:MaintenanceMessage", "MaintenanceMessage"},
        {"qvx:CaptureDeviceStatusExtension", "CaptureDeviceStatusExtensionMessage"},
    };
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    std::string children;
    for (const Case& c : cases) children += std::string("<") + c.element + "/>";
    // Names are exact: another case or prefix is not a message.
    children += "<qvx:capturedeviceevent/><CaptureDeviceEvent/>";
    // The children travel in one document, so this also shows that a document with several known
    // children makes one call for each, in document order; the final loop compares by index.
    EXPECT_TRUE(f.Feed(XmlMessage(children)));
    const auto calls = f.manager.Calls();
    ASSERT_EQ(std::size(cases), calls.size());
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(cases[i].handler, calls[i].handler);
}

TEST(MessagingConnectionContextXMLTest, UnknownChildrenAreSkippedAndAloneHandleNothing) {
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    // Filling the buffer and calling HandleXML directly skips the search for document boundaries,
    // which lets the test present text that is cut short or has another root.
    SMessageBuffer* buffer = f.context->GetMessageBuffer(0);
    buffer->strMessageText = XmlMessage("<qvx:MonitorCommand/><qvx:Unknown/><qvx:MaintenanceMessage/>");
    // True needs only one handled child: the unknown one between the two known ones neither stops
    // the walk nor spoils the result.
    EXPECT_TRUE(f.context->HandleXML(buffer));
    EXPECT_EQ(2u, f.manager.CallCount());
    buffer->strMessageText = XmlMessage("<qvx:Unknown/>");
    EXPECT_FALSE(f.context->HandleXML(buffer));
    // Text that breaks off inside a tag is logged with (1), while the complete document with a
    // different root below is logged with (2).
    buffer->strMessageText = "<qvx:Message";
    EXPECT_FALSE(f.context->HandleXML(buffer));
    EXPECT_TRUE(f.logger.Contains(u"Invalid message (1)"));
    buffer->strMessageText = "<other/>";
    EXPECT_FALSE(f.context->HandleXML(buffer));
    EXPECT_TRUE(f.logger.Contains(u"Invalid message (2)"));
}

TEST(MessagingConnectionContextXMLTest, AReceivedMessageIsLoggedWithItsTypeAtChatterLevel) {
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    EXPECT_TRUE(f.Feed(kEvent));
    const CMemoryLogger::SEntry entry = f.logger.Find(u"Received: qvx:CaptureDeviceEvent");
    EXPECT_EQ(kLogLevelChatter, entry.Level);
    EXPECT_EQ(u"Alarm", CMemoryLogger::Parameter(entry, u"Type"));
    EXPECT_EQ(u"127.0.0.9", CMemoryLogger::Parameter(entry, u"Remote Address"));
}

// The limit of a peer that has logged in (before a login the free allowance is the limit).
TEST(MessagingConnectionContextXMLTest, ADocumentOfTheLimitIsAcceptedAndOneByteMoreIsRefused) {
    const std::string head = "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:MonitorCommand qvx:Fill=\"";
    const std::string tail = "\"/></qvx:Message>";
    // Pads the attribute so that head, fill and tail add up to exactly kMaxXMLMessageLength,
    // 1,048,576 bytes. The second block adds one more character to go over it.
    const size_t fill = CMessagingConnectionContext::kMaxXMLMessageLength - head.size() - tail.size();
    {
        ContextFixture f;
        ASSERT_TRUE(f.Start());
        f.context->MarkAuthenticated();
        const std::string document = head + std::string(fill, 'a') + tail;
        ASSERT_EQ(CMessagingConnectionContext::kMaxXMLMessageLength, document.size());
        // Delivers the document in 21 pieces, 20 of 50,000 bytes and a last one of 48,576, so the
        // limit is met by the accumulated text and not by a single arrival.
        for (size_t at = 0; at < document.size(); at += 50000)
            f.connection.AddInput(document.substr(at, 50000));
        EXPECT_TRUE(f.Pass());
        EXPECT_EQ(1u, f.manager.CallCount());
        EXPECT_EQ(csConnected, f.connection.state);
    }
    {
        ContextFixture f;
        ASSERT_TRUE(f.Start());
        f.context->MarkAuthenticated();
        const std::string document = head + std::string(fill + 1, 'a') + tail;
        for (size_t at = 0; at < document.size(); at += 50000)
            f.connection.AddInput(document.substr(at, 50000));
        // A valid document queued behind the oversized one must stay unhandled, since the
        // conversation is closed at that point.
        f.connection.AddInput(kEvent);
        EXPECT_TRUE(f.Pass());
        EXPECT_EQ(0u, f.manager.CallCount());
        const CMemoryLogger::SEntry entry = f.logger.Find(u"XML message too long");
        EXPECT_EQ(kLogLevelFailure, entry.Level);
        EXPECT_EQ(u"1048576", CMemoryLogger::Parameter(entry, u"Maximum"));
        EXPECT_EQ(csDisconnected, f.connection.state);
        EXPECT_TRUE(f.context->GetMessageBuffer(0)->strMessageText.empty());
    }
}

TEST(MessagingConnectionContextXMLTest, AHandlerThatEndsTheConversationStopsTheReading) {
    ContextFixture f;
    f.manager.disconnectOnMaintenance = true;
    ASSERT_TRUE(f.Start());
    // Both documents are in one arrival, so the second is already available when the first handler
    // disconnects; a count of 1 shows that it is not handled.
    EXPECT_TRUE(f.Feed(XmlMessage("<qvx:MaintenanceMessage/>") + kEvent));
    EXPECT_EQ(1u, f.manager.CallCount());
    EXPECT_FALSE(f.context->IsActive());
    EXPECT_EQ(1, f.manager.terminations.load());
}

TEST(MessagingConnectionContextXMLTest, DataBlocksAreCutIntoDocuments) {
    ContextFixture f;
    ASSERT_TRUE(f.Start(false, cfBinary));
    SMessageBuffer* buffer = f.context->GetMessageBuffer(1);
    // Walks through the outcomes in one block: leading junk is skipped, the event is handled, the
    // unknown child is logged as not handled, the monitor command is handled, and the last
    // document has no end tag. That one is logged instead of dispatched, which leaves two calls.
    const std::string block = "xx" + kEvent + " " + XmlMessage("<qvx:Other/>") +
                              XmlMessage("<qvx:MonitorCommand/>") + "<qvx:Message><qvx:MonitorCommand/>";
    buffer->mbData.SetData(block.data(), static_cast<uint32_t>(block.size()));
    buffer->dwDataLength = static_cast<uint32_t>(block.size());
    // The buffer is reused further down, so data, length and read position have to be set together
    // before each call.
    buffer->dwReadPosition = 0;
    f.context->ProcessDataBuffer(buffer);
    EXPECT_EQ(2u, f.manager.CallCount());
    EXPECT_TRUE(f.logger.Contains(u"Message not handled."));
    EXPECT_TRUE(f.logger.Contains(u"Missing end of message"));
    EXPECT_EQ(mrsIdle, f.context->GetReadState());

    f.logger.Clear();
    buffer->mbData.SetData("no document", 11);
    buffer->dwDataLength = 11;
    buffer->dwReadPosition = 0;
    f.context->ProcessDataBuffer(buffer);
    EXPECT_TRUE(f.logger.Contains(u"Missing start of message"));
    // A length beyond the block is never read past the block.
    buffer->dwDataLength = 1u << 30;
    buffer->dwReadPosition = 5;
    f.context->ProcessDataBuffer(buffer);
}

TEST(MessagingConnectionContextXMLTest, AnExternalMessageCarriesItsAttachmentAfterTheZeroByte) {
    ContextFixture f;
    f.manager.readAttachment = true;
    ASSERT_TRUE(f.Start(false, cfExternalMessaging));
    std::string input = kEvent;
    input += '\0';
    input += std::string(100, 'z');
    EXPECT_TRUE(f.context->HandleExternalXML(reinterpret_cast<const uint8_t*>(input.data()),
                                             static_cast<int32_t>(input.size())));
    SMessageBuffer* buffer = f.context->GetMessageBuffer(0);
    // The length covers the zero byte as well as the 100 attachment bytes, and the zero byte stays
    // at the front of the data. The attachment given to the handler starts after it.
    EXPECT_EQ(101u, buffer->dwDataLength);
    EXPECT_EQ(0, buffer->mbData.GetData()[0]);
    ASSERT_EQ(1u, f.manager.CallCount());
    EXPECT_EQ(std::string(100, 'z'), f.manager.Calls()[0].attachment);
    EXPECT_FALSE(f.context->HandleExternalXML(nullptr, 3));
    EXPECT_FALSE(f.context->HandleExternalXML(reinterpret_cast<const uint8_t*>("x"), -1));
}

TEST(MessagingConnectionContextXMLTest, AnExternalMessageLeavesAPartialStreamDocumentAlone) {
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    // Leaves 20 characters of a document waiting in the stream. The external message must not be
    // appended to them or clear them, otherwise the remainder fed later could not complete the
    // document and the count would stay below 2.
    EXPECT_TRUE(f.Feed(kEvent.substr(0, 20)));
    EXPECT_TRUE(f.context->HandleExternalXML(reinterpret_cast<const uint8_t*>(kEvent.data()),
                                             static_cast<int32_t>(kEvent.size())));
    EXPECT_TRUE(f.Feed(kEvent.substr(20)));
    EXPECT_EQ(2u, f.manager.CallCount());
}

TEST(MessagingConnectionContextXMLTest, TheEleventhRecordedMessageOverwritesTheFirstSlot) {
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    for (int i = 0; i < 11; ++i) {
        f.Feed(XmlMessage("<qvx:MonitorCommand qvx:Type=\"" + std::to_string(i) + "\"/>"));
    }
    const SMessageRing& ring = f.context->GetMessageBuffer(0)->ringReceived;
    // iCount keeps growing past the ten slots while iIndex wraps: after 11 messages the next slot
    // is 1. Slot 0 then holds message 10 and slot 1 still holds message 1.
    EXPECT_EQ(11, ring.iCount);
    EXPECT_EQ(1, ring.iIndex);
    EXPECT_NE(std::string::npos, ring.aEntries[0].strText.find("\"10\""));
    // The quotes belong to the search text; a bare 1 would also match the 10.
    EXPECT_NE(std::string::npos, ring.aEntries[1].strText.find("\"1\""));
}

TEST(MessagingConnectionContextXMLTest, PreparedTextsGoOutInOrderUntilOneFails) {
    ContextFixture f;
    ASSERT_TRUE(f.Start(false, cfXML));
    EXPECT_TRUE(f.context->SendXMLTextMessages({}, 4));
    EXPECT_TRUE(f.context->SendXMLTextMessages({"<a/>", "<b/>"}, 4));
    EXPECT_EQ("<a/><b/>", f.connection.Sent());
    // Lets one more send succeed, so the second text of the next list fails and the third is not
    // tried.
    f.connection.sendsLeft = 1;
    EXPECT_FALSE(f.context->SendXMLTextMessages({"<c/>", "<d/>", "<e/>"}, 4));
    EXPECT_EQ("<a/><b/><c/>", f.connection.Sent());
    const SMessageRing& ring = f.context->GetSentMessages();
    EXPECT_EQ(4, ring.iCount);  // the text that failed is recorded too, the one after it is not
    EXPECT_EQ("<d/>", ring.aEntries[3].strText);
    EXPECT_EQ(1u, ring.aEntries[0].dwSerial);
    // Three texts went out, each counted as its 4 bytes plus 40, which makes 132. The failed text
    // is in the ring but not in this total.
    EXPECT_EQ(static_cast<int64_t>(2 * (4 + 40) + 44),
              static_cast<int64_t>(f.context->GetSendTrafficCounter()->ullTotalBytes));
}

// A text shared by many conversations reaches each peer as the bytes SendMessageByFormat would send:
// queued without a copy only by a plain XML conversation whose connection takes shared bytes.
TEST(MessagingConnectionContextXMLTest, ASharedTextGoesOutAsTheFormatsBytes) {
    const std::string text = "<qvx:Message><qvx:CaptureDeviceStatus/></qvx:Message>";
    CStickyPtr<CSharedBytes> shared =
        MakeSticky<CSharedBytes>(text.data(), static_cast<int32_t>(text.size()));
    struct SCase {
        const char* name;
        EConnectionFormat format;
        bool takesShared;
        // Sends the connection still accepts: 0 refuses the first one, and -1 sets no limit.
        int32_t sendsLeft;
        bool sent;
        std::string bytes;
        int sharedSends;
    };
    // A WebSocket text frame: 0x81 marks a final text frame, and the next byte is the length. One
    // length byte is enough only up to 125 bytes; the text here has 53, so a much longer one would
    // need the extended length form.
    const std::string frame = std::string("\x81") + static_cast<char>(text.size()) + text;
    const SCase cases[] = {
        {"XML, shared", cfXML, true, -1, true, text, 1},
        {"XML, a layer that copies", cfXML, false, -1, true, text, 0},
        {"XML, refused", cfXML, true, 0, false, "", 0},
        {"WebSocket frames a copy", cfWebSocket, true, -1, true, frame, 0},
        {"no messages in the format", cfTrackerTCP, true, -1, false, "", 0},
    };
    for (const SCase& c : cases) {
        ContextFixture f;
        ASSERT_TRUE(f.Start(false, c.format)) << c.name;
        f.connection.takesShared = c.takesShared;
        f.connection.sendsLeft = c.sendsLeft;
        // Taken after Start so that the check below measures only what this send adds: 53 + 40 =
        // 93 bytes for plain XML.
        const uint64_t before = f.context->GetSendTrafficCounter()->ullTotalBytes;
        EXPECT_EQ(c.sent, f.context->SendSharedMessageByFormat(shared.Get(), 4)) << c.name;
        EXPECT_EQ(c.bytes, f.connection.Sent()) << c.name;
        EXPECT_EQ(c.sharedSends, f.connection.sharedSends) << c.name;
        if (c.sent && c.format == cfXML)
            EXPECT_EQ(before + text.size() + 40, f.context->GetSendTrafficCounter()->ullTotalBytes) << c.name;
    }
}

TEST(MessagingConnectionContextXMLTest, OtherFormatsRefuseToSendXMLTexts) {
    ContextFixture f;
    ASSERT_TRUE(f.Start(false, cfTrackerTCP));
    EXPECT_FALSE(f.context->SendXMLTextMessages({"<a/>"}, 4));
    EXPECT_EQ("", f.connection.Sent());
}

TEST(MessagingConnectionContextXMLTest, AWebSocketConversationSendsXMLTextsAsTextFrames) {
    ContextFixture f;
    ASSERT_TRUE(f.Start(false, cfWebSocket));
    EXPECT_TRUE(f.context->SendXMLTextMessages({"<a/>"}, 4));
    // Two header bytes and four of text. The escape \x04 ends only because the next character is
    // not a hex digit; a text starting with one would be swallowed into the escape.
    EXPECT_EQ(std::string("\x81\x04<a/>", 6), f.connection.Sent());
}

}  // namespace
