#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/XMLElement.h"
#include "records/CaptureDeviceEvent.h"

// Fences (geofences): polygons of geographic points with an action for entering and one for leaving.
// A device is given its fences by a command, reports them upward and reports entering and leaving
// each one as zone events (83 "Zone Entry", 84 "Zone Exit"); the relay server keeps each device's last
// fence list. A fence's index is its position in its list. Plain values; one thread at a time.

// One vertex of a fence's boundary, in degrees.
struct SFenceVertex {
    double Latitude = 0.0;
    double Longitude = 0.0;

    bool operator==(const SFenceVertex& other) const = default;
};

// What a device does when it enters or leaves a fence.
struct SFenceAction {
    int32_t OutputPortIndex = -1;  // output port to set; -1: none
    int32_t OutputPortValue = 0;   // value the port is set to
    bool SMS = false;              // send a text message
    bool Alarm = false;            // raise an alarm

    // Writes or reads the action on its "qvx:Entry" / "qvx:Exit" element: attributes "qvx:SMS" and
    // "qvx:Alarm" on it, and a child "qvx:OutputPort" with "qvx:Index" and "qvx:Value". Reading keeps
    // every field whose attribute is missing.
    void Serialize(CXMLElementRef element, bool write);

    bool operator==(const SFenceAction& other) const = default;
};

// One fence ("qvx:Fence"). Every field has a defined starting value: no colour (0), outside, no
// vertices, and entry and exit actions that do nothing.
struct SFence {
    std::u16string Name;
    int32_t Color = 0;                   // colour of the fence as a number
    bool Inside = false;                 // the device is currently inside the fence
    std::vector<SFenceVertex> Boundary;  // the polygon's vertices in order
    SFenceAction Entry;
    SFenceAction Exit;

    // Writes or reads the fence on its "qvx:Fence" element: attributes "qvx:Name", "qvx:Color",
    // "qvx:Inside"; child "qvx:Boundary" with one "qvx:Vertex" per vertex ("qvx:Latitude",
    // "qvx:Longitude", written so that they read back exactly); children "qvx:Entry" and "qvx:Exit".
    // Reading keeps every field whose attribute or element is missing, except Boundary, which is
    // replaced (emptied when "qvx:Boundary" is missing); a vertex attribute that is missing reads as 0.
    void Serialize(CXMLElementRef element, bool write);

    bool operator==(const SFence& other) const = default;
};

using FenceList = std::vector<SFence>;

// A point of a fence relative to the fence's centre, in degrees: X = longitude - CenterLongitude,
// Y = latitude - CenterLatitude.
struct SFencePoint {
    double X = 0.0;
    double Y = 0.0;

    bool operator==(const SFencePoint& other) const = default;
};

// The prepared form of one fence, the input of the inside/outside test. A fence with fewer than three
// vertices has no offsets (and a centre that means nothing); no point is inside it.
struct SFenceGeometry {
    double CenterLatitude = 0.0;
    double CenterLongitude = 0.0;
    std::vector<SFencePoint> Offsets;  // one per vertex, in vertex order
};

// One geometry per fence, in the order of the fences.
using FenceGeometryList = std::vector<SFenceGeometry>;

// Writes the fences as "qvx:Fence" children of `element` (removing the element's old "qvx:Fence"
// children first), or reads them: the list is emptied and one fence, starting from the defaults, is
// appended per child named exactly "qvx:Fence" in document order; other children are skipped. An
// empty handle writes nothing and reads the empty list.
void SerializeFenceList(FenceList& fences, CXMLElementRef element, bool write);

// Copies the name of fence [index] into `name`; false (name untouched) for a negative index or one at
// or past the end.
bool GetFenceName(const FenceList& fences, int32_t index, std::u16string& name);

// True when some fence is inside with an alarm on entry, or outside with an alarm on exit.
bool IsFenceAlarmActive(const FenceList& fences);

// Applies a device event to the Inside flags. A "Zone Entry" (83) or "Zone Exit" (84) event whose
// Index names a fence sets that fence's Inside to (type is 83) and returns whether it changed; a zone
// event whose index names no fence changes nothing and returns true. Every other event type returns
// false and changes nothing.
bool ApplyZoneEvent(FenceList& fences, const SCaptureDeviceEvent& event);

// The arithmetic mean of the vertices' latitudes and of their longitudes; false (outputs untouched)
// for an empty vertex list.
bool GetFenceCenter(const std::vector<SFenceVertex>& vertices, double& latitude, double& longitude);

// Rebuilds `geometryList` for `fences`: resized to the number of fences (surplus entries dropped, new
// ones added without offsets); every fence with at least three vertices gets its centre and one offset
// per vertex. The entry of a fence with fewer vertices is left as it was.
void PrepareFenceGeometry(FenceGeometryList& geometryList, const FenceList& fences);

// The zone query: whether the point (latitude, longitude, degrees) lies inside the prepared fence.
// A point on an edge or a vertex (within kFenceEdgeToleranceDegrees) counts as inside; a fence with
// fewer than three offsets contains no point, and neither does a non-finite point. Concave and
// self-touching polygons are handled by the crossing rule (even-odd). Coordinates are taken as plane
// coordinates: a fence that crosses the 180th meridian is not supported.
bool IsPointInsideFence(const SFenceGeometry& geometry, double latitude, double longitude);

// The index of the first prepared fence that contains the point, or -1 when none does.
int32_t FindFenceAtPoint(const FenceGeometryList& geometryList, double latitude, double longitude);

// A point this close to an edge, in degrees (about 0.1 mm), is on the edge.
constexpr double kFenceEdgeToleranceDegrees = 1e-9;

// Device event types of zone changes.
constexpr int32_t kDeviceEventZoneEntry = 83;
constexpr int32_t kDeviceEventZoneExit = 84;
