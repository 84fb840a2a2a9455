/*
 * Fences are carried to and from XML, their inside flags follow zone events, and points are tested
 * against their polygons. One set of serializers serves both directions, chosen by the `write`
 * flag. The point test works on a separate prepared form: PrepareFenceGeometry shifts each polygon
 * to its own centre, and IsPointInsideFence and FindFenceAtPoint read only that form. It must
 * therefore be prepared again after a boundary or the list changes. The point test does not touch
 * the Inside flags; ApplyZoneEvent sets them from events.
 */
#include "records/Fences.h"

#include <cmath>

#include "foundation/TraceFrame.h"
#include "records/ExactDoubleText.h"
#include "records/XMLFieldHelpers.h"

namespace {

constexpr char16_t kFenceElement[] = u"qvx:Fence";
constexpr char16_t kVertexElement[] = u"qvx:Vertex";

// Coordinates go through the exact text form, because six significant digits would shift the
// boundary on every write and read.
void SerializeVertex(SFenceVertex& vertex, CXMLElementRef element, bool write) {
    SerializeAttributeExactDouble(element, u"qvx:Latitude", write, vertex.Latitude);
    SerializeAttributeExactDouble(element, u"qvx:Longitude", write, vertex.Longitude);
}

// Squared distance from (x, y) to the segment from (ax, ay) to (bx, by); a zero-length segment is
// its one point.
double SquaredDistanceToSegment(double x, double y, double ax, double ay, double bx, double by) {
    const double dx = bx - ax;
    const double dy = by - ay;
    const double lengthSquared = dx * dx + dy * dy;
    double t = 0.0;
    // Coinciding ends leave t at 0, which picks that one point and avoids dividing by zero.
    if (lengthSquared > 0.0) {
        t = ((x - ax) * dx + (y - ay) * dy) / lengthSquared;
        // Clamping keeps the nearest point on the segment instead of on its endless line. For the
        // segment (0,0) to (10,0) and the point (13,4), t is 1.3 and becomes 1, so the nearest
        // point is (10,0) and the result 9 + 16 = 25.
        if (t < 0.0) t = 0.0;
        if (t > 1.0) t = 1.0;
    }
    const double cx = ax + t * dx - x;
    const double cy = ay + t * dy - y;
    return cx * cx + cy * cy;
}

}  // namespace

void SFenceAction::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("FEN::SerAct");
    const char16_t* uri = kQvxNamespaceURI;
    // The port numbers sit on a child element, while the two flags belong to the action's own
    // element.
    CXMLElementRef port = element.GetChild(u"qvx:OutputPort", uri, write);
    SerializeAttributeInt(port, u"qvx:Index", uri, write, OutputPortIndex);
    SerializeAttributeInt(port, u"qvx:Value", uri, write, OutputPortValue);
    SerializeAttributeBool(element, u"qvx:SMS", uri, write, SMS);
    SerializeAttributeBool(element, u"qvx:Alarm", uri, write, Alarm);
}

void SFence::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("FEN::Ser");
    const char16_t* uri = kQvxNamespaceURI;
    SerializeAttributeText(element, u"qvx:Name", uri, write, Name);
    SerializeAttributeInt(element, u"qvx:Color", uri, write, Color);
    SerializeAttributeBool(element, u"qvx:Inside", uri, write, Inside);
    SerializeRecordList(kVertexElement, uri, element.GetChild(u"qvx:Boundary", uri, write), write, Boundary,
                        SerializeVertex);
    // Both actions use the same attribute names; only the enclosing element tells them apart.
    Entry.Serialize(element.GetChild(u"qvx:Entry", uri, write), write);
    Exit.Serialize(element.GetChild(u"qvx:Exit", uri, write), write);
}

void SerializeFenceList(FenceList& fences, CXMLElementRef element, bool write) {
    TRACE_FRAME("FEN::SerList");
    SerializeRecordList(kFenceElement, kQvxNamespaceURI, element, write, fences,
                        [](SFence& fence, CXMLElementRef item, bool w) { fence.Serialize(item, w); });
}

bool GetFenceName(const FenceList& fences, int32_t index, std::u16string& name) {
    TRACE_FRAME("FEN::GetName");
    // An empty list fails for index 0 as well, since 0 >= 0.
    if (index < 0 || static_cast<size_t>(index) >= fences.size()) return false;
    name = fences[static_cast<size_t>(index)].Name;
    return true;
}

bool IsFenceAlarmActive(const FenceList& fences) {
    TRACE_FRAME("FEN::IsAlarm");
    for (const SFence& fence : fences) {
        // Only the action for the fence's present side counts: a fence that is outside with an
        // alarm on entry alone does not make the result true.
        if (fence.Inside ? fence.Entry.Alarm : fence.Exit.Alarm) return true;
    }
    return false;
}

