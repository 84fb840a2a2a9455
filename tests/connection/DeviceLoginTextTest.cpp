// Telling a device's login from other messages by the start of its text, as the readers see it
// before the message is whole.
#include <gtest/gtest.h>

#include <string>

#include "connection/DeviceLoginText.h"
#include "tests/connection/doubles/BinaryFrames.h"

namespace {

const std::string kLogin =
    "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:CaptureDeviceConfig qvx:DeviceID=\"7\"><qvx:InputPorts>";

TEST(DeviceLoginTextTest, TheFirstElementOfTheMessageDecides) {
    struct Case {
        std::string text;
        EDeviceLoginText expected;
    } const cases[] = {
        {kLogin, dltDeviceLogin},
        {"\r\n  " + kLogin, dltDeviceLogin},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + kLogin, dltDeviceLogin},
        {"<qvx:Message xmlns:qvx='urn:quorvex:qvx' a=\"x>y\">\n <qvx:CaptureDeviceConfig/>", dltDeviceLogin},
        {"<qvx:Message><qvx:CaptureDeviceConfig>", dltDeviceLogin},
        // Cut short: more text may still decide.
        {"", dltUndecided},
        {"<qvx:Mes", dltUndecided},
        {"<?xml version=", dltUndecided},
        {"<qvx:Message xmlns:qvx=\"urn:quo", dltUndecided},
        {"<qvx:Message><qvx:CaptureDevice", dltUndecided},
        {"<qvx:Message><qvx:CaptureDeviceConfig", dltUndecided},
        // Anything else.
        {"<qvx:Message><qvx:CaptureDeviceConfigX>", dltOther},
        {"<qvx:Message><qvx:CaptureDeviceStatus>", dltOther},
        {"<qvx:Message><qvx:MaintenanceMessage qvx:Type=\"Test Message\"/><qvx:CaptureDeviceConfig>",
         dltOther},
        {"<qvx:Message/><qvx:CaptureDeviceConfig>", dltOther},
        {"<qvx:Messages><qvx:CaptureDeviceConfig>", dltOther},
        {"<qvx:Message>text<qvx:CaptureDeviceConfig>", dltOther},
        {"GET / HTTP/1.1\r\n", dltOther},
        {"<qvx:Message a=\"" + std::string(kDeviceLoginDecisionBytes, 'a'), dltOther},  // undecided too long
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, ClassifyDeviceLoginText(c.text.data(), c.text.size())) << c.text.substr(0, 80);
    }
}

TEST(DeviceLoginTextTest, AFrameBodyIsReadInTheClearOrInflatedAsFarAsItHasArrived) {
    const std::string compressed = binary_frames::Deflate(kLogin + std::string(100000, ' '));
    const std::string other =
        binary_frames::Deflate("<qvx:Message><qvx:CaptureDeviceStatus>" + std::string(100000, ' '));
    std::string brokenChecksum = binary_frames::Deflate(kLogin);
    brokenChecksum.replace(brokenChecksum.size() - 4, 4, 4, '\0');
    struct Case {
        const char* name;
        std::string body;
        EDeviceLoginText expected;
    } const cases[] = {
        {"clear", kLogin, dltDeviceLogin},
        {"clear, short", kLogin.substr(0, 30), dltUndecided},
        {"compressed", compressed, dltDeviceLogin},
        {"compressed, its first half", compressed.substr(0, compressed.size() / 2), dltDeviceLogin},
        {"compressed, two bytes of it", compressed.substr(0, 6), dltUndecided},
        // A stream that fails (here its checksum) after its text has shown the login: the whole body
        // does not change the answer its start gave.
        {"compressed, its checksum wrong", brokenChecksum, dltDeviceLogin},
        {"compressed, another message", other, dltOther},
        {"a packet", "QVX\x01\x02" + std::string(100, '\0'), dltOther},
        {"no stream", std::string(1000, 'u'), dltOther},
        {"four bytes", "<qvx", dltUndecided},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, ClassifyDeviceLoginFrameBody(reinterpret_cast<const uint8_t*>(c.body.data()),
                                                           c.body.size()))
            << c.name;
    }
}

// The start tag of a configuration carries the device's id and password: a login is decided from it,
// so it must end within the start's bytes; the start is a document of its own that parses.
TEST(DeviceLoginTextTest, TheStartOfALoginEndsWithItsConfigurationsStartTag) {
    const std::string head = "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\">";
    const std::string tag = "<qvx:CaptureDeviceConfig qvx:DeviceID=\"7\" qvx:Password=\"a>b\">";
    const std::string longTag =
        "<qvx:CaptureDeviceConfig qvx:Model=\"" + std::string(kDeviceLoginStartBytes, 'm') + "\">";
    struct Case {
        const char* name;
        std::string text;
        EDeviceLoginText expected;
        size_t startLength;
    } const cases[] = {
        {"whole tag", head + tag + "<qvx:InputPorts>", dltDeviceLogin, (head + tag).size()},
        {"empty element", head + "<qvx:CaptureDeviceConfig qvx:DeviceID='7'/>", dltDeviceLogin,
         (head + "<qvx:CaptureDeviceConfig qvx:DeviceID='7'/>").size()},
        {"tag cut in a quoted '>'", head + tag.substr(0, tag.find('>') + 1), dltUndecided, 0},
        {"tag cut", head + tag.substr(0, 30), dltUndecided, 0},
        {"tag beyond the start's bytes", head + longTag, dltOther, 0},
        {"another message", head + "<qvx:CaptureDeviceStatus qvx:DeviceID=\"7\">", dltOther, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t startLength = 0;
        EXPECT_EQ(c.expected, FindDeviceLoginStart(c.text.data(), c.text.size(), &startLength));
        if (c.expected == dltDeviceLogin) EXPECT_EQ(c.startLength, startLength);
    }
    EXPECT_EQ(head + tag + "</qvx:CaptureDeviceConfig></qvx:Message>", DeviceLoginStartDocument(head + tag));
    EXPECT_EQ(head + "<qvx:CaptureDeviceConfig/></qvx:Message>",
              DeviceLoginStartDocument(head + "<qvx:CaptureDeviceConfig/>"));
    // In a frame body, clear or compressed, the same start is found.
    const std::string text = head + tag + std::string(200000, ' ') + "</qvx:CaptureDeviceConfig></qvx:Message>";
    for (const std::string& body : {text, binary_frames::Deflate(text)}) {
        std::string document;
        EXPECT_EQ(dltDeviceLogin,
                  FindDeviceLoginFrameStart(reinterpret_cast<const uint8_t*>(body.data()), body.size(), &document));
        EXPECT_EQ(DeviceLoginStartDocument(head + tag), document);
    }
}

}  // namespace
