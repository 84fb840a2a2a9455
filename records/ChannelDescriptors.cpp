/*
 * Converts audio and video channel descriptors to and from XML. Each ToXML adds a child to the
 * parent and each FromXML looks for one, then both hand the element to the routine for their kind,
 * which handles the common fields through SerializeHead before its own. The `write` flag selects
 * the direction, so names and fields are listed once for both.
 */
#include "records/ChannelDescriptors.h"

#include "foundation/TraceFrame.h"
#include "records/XMLFieldHelpers.h"

namespace {

const char16_t* const kUri = kQvxNamespaceURI;

// The shared first part, in write order: name, bit rate, compression algorithm, index.
void SerializeHead(SChannelInfo& info, CXMLElementRef element, bool write) {
    SerializeChildText(element, u"qvx:Name", kUri, write, info.Name);
    SerializeChildInt(element, u"qvx:Bitrate", kUri, write, info.Bitrate);
    SerializeEnumChild(element, u"qvx:CompressionAlgorithm", kUri, write, g_CompressionAlgorithms,
                       info.CompressionAlgorithm);
    // The index is an attribute of the channel element, whereas the other shared fields are child
    // elements.
    SerializeAttributeInt(element, u"qvx:Index", kUri, write, info.Index);
}

void SerializeAudio(SAudioChannelInfo& info, CXMLElementRef element, bool write) {
    SerializeHead(info, element, write);
    SerializeChildInt(element, u"qvx:SampleRate", kUri, write, info.SampleRate);
    SerializeChildInt(element, u"qvx:NumberOfChannels", kUri, write, info.NumberOfChannels);
    SerializeChildInt(element, u"qvx:ChannelSampleSize", kUri, write, info.ChannelSampleSize);
}

void SerializeVideo(SVideoChannelInfo& info, CXMLElementRef element, bool write) {
    SerializeHead(info, element, write);
    // Width and height share one child element, so it is fetched once and used for both
    // attributes.
    CXMLElementRef imageSize = element.GetChild(u"qvx:ImageSize", kUri, write);
    SerializeAttributeInt(imageSize, u"qvx:Width", kUri, write, info.Width);
    SerializeAttributeInt(imageSize, u"qvx:Height", kUri, write, info.Height);
    SerializeChildInt(element, u"qvx:FrameRate", kUri, write, info.FrameRate);
    SerializeChildBool(element, u"qvx:Deinterlace", kUri, write, info.Deinterlace);
    SerializeAttributeInt(element, u"qvx:Rotation", kUri, write, info.Rotation);
}

}  // namespace

void SAudioChannelInfo::ToXML(CXMLElementRef parent) const {
    TRACE_FRAME("ACI::ToXML");
    CXMLElementRef element = parent.AddChild(u"qvx:AudioChannel", kUri);
    if (!element.IsValid()) return;
    SAudioChannelInfo copy = *this;  // the shared routine takes the fields by reference
    SerializeAudio(copy, element, true);
}

bool SAudioChannelInfo::FromXML(CXMLElementRef parent) {
    TRACE_FRAME("ACI::FromXML");
    // Only one matching child is read, so a parent that holds several audio channels yields just
    // the first through this method.
    CXMLElementRef element = parent.FindChild(u"qvx:AudioChannel");
    if (!element.IsValid()) return false;
    SerializeAudio(*this, element, false);
    return true;
}

void SVideoChannelInfo::ToXML(CXMLElementRef parent) const {
    TRACE_FRAME("VCI::ToXML");
    CXMLElementRef element = parent.AddChild(u"qvx:VideoChannel", kUri);
    if (!element.IsValid()) return;
    // This method is const, but SerializeVideo needs a modifiable reference because it also reads.
    SVideoChannelInfo copy = *this;
    SerializeVideo(copy, element, true);
}

bool SVideoChannelInfo::FromXML(CXMLElementRef parent) {
    TRACE_FRAME("VCI::FromXML");
    CXMLElementRef element = parent.FindChild(u"qvx:VideoChannel");
    // The test comes before any member is touched, so a failed read leaves the descriptor as it
    // was.
    if (!element.IsValid()) return false;
    SerializeVideo(*this, element, false);
    return true;
}
