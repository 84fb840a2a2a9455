/*
 * Checks how ParseDeviceInterfacePath splits a path made of the DeviceInterface prefix, a device
 * id, a service and a rest. A service given as a number becomes that number minus one, while a
 * service given as a name goes through a resolver that the caller passes in. One table drives the
 * accepted and the refused forms, and the other tests swap the resolver for lambdas that count
 * their calls or keep the name they were given.
 */
#include <gtest/gtest.h>

#include <string>

#include "sensors/DeviceInterfacePath.h"

namespace {

using R = EDeviceInterfacePathResult;

// Device 58 has the web interfaces "KOLT" (0) and "Other" (1); no other device has any.
int32_t Resolve(int32_t deviceId, const std::u16string& name) {
    // A result of -1 stands for an unknown name. The parser turns it into kUnknownService, as the
    // rows for device 59 and for the lower-case name show.
    if (deviceId != 58) return -1;
    if (name == u"KOLT") return 0;
    if (name == u"Other") return 1;
    return -1;
}

// Service number 2 in /DeviceInterface/58/2/x/y gives index 1, and the slash in front of x stays
// part of Rest. The service has to be closed by a slash, so /DeviceInterface/58/1 is refused
// although /DeviceInterface/58/1/ is accepted.
TEST(DeviceInterfacePathTest, TableOfPaths) {
    const struct {
        std::string path;
        R result;
        int32_t deviceId;
        int32_t serviceIndex;
        std::string rest;
    } cases[] = {
        {"/DeviceInterface/58/1/", R::kOk, 58, 0, "/"},
        {"/DeviceInterface/58/1/main_devices?address=5", R::kOk, 58, 0, "/main_devices?address=5"},
        {"/DeviceInterface/58/2/x/y", R::kOk, 58, 1, "/x/y"},
        {"/DeviceInterface/58/0/", R::kOk, 58, -1, "/"},  // number 0: an index no device has
        {"/DeviceInterface/58/KOLT/main_devices", R::kOk, 58, 0, "/main_devices"},
        {"/DeviceInterface/58/Other/", R::kOk, 58, 1, "/"},
        {"/DeviceInterface/2147483647/1/", R::kOk, 2147483647, 0, "/"},
        {"/DeviceInterface/0/1/", R::kOk, 0, 0, "/"},
        {"/DeviceInterface/58/kolt/", R::kUnknownService, 0, 0, ""},  // names are case-sensitive
        {"/DeviceInterface/59/KOLT/", R::kUnknownService, 0, 0, ""},
        {"/DeviceInterface/58/KOLT", R::kUnknownService, 0, 0, ""},
        {"/DeviceInterface/58//x", R::kUnknownService, 0, 0, ""},
        {"/DeviceInterface/58/1", R::kBadServiceNumber, 0, 0, ""},
        {"/DeviceInterface/58/1x/", R::kBadServiceNumber, 0, 0, ""},
        {"/DeviceInterface/58/99999999999/", R::kBadServiceNumber, 0, 0, ""},
        {"/DeviceInterface/58", R::kNoService, 0, 0, ""},
        {"/DeviceInterface/58?x=1", R::kNoService, 0, 0, ""},
        {"/DeviceInterface/2147483648/1/", R::kBadDeviceId, 0, 0, ""},
        {"/DeviceInterface/-5/1/", R::kBadDeviceId, 0, 0, ""},
        {"/DeviceInterface//1/", R::kBadDeviceId, 0, 0, ""},
        {"/DeviceInterface/", R::kBadDeviceId, 0, 0, ""},
        {"/DeviceInterface", R::kNotDeviceInterface, 0, 0, ""},
        {"/deviceinterface/58/1/", R::kNotDeviceInterface, 0, 0, ""},
        {"/main_devices", R::kNotDeviceInterface, 0, 0, ""},
        {"", R::kNotDeviceInterface, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SDeviceInterfacePath out;
        // The sentinel makes a write to Rest visible: a refused path has to leave it as it was.
        out.Rest = "untouched";
        EXPECT_EQ(ParseDeviceInterfacePath(c.path.data(), c.path.size(), Resolve, &out), c.result) << c.path;
        if (c.result != R::kOk) {
            EXPECT_EQ(out.Rest, "untouched") << c.path;
            continue;
        }
        EXPECT_EQ(out.DeviceId, c.deviceId) << c.path;
        EXPECT_EQ(out.ServiceIndex, c.serviceIndex) << c.path;
        EXPECT_EQ(out.Rest, c.rest) << c.path;
    }
}

TEST(DeviceInterfacePathTest, ReadsOnlyTheGivenLengthAndResolvesNamesOnce) {
    // The bytes after `length` would make the path valid; they must not be read.
    const std::string text = "/DeviceInterface/58/1/";
    SDeviceInterfacePath out;
    // Dropping one character leaves /DeviceInterface/58/1, whose service number has no closing
    // slash.
    EXPECT_EQ(ParseDeviceInterfacePath(text.data(), text.size() - 1, Resolve, &out), R::kBadServiceNumber);

    int calls = 0;
    const std::string named = "/DeviceInterface/58/KOLT/a/b/c";
    const auto counting = [&calls](int32_t deviceId, const std::u16string& name) {
        ++calls;
        return Resolve(deviceId, name);
    };
    ASSERT_EQ(ParseDeviceInterfacePath(named.data(), named.size(), counting, &out), R::kOk);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(out.Rest, "/a/b/c");
    // Without a resolver every name is unknown.
    EXPECT_EQ(ParseDeviceInterfacePath(named.data(), named.size(), {}, &out), R::kUnknownService);
}

TEST(DeviceInterfacePathTest, ServiceNamesAreReadAsUtf8) {
    std::u16string seen;
    const auto record = [&seen](int32_t, const std::u16string& name) {
        seen = name;
        // The resolver's answer is taken as the index itself, so 3 stays 3; the minus one applies
        // to numbers in the path only.
        return 3;
    };
    // The name is the five UTF-8 bytes C3 A9 74 C3 A9, which have to reach the resolver as three
    // UTF-16 units.
    const std::string path = "/DeviceInterface/7/\xC3\xA9t\xC3\xA9/";
    SDeviceInterfacePath out;
    ASSERT_EQ(ParseDeviceInterfacePath(path.data(), path.size(), record, &out), R::kOk);
    EXPECT_EQ(seen, u"\u00E9t\u00E9");
    EXPECT_EQ(out.ServiceIndex, 3);
}

}  // namespace
