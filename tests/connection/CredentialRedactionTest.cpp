/*
 * Runs sample texts through RedactCredentials and compares the whole output, so both the masking
 * and the untouched text around it are checked. A second test asks IsCredentialName which names
 * count as credentials. No state is shared between the cases.
 */
#include <gtest/gtest.h>

#include <string>

#include "connection/CredentialRedaction.h"

TEST(CredentialRedactionTest, MasksCredentialElementsAndAttributes) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // Each credential value becomes three asterisks whatever its length, and the quote character
    // around an attribute stays as it was. An element without content, an empty text and a lone
    // "<" come back unchanged.
    const Case cases[] = {
        {"<qvx:Message><qvx:MonitorIdentification><qvx:UserName>anna</qvx:UserName><qvx:Password>s3cret"
         "</qvx:Password></qvx:MonitorIdentification></qvx:Message>",
         "<qvx:Message><qvx:MonitorIdentification><qvx:UserName>anna</qvx:UserName><qvx:Password>***"
         "</qvx:Password></qvx:MonitorIdentification></qvx:Message>"},
        {"<qvx:CaptureDeviceConfiguration qvx:DeviceID=\"5\" qvx:Password=\"pw\" "
         "qvx:SMSCommandAuthCode='1234' qvx:ConfigPassword=\"c\"/>",
         "<qvx:CaptureDeviceConfiguration qvx:DeviceID=\"5\" qvx:Password=\"***\" "
         "qvx:SMSCommandAuthCode='***' qvx:ConfigPassword=\"***\"/>"},
        {"<qvx:Encryption qvx:Key=\"abc\"/>", "<qvx:Encryption qvx:Key=\"***\"/>"},
        {"<qvx:Password/>", "<qvx:Password/>"},
        {"<a>no secrets here</a>", "<a>no secrets here</a>"},
        // Cut texts: the credential runs to the end and is masked whole.
        {"<qvx:Password>half", "<qvx:Password>***"},
        {"<x qvx:Password=\"half", "<x qvx:Password=\"***"},
        {"<qvx:Password qvx:a='1'>pw</qvx:Password>", "<qvx:Password***</qvx:Password>"},
        // Masked wherever it stands, also where a tag scanner would see another attribute's value.
        {"<a b=\"<qvx:Password>pw</qvx:Password>\"/>", "<a b=\"<qvx:Password>***</qvx:Password>\"/>"},
        {"<a b='x Password=\"pw\"'/>", "<a b='x Password=\"***\"'/>"},
        {"<q\"ux=\"u\"><qvx:Password>pw</qvx:Password>", "<q\"ux=\"u\"><qvx:Password>***</qvx:Password>"},
        {"", ""},
        {"<", "<"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, RedactCredentials(c.input)) << c.input;
}

// The prefix before the colon and the letter case do not matter. A longer name ending in the word
// still counts, as RemotePASSWORD does, while Keyboard shows that merely starting with Key is not
// enough.
TEST(CredentialRedactionTest, NamesCredentialsByTheirLocalPart) {
    EXPECT_TRUE(IsCredentialName("qvx:Password"));
    EXPECT_TRUE(IsCredentialName("RemotePASSWORD"));
    EXPECT_TRUE(IsCredentialName("qvx:SMSCommandAuthCode"));
    EXPECT_TRUE(IsCredentialName("Key"));
    EXPECT_FALSE(IsCredentialName("qvx:Keyboard"));
    EXPECT_FALSE(IsCredentialName("qvx:UserName"));
}
