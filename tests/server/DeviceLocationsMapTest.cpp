/*
 * Exercises a map that keeps one latest location per device id and writes a summary of them as
 * XML. Locations go in through SetDeviceLocation, which also reports whether the device was new,
 * and come back through GetDeviceLocation or WriteXML. WriteXML takes two callbacks, one that
 * decides whether an id may be seen and one that supplies the device's status. The last test
 * writes and summarises from two threads at once.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "foundation/XMLNamespace.h"
#include "server/collections/DeviceLocationsMap.h"
#include "tests/server/HistoryTestSupport.h"
#include "tests/support/XmlLintCheck.h"

using namespace history_test;

namespace {

// Microseconds since 1970, whereas the GlobalTime values given to At below are whole seconds.
constexpr int64_t kNowUnixUs = 1'700'000'000'000'000;

SDeviceLocation At(uint32_t deviceID, uint32_t flags, double latitude = 1.5, double longitude = -2.0,
                   double height = 12.5, uint64_t globalTime = 0) {
    SDeviceLocation location;
    location.m_dwDeviceID = deviceID;
    location.m_dwFlags = flags;
    location.m_dLatitude = latitude;
    location.m_dLongitude = longitude;
    location.m_dAltitude = height;
    location.m_qwTimestamp = globalTime;
    return location;
}

TEST(DeviceLocationsMapTest, FirstLocationSetsTheNewDeviceFlagAndIsMarkedFirstOnce) {
    FakeSystemClock clock(kNowUnixUs);
    CDeviceLocationsMap map;
    bool bNew = false;
    SDeviceLocation out;
    EXPECT_FALSE(map.GetDeviceLocation(4, out));
    // The map adds 0x100 to the first location it stores for a device, so 0x8 reads back as 0x108.
    map.SetDeviceLocation(At(4, 0x8), bNew);
    EXPECT_TRUE(bNew);
    ASSERT_TRUE(map.GetDeviceLocation(4, out));
    EXPECT_EQ(out.m_dwFlags, 0x108u);
    // A second location replaces the first one whole: the latitude becomes 3.0 and the 0x100 mark
    // is gone.
    map.SetDeviceLocation(At(4, 0x8, 3.0), bNew);
    EXPECT_FALSE(bNew);
    ASSERT_TRUE(map.GetDeviceLocation(4, out));
    EXPECT_EQ(out.m_dwFlags, 0x8u);
    EXPECT_EQ(out.m_dLatitude, 3.0);
}

TEST(DeviceLocationsMapTest, ReceptionTimeIsTheSendersOnlyWithFlag4) {
    FakeSystemClock clock(kNowUnixUs);
    // The map counts reception time in microseconds from 1601, so the offset in seconds is scaled
    // before it is added. The fixed clock is what allows an exact comparison.
    const uint64_t nowUs1601 = static_cast<uint64_t>(kNowUnixUs + kSecondsFrom1601To1970 * 1'000'000);
    CDeviceLocationsMap map;
    bool bNew = false;
    SDeviceLocation out;
    uint64_t reception = 0;
    map.SetDeviceLocation(At(1, 0x4), bNew, 777);
    map.GetDeviceLocation(1, out, &reception);
    EXPECT_EQ(reception, 777u);
    // The same 777 is passed again, but without 0x4 the map ignores it and stamps its own clock.
    map.SetDeviceLocation(At(1, 0x0), bNew, 777);
    map.GetDeviceLocation(1, out, &reception);
    EXPECT_EQ(reception, nowUs1601);
}

TEST(DeviceLocationsMapTest, SummaryWritesVisibleDevicesWithStatusInIdOrder) {
    CDeviceLocationsMap map;
    bool bNew = false;
    // Ids go in as 9, 3, 5, 7, so finding 3 before 9 in the output shows sorting, not insertion
    // order.
    map.SetDeviceLocation(At(9, 0x8 | 0x1 | 0x10, 1.5, -2.0, 12.5, 1'700'000'000), bNew);
    map.SetDeviceLocation(At(3, 0x8 | 0x10, 10, 20, 0, 86'399), bNew);  // no date: under one day
    map.SetDeviceLocation(At(5, 0x8), bNew);                            // may not be seen
    map.SetDeviceLocation(At(7, 0x8), bNew);                            // no last status
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
    map.WriteXML(
        root, [](int32_t id) { return id != 5; },
        [](int32_t id, CCaptureDeviceStatus& status) {
            // Returning false leaves the device out of the summary altogether, even though the
            // first callback let it through.
            if (id == 7) return false;
            if (id == 9) {
                status.Name = u"Front <Door>";
                status.ModemIMEI = u"356938035643809";
            }
            return true;
        });
    std::string xml;
    ASSERT_TRUE(document.ToUTF8Text(xml));
    EXPECT_TRUE(XmlLintAccepts(xml)) << xml;
    const size_t first = xml.find("qvx:DeviceID=\"3\"");
    const size_t second = xml.find("qvx:DeviceID=\"9\"");
    ASSERT_NE(first, std::string::npos) << xml;
    ASSERT_NE(second, std::string::npos) << xml;
    EXPECT_LT(first, second);
    EXPECT_EQ(xml.find("qvx:DeviceID=\"5\""), std::string::npos);
    EXPECT_EQ(xml.find("qvx:DeviceID=\"7\""), std::string::npos);
    EXPECT_NE(xml.find("qvx:Latitude=\"1.500000\""), std::string::npos);
    EXPECT_NE(xml.find("qvx:Longitude=\"-2.000000\""), std::string::npos);
    EXPECT_NE(xml.find("qvx:Height=\"12.5\""), std::string::npos);
    // 1,700,000,000 seconds after 1970 is 2023/11/14 22:13:20 UTC. This match also gives the
    // closing find/rfind comparison its meaning, since with no date at all both would return npos
    // and still be equal.
    EXPECT_NE(xml.find("qvx:GlobalDate=\"2023/11/14\""), std::string::npos);
    EXPECT_NE(xml.find("qvx:GlobalTime=\"22:13:20\""), std::string::npos);
    EXPECT_NE(xml.find("qvx:Name=\"Front &lt;Door&gt;\""), std::string::npos);
    EXPECT_NE(xml.find("qvx:IMEI=\"356938035643809\""), std::string::npos);
    // Device 3's fix carries a time of day only: no date attributes anywhere but on device 9.
    EXPECT_EQ(xml.find("qvx:GlobalDate"), xml.rfind("qvx:GlobalDate"));
}

TEST(DeviceLocationsMapTest, EmptyMapStillWritesTheLocationsElement) {
    CDeviceLocationsMap map;
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
    map.WriteXML(root, nullptr, nullptr);
    std::string xml;
    ASSERT_TRUE(document.ToUTF8Text(xml));
    EXPECT_NE(xml.find("qvx:DeviceLocations"), std::string::npos);
    map.Clear();
    EXPECT_EQ(map.GetCount(), 0u);
}

TEST(DeviceLocationsMapTest, ConcurrentWritersAndSummaries) {
    CDeviceLocationsMap map;
    std::thread writer([&map] {
        // Ids cycle through 0 to 49, so each device is written 40 times and the map must end with
        // 50 entries.
        for (int i = 0; i < 2000; ++i) {
            bool bNew = false;
            map.SetDeviceLocation(At(static_cast<uint32_t>(i % 50), 0x8, i), bNew);
        }
    });
    for (int i = 0; i < 50; ++i) {
        CXMLElement document;
        map.WriteXML(document.CreateRoot(u"qvx:Message", kQvxNamespaceURI), nullptr,
                     [](int32_t, CCaptureDeviceStatus&) { return true; });
    }
    // Joining first ensures that all the writes are counted and that the thread is finished before
    // the map it refers to is destroyed.
    writer.join();
    EXPECT_EQ(map.GetCount(), 50u);
}

}  // namespace
