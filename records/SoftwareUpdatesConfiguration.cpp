/*
 * Writes and reads the update settings through one shared routine, so both directions use the same
 * child names in the same order.
 */
#include "records/SoftwareUpdatesConfiguration.h"

#include "foundation/TraceFrame.h"
#include "foundation/XMLNamespace.h"
#include "records/XMLFieldHelpers.h"

void CSoftwareUpdatesConfiguration::ToXML(CXMLElementRef parent) {
    TRACE_FRAME("SUC::ToXML");
    CXMLElementRef element = parent.AddChild(u"qvx:SoftwareUpdatesConfig", kQvxNamespaceURI);
    if (element.IsValid()) Serialize(element, true);
}

void CSoftwareUpdatesConfiguration::FromXML(CXMLElementRef element) {
    TRACE_FRAME("SUC::FromXML");
    Serialize(element, false);
}

int32_t CSoftwareUpdatesConfiguration::GetBinaryData(const uint8_t**& /*ppBinaryData*/) { return 0; }

// `write` picks the direction: true copies the fields into the children, false copies the children
// into the fields. The helpers' results are ignored, because a missing child simply keeps its
// field.
void CSoftwareUpdatesConfiguration::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("SUC::Ser");
    SerializeChildText(element, u"qvx:RootDirectory", kQvxNamespaceURI, write, RootDirectory);
    SerializeChildBool(element, u"qvx:EnableSoftwareUpdates", kQvxNamespaceURI, write, EnableSoftwareUpdates);
}
