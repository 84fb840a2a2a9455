/*
 * Covers geographic fences in three respects: their XML form, the inside flag with the alarms that
 * depend on it, and the question whether a point lies within a boundary. WriteFences and
 * ReadFences carry lists through XML text, and Square builds simple boundaries. Point queries do
 * not work on the fences themselves: PrepareFenceGeometry first turns each boundary into a centre
 * and offsets, and IsPointInsideFence and FindFenceAtPoint read that result. A changed boundary
 * therefore has no effect on queries until the geometry is prepared again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "records/Fences.h"
#include "tests/support/XmlLintCheck.h"

namespace {

// Writes the fences into a "qvx:Fences" root and returns the document's UTF-8 text.
std::string WriteFences(FenceList& fences) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Fences", kQvxNamespaceURI);
    // The same function reads and writes, chosen by the last argument, which is why the list is
    // taken by non-const reference even for writing.
    SerializeFenceList(fences, root, true);
    std::string text;
    document.ToUTF8Text(text);
    return text;
}

// False means that the text gave no root element. Odd or missing content below a valid root still
// returns true, so callers have to check the list itself.
bool ReadFences(const std::string& text, FenceList& fences) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(text);
    if (!root.IsValid()) return false;
    SerializeFenceList(fences, root, false);
    return true;
}

// Vertices are latitude first and run from the south-west corner through south-east and north-east
// to north-west. Square(name, 0, 0, 4) gives (0,0), (0,4), (4,4), (4,0).
SFence Square(const char16_t* name, double south, double west, double size) {
    SFence fence;
    fence.Name = name;
    fence.Boundary = {{south, west}, {south, west + size}, {south + size, west + size}, {south + size, west}};
    return fence;
}

// Starting from an empty geometry list matters: an entry left from an earlier fence would survive
// when the new fence has fewer than three vertices.
SFenceGeometry Prepared(const SFence& fence) {
    FenceGeometryList geometry;
    PrepareFenceGeometry(geometry, FenceList{fence});
    return geometry.at(0);
}

TEST(FencesTest, NewFenceHasDefinedStartingValues) {
    const SFence fence;
    EXPECT_TRUE(fence.Name.empty());
    EXPECT_EQ(fence.Color, 0);
    EXPECT_FALSE(fence.Inside);
    EXPECT_TRUE(fence.Boundary.empty());
    for (const SFenceAction& action : {fence.Entry, fence.Exit}) {
        // The default port index is -1, not 0, so a zero-filled action is not the same as a new
        // one.
        EXPECT_EQ(action.OutputPortIndex, -1);
        EXPECT_EQ(action.OutputPortValue, 0);
        EXPECT_FALSE(action.SMS);
        EXPECT_FALSE(action.Alarm);
    }
}

TEST(FencesTest, FenceListIsWrittenAsGoldenText) {
    SFence fence;
    fence.Name = u"Yard & Gate";
    fence.Color = 16711680;
    fence.Inside = true;
    // Mixed coordinates show the number format: 1 is written without a decimal point and
    // 32.0853412 without extra digits.
    fence.Boundary = {{32.0853412, 34.7818064}, {-0.5, 1}};
    fence.Entry = {2, 1, true, false};
    fence.Exit = {-1, 0, false, true};
    FenceList fences{fence};
    const std::string text = WriteFences(fences);
    EXPECT_EQ(
        text,
        "<qvx:Fences xmlns:qvx=\"urn:quorvex:qvx\">"
        "<qvx:Fence qvx:Color=\"16711680\" qvx:Inside=\"True\" qvx:Name=\"Yard &amp; Gate\">"
        "<qvx:Boundary>"
        "<qvx:Vertex qvx:Latitude=\"32.0853412\" qvx:Longitude=\"34.7818064\"/>"
        "<qvx:Vertex qvx:Latitude=\"-0.5\" qvx:Longitude=\"1\"/>"
        "</qvx:Boundary>"
        "<qvx:Entry qvx:Alarm=\"False\" qvx:SMS=\"True\"><qvx:OutputPort qvx:Index=\"2\" qvx:Value=\"1\"/>"
        "</qvx:Entry>"
        "<qvx:Exit qvx:Alarm=\"True\" qvx:SMS=\"False\"><qvx:OutputPort qvx:Index=\"-1\" qvx:Value=\"0\"/>"
        "</qvx:Exit>"
        "</qvx:Fence></qvx:Fences>");
    // The comparison above only proves that the text equals the literal; this separately asks
    // whether that text is acceptable XML.
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;
}

TEST(FencesTest, FenceListRoundTripsExactly) {
    FenceList fences;
    // The long fractions, and the side of 1e-7 further down, would not survive a writer that
    // rounds to a fixed number of places, and the lists are compared for exact equality.
    fences.push_back(Square(u"North", 51.50072919999, -0.12462729999, 0.001));
    fences.back().Color = -1;
    fences.back().Entry = {7, -3, true, true};
    SFence empty;
    empty.Name = u"<empty>";
    empty.Inside = true;
    fences.push_back(empty);
    // A Hebrew name has to survive the conversion to UTF-8 and back.
    fences.push_back(Square(u"\u05d2\u05d3\u05e8", -33.8567844, 151.213108, 1e-7));
    fences.back().Exit = {0, 1, false, true};

    // The list starts with one default fence, which must be gone afterwards: reading replaces the
    // list instead of appending to it.
    FenceList back{SFence{}};
    ASSERT_TRUE(ReadFences(WriteFences(fences), back));
    EXPECT_EQ(back, fences);
}

// Writing removes the fence elements already under the root but leaves children of other names in
// place. Without the removal, reading back would give four fences instead of one.
TEST(FencesTest, WritingTwiceReplacesTheFences) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Fences", kQvxNamespaceURI);
    root.AddChild(u"qvx:Other", kQvxNamespaceURI);
    FenceList three{Square(u"a", 0, 0, 1), Square(u"b", 0, 0, 1), Square(u"c", 0, 0, 1)};
    SerializeFenceList(three, root, true);
    FenceList one{Square(u"d", 0, 0, 1)};
    SerializeFenceList(one, root, true);
    std::string text;
    document.ToUTF8Text(text);
    EXPECT_EQ(text.find("qvx:Name=\"a\""), std::string::npos);
    EXPECT_NE(text.find("<qvx:Other/>"), std::string::npos);
    FenceList back;
    SerializeFenceList(back, root, false);
    EXPECT_EQ(back, one);
}

TEST(FencesTest, ReadingSkipsOtherChildrenAndToleratesMissingParts) {
    // Elements are matched by their exact name, so "qvx:Fenc" and "qvx:Point" are passed over,
    // leaving two fences and, in the second, two vertices. A vertex without attributes still
    // counts and sits at 0, 0.
    const std::string text =
        "<qvx:Fences xmlns:qvx=\"urn:quorvex:qvx\">"
        "<qvx:Fence qvx:Name=\"bare\"/>"
        "<qvx:Fenc qvx:Name=\"typo\"/>"
        "<qvx:Fence qvx:Color=\"x\"><qvx:Boundary><qvx:Vertex qvx:Latitude=\"4.5\"/><qvx:Point/>"
        "<qvx:Vertex/></qvx:Boundary><qvx:Entry qvx:Alarm=\"yes\"/></qvx:Fence>"
        "</qvx:Fences>";
    FenceList fences;
    ASSERT_TRUE(ReadFences(text, fences));
    ASSERT_EQ(fences.size(), 2u);
    EXPECT_EQ(fences[0].Name, u"bare");
    EXPECT_TRUE(fences[0].Boundary.empty());
    EXPECT_EQ(fences[0].Entry, SFenceAction{});
    EXPECT_EQ(fences[1].Color, 0);  // not a number: the conversion gives 0
    ASSERT_EQ(fences[1].Boundary.size(), 2u);
    EXPECT_EQ(fences[1].Boundary[0], (SFenceVertex{4.5, 0.0}));
    EXPECT_EQ(fences[1].Boundary[1], SFenceVertex{});
    // The reader takes "yes" as true, although the writer produces "True".
    EXPECT_TRUE(fences[1].Entry.Alarm);
    EXPECT_EQ(fences[1].Entry.OutputPortIndex, -1);
}

// Reading merges into the record: a field changes only when its attribute or element is present. A
// caller that wants a clean result has to start from a new SFence.
TEST(FencesTest, ReadingAFenceNeverResetsItsFields) {
    SFence fence = Square(u"kept", 1, 2, 3);
    fence.Color = 9;
    fence.Inside = true;
    fence.Entry = {4, 5, true, true};
    fence.Exit = {6, 7, true, false};
    SFence original = fence;

    CXMLElement document;
    CXMLElementRef element = document.CreateRoot(u"qvx:Fence", kQvxNamespaceURI);
    fence.Serialize(element, false);
    original.Boundary.clear();  // the vertex list alone is replaced: no "qvx:Boundary", no vertices
    EXPECT_EQ(fence, original);

    // Now only the colour and one exit flag are present. The exit action keeps port index 6 and
    // value 7 even though its own element exists, because merging works field by field.
    element.SetAttribute(u"qvx:Color", nullptr, int32_t{12});
    element.AddChild(u"qvx:Exit", kQvxNamespaceURI).SetAttribute(u"qvx:SMS", nullptr, false);
    fence.Serialize(element, false);
    original.Color = 12;
    original.Exit.SMS = false;
    EXPECT_EQ(fence, original);
}

// A missing element is treated as an empty list on reading, so the old fences are cleared. Writing
// to the empty handle leaves the caller's list intact.
TEST(FencesTest, EmptyHandleWritesNothingAndReadsEmptyList) {
    FenceList fences{Square(u"a", 0, 0, 1)};
    SerializeFenceList(fences, CXMLElementRef(), true);
    EXPECT_EQ(fences.size(), 1u);
    SerializeFenceList(fences, CXMLElementRef(), false);
    EXPECT_TRUE(fences.empty());
}

TEST(FencesTest, FenceNameByPosition) {
    const FenceList fences{Square(u"zero", 0, 0, 1), Square(u"one", 0, 0, 1)};
    struct Case {
        int32_t index;
        bool found;
        const char16_t* name;
    };
    // The index is signed, so both ends are tried: 2 is one past the last fence, and the negative
    // values must be refused before they are used as a position.
    const Case cases[] = {{0, true, u"zero"},
                          {1, true, u"one"},
                          {2, false, u"untouched"},
                          {-1, false, u"untouched"},
                          {std::numeric_limits<int32_t>::min(), false, u"untouched"}};
    for (const Case& c : cases) {
        std::u16string name = u"untouched";
        EXPECT_EQ(GetFenceName(fences, c.index, name), c.found) << c.index;
        EXPECT_EQ(name, c.name) << c.index;
    }
}

TEST(FencesTest, AlarmIsActiveForInsideWithEntryAlarmOrOutsideWithExitAlarm) {
    struct Case {
        bool inside;
        bool entryAlarm;
        bool exitAlarm;
        bool active;
    };
    // Only the action matching the current state counts. A device inside a fence that has just an
    // exit alarm gives false, and so does one outside a fence that has just an entry alarm.
    const Case cases[] = {
        {true, true, false, true},   {true, false, true, false}, {false, false, true, true},
        {false, true, false, false}, {true, true, true, true},   {false, false, false, false},
    };
    for (const Case& c : cases) {
        SFence fence;
        fence.Inside = c.inside;
        fence.Entry.Alarm = c.entryAlarm;
        fence.Exit.Alarm = c.exitAlarm;
        // The default fence in front has no alarms, so a true result shows that the search goes on
        // past the first fence and that one active fence is enough.
        EXPECT_EQ(IsFenceAlarmActive(FenceList{SFence{}, fence}), c.active)
            << c.inside << c.entryAlarm << c.exitAlarm;
    }
    EXPECT_FALSE(IsFenceAlarmActive(FenceList{}));
}

TEST(FencesTest, ZoneEventsSetTheInsideFlag) {
    FenceList fences{Square(u"a", 0, 0, 1), Square(u"b", 0, 0, 1)};
    struct Case {
        int32_t type;
        int32_t index;
        bool result;
        bool inside0;
        bool inside1;
    };
    // Type 83 sets the flag and 84 clears it. The result is false for a repeated state or another
    // event type, but true for an index without a fence, so true does not prove that a flag
    // changed.
    const Case steps[] = {
        {83, 0, true, true, false},   // entry: changed
        {83, 0, false, true, false},  // the same entry again: no change
        {84, 5, true, true, false},   // no such fence: nothing changes, true
        {83, -1, true, true, false}, {84, 0, true, false, false},
        {83, 1, true, false, true},  {29, 1, false, false, true},  // not a zone event
        {0, 0, false, false, true},
    };
    // The fences keep their state from one step to the next, so the expected flags hold only in
    // this order.
    for (const Case& step : steps) {
        SCaptureDeviceEvent event;
        event.Type = step.type;
        event.Index = step.index;
        EXPECT_EQ(ApplyZoneEvent(fences, event), step.result) << step.type << " " << step.index;
        EXPECT_EQ(fences[0].Inside, step.inside0);
        EXPECT_EQ(fences[1].Inside, step.inside1);
    }
    FenceList none;
    SCaptureDeviceEvent entry;
    entry.Type = 83;
    entry.Index = 0;
    EXPECT_TRUE(ApplyZoneEvent(none, entry));
}

TEST(FencesTest, CenterIsTheMeanOfTheVertices) {
    double latitude = 7;
    double longitude = 8;
    EXPECT_FALSE(GetFenceCenter({}, latitude, longitude));
    EXPECT_EQ(latitude, 7);
    EXPECT_EQ(longitude, 8);
    // The latitudes 0, 0, 2, 2 average to 1. A single vertex is its own centre, so the
    // three-vertex minimum of the prepared geometry does not apply here.
    ASSERT_TRUE(GetFenceCenter({{0, 0}, {0, 2}, {2, 2}, {2, 0}}, latitude, longitude));
    EXPECT_EQ(latitude, 1);
    EXPECT_EQ(longitude, 1);
    ASSERT_TRUE(GetFenceCenter({{3, -4}}, latitude, longitude));
    EXPECT_EQ(latitude, 3);
    EXPECT_EQ(longitude, -4);
}

TEST(FencesTest, PreparedGeometryHoldsCentreAndOffsets) {
    SFence square;
    square.Boundary = {{0, 0}, {0, 2}, {2, 2}, {2, 0}};
    SFence two;
    two.Boundary = {{5, 5}, {6, 6}};
    FenceGeometryList geometry;
    PrepareFenceGeometry(geometry, FenceList{square, two});
    ASSERT_EQ(geometry.size(), 2u);
    EXPECT_EQ(geometry[0].CenterLatitude, 1);
    EXPECT_EQ(geometry[0].CenterLongitude, 1);
    // Offsets are longitude first, the reverse of the vertices. Vertex (0, 2) with centre (1, 1)
    // lies 1 south and 1 east, which gives {1, -1} as the second point.
    const std::vector<SFencePoint> expected{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    EXPECT_EQ(geometry[0].Offsets, expected);
    EXPECT_TRUE(geometry[1].Offsets.empty());  // new entry, fewer than three vertices

    // Shrinking drops surplus entries; an old entry of a fence now too small is left as it was.
    PrepareFenceGeometry(geometry, FenceList{two});
    ASSERT_EQ(geometry.size(), 1u);
    EXPECT_EQ(geometry[0].Offsets, expected);
    PrepareFenceGeometry(geometry, FenceList{});
    EXPECT_TRUE(geometry.empty());
}

TEST(FencesTest, ZoneQueryOnATableOfPoints) {
    SFence square;  // 2 x 2 degrees, south-west corner at (10, 20)
    square.Boundary = {{10, 20}, {10, 22}, {12, 22}, {12, 20}};
    SFence concave;  // a U opening north: the notch (latitude 1..3, longitude 1..2) is outside
    concave.Boundary = {{0, 0}, {0, 3}, {3, 3}, {3, 2}, {1, 2}, {1, 1}, {3, 1}, {3, 0}};
    SFence circle;  // 72-gon of radius 0.01 degrees around (-33.86, 151.21)
    // Vertices are 5 degrees of angle apart, and the first, at angle 0, lies due east at longitude
    // 151.22, where the vertex case below looks.
    for (int i = 0; i < 72; ++i) {
        const double angle = 2 * std::numbers::pi * i / 72;
        circle.Boundary.push_back({-33.86 + 0.01 * std::sin(angle), 151.21 + 0.01 * std::cos(angle)});
    }
    SFence line;  // too few vertices: contains nothing
    line.Boundary = {{0, 0}, {1, 1}};
    const double nan = std::numeric_limits<double>::quiet_NaN();

    struct Case {
        const char* what;
        const SFence* fence;
        double latitude;
        double longitude;
        bool inside;
    };
    // Points on an edge or a vertex count as inside. Those at (12, 19) and (10, 18) are level with
    // corners of the square but west of it, where counting a shared corner wrongly would report
    // them inside. The notch mouth is outside because no edge joins the two arms there. On the
    // circle's diagonal, 0.0069 each way is a distance of about 0.00976 and 0.0072 about 0.01018,
    // on either side of the radius 0.01.
    const Case cases[] = {
        {"square centre", &square, 11, 21, true},
        {"square near corner", &square, 10.000001, 21.999999, true},
        {"square west of it", &square, 11, 19.999, false},
        {"square north of it", &square, 12.5, 21, false},
        {"square on south edge", &square, 10, 21, true},
        {"square on east edge", &square, 11, 22, true},
        {"square on a vertex", &square, 12, 20, true},
        {"square ray through a vertex", &square, 12, 19, false},
        {"square ray along an edge", &square, 10, 18, false},
        {"concave left arm", &concave, 2, 0.5, true},
        {"concave right arm", &concave, 2, 2.5, true},
        {"concave base", &concave, 0.5, 1.5, true},
        {"concave notch", &concave, 2, 1.5, false},
        {"concave notch floor edge", &concave, 1, 1.5, true},
        {"concave notch side edge", &concave, 2, 1, true},
        {"concave notch mouth", &concave, 3, 1.5, false},
        {"concave outside", &concave, 4, 1.5, false},
        {"circle centre", &circle, -33.86, 151.21, true},
        {"circle just inside", &circle, -33.86 + 0.0099, 151.21, true},
        {"circle diagonal inside", &circle, -33.86 + 0.0069, 151.21 + 0.0069, true},
        {"circle diagonal outside", &circle, -33.86 + 0.0072, 151.21 + 0.0072, false},
        {"circle just outside", &circle, -33.86, 151.21 - 0.0101, false},
        {"circle on a vertex", &circle, -33.86, 151.22, true},
        {"two vertices", &line, 0.5, 0.5, false},
        {"not a number", &square, nan, 21, false},
        {"infinite", &square, 11, std::numeric_limits<double>::infinity(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsPointInsideFence(Prepared(*c.fence), c.latitude, c.longitude), c.inside) << c.what;
    }
}

TEST(FencesTest, FindFenceAtPointGivesTheFirstContainingFence) {
    FenceGeometryList geometry;
    PrepareFenceGeometry(geometry,
                         FenceList{Square(u"a", 0, 0, 1), Square(u"b", 0, 0, 4), Square(u"c", 5, 5, 1)});
    // Point (0.5, 0.5) lies in both "a" and "b", so list order decides and gives 0. Point (3, 3)
    // is only in "b". The result -1 means no fence, also for an empty list.
    EXPECT_EQ(FindFenceAtPoint(geometry, 0.5, 0.5), 0);
    EXPECT_EQ(FindFenceAtPoint(geometry, 3, 3), 1);
    EXPECT_EQ(FindFenceAtPoint(geometry, 5.5, 5.5), 2);
    EXPECT_EQ(FindFenceAtPoint(geometry, -1, -1), -1);
    EXPECT_EQ(FindFenceAtPoint(FenceGeometryList{}, 0, 0), -1);
}

}  // namespace