bool ApplyZoneEvent(FenceList& fences, const SCaptureDeviceEvent& event) {
    TRACE_FRAME("FEN::ApplyZone");
    if (event.Type != kDeviceEventZoneEntry && event.Type != kDeviceEventZoneExit) return false;
    // True here comes without any flag having changed, so the result can't be read as proof of a
    // change.
    if (event.Index < 0 || static_cast<size_t>(event.Index) >= fences.size()) return true;
    SFence& fence = fences[static_cast<size_t>(event.Index)];
    const bool inside = event.Type == kDeviceEventZoneEntry;
    // A repeated event has no further effect: a second entry for a fence already inside returns
    // false.
    if (fence.Inside == inside) return false;
    fence.Inside = inside;
    return true;
}

// This averages the vertices, not the area, so a repeated vertex pulls the centre towards it. The
// corners (0,0), (0,2), (2,2), (2,0) give (1,1); listing (0,0) again at the end gives (0.8,0.8).
bool GetFenceCenter(const std::vector<SFenceVertex>& vertices, double& latitude, double& longitude) {
    TRACE_FRAME("FEN::Center");
    if (vertices.empty()) return false;
    double latitudeSum = 0.0;
    double longitudeSum = 0.0;
    for (const SFenceVertex& vertex : vertices) {
        latitudeSum += vertex.Latitude;
        longitudeSum += vertex.Longitude;
    }
    const double count = static_cast<double>(vertices.size());
    latitude = latitudeSum / count;
    longitude = longitudeSum / count;
    return true;
}

void PrepareFenceGeometry(FenceGeometryList& geometryList, const FenceList& fences) {
    TRACE_FRAME("FEN::Prepare");
    geometryList.resize(fences.size());
    for (size_t i = 0; i < fences.size(); ++i) {
        const std::vector<SFenceVertex>& boundary = fences[i].Boundary;
        if (boundary.size() < 3) continue;
        SFenceGeometry& geometry = geometryList[i];
        GetFenceCenter(boundary, geometry.CenterLatitude, geometry.CenterLongitude);
        geometry.Offsets.resize(boundary.size());
        for (size_t j = 0; j < boundary.size(); ++j) {
            // X takes longitude and Y latitude, the reverse of the usual argument order. With the
            // centre at latitude 32, longitude 34, a vertex at 33, 36 becomes X = 2, Y = 1.
            geometry.Offsets[j].X = boundary[j].Longitude - geometry.CenterLongitude;
            geometry.Offsets[j].Y = boundary[j].Latitude - geometry.CenterLatitude;
        }
    }
}

bool IsPointInsideFence(const SFenceGeometry& geometry, double latitude, double longitude) {
    TRACE_FRAME("FEN::Inside");
    const std::vector<SFencePoint>& polygon = geometry.Offsets;
    // The size test also keeps `polygon.size() - 1` below from wrapping round on an empty polygon.
    if (polygon.size() < 3 || !std::isfinite(latitude) || !std::isfinite(longitude)) return false;
    const double x = longitude - geometry.CenterLongitude;
    const double y = latitude - geometry.CenterLatitude;
    constexpr double kToleranceSquared = kFenceEdgeToleranceDegrees * kFenceEdgeToleranceDegrees;

    bool inside = false;
    // Starting j at the last vertex makes the closing edge the first one tested, so the boundary
    // needn't repeat its first vertex.
    for (size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
        const SFencePoint& a = polygon[j];
        const SFencePoint& b = polygon[i];
        // Edges are checked before crossings because the strict comparison below would count
        // points on some edges as inside and on others as outside.
        if (SquaredDistanceToSegment(x, y, a.X, a.Y, b.X, b.Y) <= kToleranceSquared) return true;
        // Crossing rule: count the edges that a ray from the point towards +X crosses. The half-open
        // test (one end below or at y, the other above) counts a vertex on the ray exactly once.
        if ((a.Y > y) != (b.Y > y)) {
            // The ends lie on different sides of y, so the divisor is not zero. For a square with
            // corners at ±1 and the point (0,0), the left edge crosses at -1 and is ignored, the
            // right one at 1 flips the flag once: inside.
            const double crossingX = a.X + (y - a.Y) * (b.X - a.X) / (b.Y - a.Y);
            if (x < crossingX) inside = !inside;
        }
    }
    return inside;
}

// Where fences overlap, the earlier one wins. Preparation keeps the list order, so the result is
// also an index into the fence list, and GetFenceName rejects the -1.
int32_t FindFenceAtPoint(const FenceGeometryList& geometryList, double latitude, double longitude) {
    TRACE_FRAME("FEN::FindAt");
    for (size_t i = 0; i < geometryList.size(); ++i) {
        if (IsPointInsideFence(geometryList[i], latitude, longitude)) return static_cast<int32_t>(i);
    }
    return -1;
}
