/*
 * These tests check both directions of one broadcast-start exchange without a network: an HTTP GET
 * is built from a parameter struct, and raw reply bytes are turned into a result code and a URL.
 * The request tests start from a minimal parameter set, change what they need and inspect the
 * finished text, either whole or by its query part. The reply test runs a table of inputs, with
 * one row for each expected outcome.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/BinaryPacketInfo.h"
#include "server/messages/SocialNetwork1.h"

using social_network::EReplyResult;

namespace {

// Only host and channel id are set; the space in the id makes each request built from it exercise
// percent-escaping.
SSocialNetwork1Parameters Parameters() {
    SSocialNetwork1Parameters parameters;
    parameters.wstrHost = u"broadcast.example";
    parameters.wstrChannelId = u"ch 1";
    return parameters;
}

// Returns the text between the question mark and the space before the protocol version. Without a
// question mark, npos + 1 wraps to 0 and the search starts at the beginning of the request.
std::string QueryOf(const std::string& request) {
    const size_t begin = request.find('?') + 1;
    return request.substr(begin, request.find(' ', begin) - begin);
}

}  // namespace

TEST(PagesSocialNetworkTest, RequestHasTheParametersInOrder) {
    SSocialNetwork1Parameters parameters = Parameters();
    parameters.bRecord = true;
    parameters.wstrDefaultLocation = u"Tallinn";
    parameters.wstrBroadcastName = u"Live & well";
    parameters.wstrDescription = u"d";
    parameters.wstrCategory = u"c";
    parameters.wstrUchgId = u"u";
    std::string request;
    ASSERT_TRUE(social_network::BuildRequest(parameters, nullptr, request));
    EXPECT_EQ(
        request,
        "GET /commonapi/StartBroadcastFromVeltrano?channelID=ch%201&toRecord=1&currentGPSLocation=Tallinn&"
        "broadcastName=Live%20%26%20well&broadcastDescription=d&broadcastCategory=c&uchgId=u HTTP/1.1\r\n"
        "Host: broadcast.example\r\nAccept: text/xml\r\n\r\n");
}

TEST(PagesSocialNetworkTest, TextsAreCutAndEmptyOnesLeftOut) {
    SSocialNetwork1Parameters parameters = Parameters();
    parameters.wstrBroadcastName = std::u16string(150, u'n');
    parameters.wstrDescription = std::u16string(301, u'd');
    // The 29 letters put the two halves of the surrogate pair at units 30 and 31, so a cut by
    // units alone would leave half a character.
    parameters.wstrUchgId = std::u16string(29, u'u') + u"\U0001F600";  // a pair at the cut is dropped whole
    std::string request;
    ASSERT_TRUE(social_network::BuildRequest(parameters, nullptr, request));
    const std::string query = QueryOf(request);
    // The closing ampersand makes the length exact: a 101st letter would stand where it is
    // expected.
    EXPECT_NE(query.find("&broadcastName=" + std::string(100, 'n') + "&"), std::string::npos);
    EXPECT_NE(query.find("&broadcastDescription=" + std::string(300, 'd') + "&"), std::string::npos);
    EXPECT_NE(query.find("&uchgId=" + std::string(29, 'u')), std::string::npos);
    // F0 is the first UTF-8 byte of the dropped character, so its absence shows that no part of it
    // was encoded.
    EXPECT_EQ(query.find("%F0"), std::string::npos);
    EXPECT_EQ(query.find("currentGPSLocation"), std::string::npos);
    EXPECT_EQ(query.find("broadcastCategory"), std::string::npos);
    EXPECT_NE(query.find("toRecord=0"), std::string::npos);
}

TEST(PagesSocialNetworkTest, ValidDevicePositionWinsOverTheDefaultLocation) {
    SSocialNetwork1Parameters parameters = Parameters();
    parameters.wstrDefaultLocation = u"Somewhere";
    SDeviceLocation location;
    location.m_dLatitude = 59.437;
    location.m_dLongitude = 24.7536;
    location.m_dwFlags = 0x8;
    std::string request;
    ASSERT_TRUE(social_network::BuildRequest(parameters, &location, request));
    // Coordinates carry six decimals, so 59.437 becomes 59.437000, and the comma between them is
    // escaped as %2C.
    EXPECT_NE(request.find("currentGPSLocation=59.437000%2C24.753600"), std::string::npos) << request;
    location.m_dwFlags = 0;  // no valid position: the default text
    ASSERT_TRUE(social_network::BuildRequest(parameters, &location, request));
    EXPECT_NE(request.find("currentGPSLocation=Somewhere"), std::string::npos);
}

TEST(PagesSocialNetworkTest, HostThatWouldBreakTheHeaderIsRefused) {
    SSocialNetwork1Parameters parameters = Parameters();
    parameters.wstrHost = u"a.example\r\nX-Injected: 1";
    // The earlier text shows that a refusal leaves the caller's string untouched.
    std::string request = "unchanged";
    EXPECT_FALSE(social_network::BuildRequest(parameters, nullptr, request));
    EXPECT_EQ(request, "unchanged");
}

TEST(PagesSocialNetworkTest, RepliesAreReadOrRefusedWithTheirReason) {
    struct Case {
        std::string reply;
        EReplyResult result;
        std::u16string url;
    };
    // The first row surrounds the URL with whitespace that must be trimmed. The wrong-root row
    // does contain a broadcastURL, so the root has to be judged before that element is accepted.
    const Case cases[] = {
        {"<response><broadcastURL> \t\r\nrtmp://live.example/app/key\r\n </broadcastURL></response>",
         EReplyResult::Ok, u"rtmp://live.example/app/key"},
        {"", EReplyResult::Empty, u""},
        {"not xml", EReplyResult::NotXML, u""},
        {"<error><broadcastURL>x</broadcastURL></error>", EReplyResult::WrongRoot, u""},
        {"<response><other/></response>", EReplyResult::NoBroadcastURL, u""},
    };
    for (const Case& c : cases) {
        std::u16string url;
        std::u16string root;
        EXPECT_EQ(social_network::ParseReply(reinterpret_cast<const uint8_t*>(c.reply.data()),
                                             static_cast<int32_t>(c.reply.size()), url, root),
                  c.result)
            << c.reply;
        // Refused replies must leave the URL empty, including the wrong-root one that carries a
        // value.
        EXPECT_EQ(url, c.url) << c.reply;
    }
}
