/*
 * Converts the whole device record to and from one configuration element and answers lookups over
 * its lists. Writing and reading run the same section routines with the flag set or cleared, so
 * each field's name and place is stated once. Sections may share a container element: one writes
 * the list inside it and a later one adds attributes, which is why containers are fetched by name.
 * The lookups are linear searches that give an index or -1, while the getters by index check the
 * range before they touch an output.
 */
#include "records/CaptureDeviceConfiguration.h"

#include <algorithm>

#include "foundation/TraceFrame.h"
#include "records/XMLFieldHelpers.h"

// Two numbers appear twice: "True" reads as 1 just as "Yes" does. Keep the aliases after the main
// names, so that a search by number from the top meets "No" and "Yes" first.
const SEnumName g_VideoRotationNames[] = {
    {0, u"No"}, {1, u"Yes"}, {2, u"Viewer Only"}, {0, u"False"}, {1, u"True"},
};

const SEnumName g_CellularModeNames[] = {{0, u"None"}, {1, u"Base"}, {2, u"Assisted"}};

namespace {

const char16_t* const kUri = kQvxNamespaceURI;
// Shared by both writing routines, so the full and the shorter form carry the same element name.
constexpr char16_t kConfigElement[] = u"qvx:CaptureDeviceConfig";

// Compression algorithm numbers as "qvx:CompressionAlgorithm" children of `container`, each with the
// algorithm's name as its text. A number without a name is left out; a child with an unknown name is
// skipped when reading.
void SerializeAlgorithmList(CXMLElementRef container, bool write, std::vector<int32_t>& list) {
    constexpr char16_t kItem[] = u"qvx:CompressionAlgorithm";
    if (write) {
        // Old items go first, so writing into a container that already holds a list replaces it
        // instead of appending to it.
        container.RemoveChildren(kItem);
        if (!container.IsValid()) return;
        for (int32_t& algorithm : list) {
            // The name lookup writes straight into an element, so the child is added before it is
            // known whether the number has a name. On failure the child just added is the last one
            // and is taken out again. A list of three numbers whose second has no name thus yields
            // two children, and reading them back gives a list of two.
            if (!SerializeEnumText(container.AddChild(kItem, kUri), true, g_CompressionAlgorithms,
                                   algorithm)) {
                container.RemoveLastChild();
            }
        }
        return;
    }
    // Clearing before the walk means that a container without matching children leaves an empty
    // list, not the previous one.
    list.clear();
    std::u16string name;
    for (CXMLElementRef child = container.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        // The container may hold other elements; those whose name differs from the prefixed item
        // name are passed over.
        if (!child.GetName(name) || name != kItem) continue;
        // Starts afresh for each child, and the number is appended only when the name was found,
        // so this 0 does not enter the list for an unknown name. Duplicates are kept, in document
        // order.
        int32_t algorithm = 0;
        if (SerializeEnumText(child, false, g_CompressionAlgorithms, algorithm)) list.push_back(algorithm);
    }
}

// All the control lists share the item name "qvx:Control" and differ only in their container, so
// `containerName` must be distinct for each list.
void SerializeControls(CXMLElementRef element, const char16_t* containerName, bool write,
                       std::vector<SDeviceControlInfo>& list) {
    SerializeEntryList(element, containerName, u"qvx:Control", write, list);
}

template <class T>
bool InRange(const std::vector<T>& list, int32_t i) {
    // The sign is tested before the cast, so the size comparison sees only non-negative values.
    // With three entries, 0 to 2 pass while -1 and 3 fail; an empty list refuses every index.
    return i >= 0 && static_cast<size_t>(i) < list.size();
}

// The member pointer selects the video or the audio list of the port, so both public getters share
// this code. The range check comes before the clear, which is what keeps the caller's set intact
// on failure. The set sorts the indices and drops repeats: 3, 1, 3 comes out as 1, 3.
bool GetChannels(const std::vector<SInputPortInfo>& ports, int32_t i,
                 std::vector<int32_t> SInputPortInfo::*member, std::set<int32_t>& channels) {
    if (!InRange(ports, i)) return false;
    channels.clear();
    const std::vector<int32_t>& indices = ports[i].*member;
    channels.insert(indices.begin(), indices.end());
    return true;
}

}  // namespace

// Takes the parent and adds the element itself, whereas FromXML expects the configuration element.
// If the element cannot be added, nothing is written and the caller gets no signal.
void CCaptureDeviceConfiguration::ToXML(CXMLElementRef parent) {
    TRACE_FRAME("CDC::ToXML");
    CXMLElementRef element = parent.AddChild(kConfigElement, kUri);
    if (!element.IsValid()) return;
    SerializeDeviceSection(element, true);
    SerializeCapabilitiesSection(element, true);
    SerializeGeneralSection(element, true);
}

// The element's name is not checked here. When the shorter form from WriteDeviceSection is read
// into a filled record, the single fields of the general section keep their old values, but
// PtzProtocols is emptied because its container is missing.
void CCaptureDeviceConfiguration::FromXML(CXMLElementRef element) {
    TRACE_FRAME("CDC::FromXML");
    SerializeDeviceSection(element, false);
    SerializeCapabilitiesSection(element, false);
    SerializeGeneralSection(element, false);
}

// The record has no binary part: the pointer argument is left unassigned, so a caller must go by
// the returned 0.
int32_t CCaptureDeviceConfiguration::GetBinaryData(const uint8_t**& /*ppBinaryData*/) {
    TRACE_FRAME("CDC::GBD");
    return 0;
}

// The section a field is serialized in decides whether it appears in this shorter form, so moving
// a field out of the general section also adds it to this output.
void CCaptureDeviceConfiguration::WriteDeviceSection(CXMLElementRef parent) {
    TRACE_FRAME("CDC::WDS");
    CXMLElementRef element = parent.AddChild(kConfigElement, kUri);
    if (!element.IsValid()) return;
    SerializeDeviceSection(element, true);
    SerializeCapabilitiesSection(element, true);
}

void CCaptureDeviceConfiguration::SerializeDeviceSection(CXMLElementRef element, bool write) {
    TRACE_FRAME("CDC::SDS");
    SerializeAttributeText(element, u"qvx:DeviceModel", kUri, write, DeviceModel);
    SerializeAttributeText(element, u"qvx:SoftwareVersion", kUri, write, SoftwareVersion);
    SerializeAttributeInt(element, u"qvx:DeviceID", kUri, write, DeviceID);
    SerializeAttributeText(element, u"qvx:HardwareID", kUri, write, HardwareID);
    SerializeAttributeText(element, u"qvx:Password", kUri, write, Password);

    // When writing, the container is created if needed; when reading, a missing one gives an empty
    // handle and the quantities keep their values.
    CXMLElementRef video = element.GetChild(u"qvx:VideoChannels", kUri, write);
    SerializeAttributeInt(video, u"qvx:Quantity", kUri, write, VideoChannelsQuantity);
    SerializeAttributeInt(video, u"qvx:NumEncodersPerChannel", kUri, write, NumEncodersPerChannel);

    CXMLElementRef audio = element.GetChild(u"qvx:AudioChannels", kUri, write);
    SerializeAttributeInt(audio, u"qvx:Quantity", kUri, write, AudioChannelsQuantity);
    SerializeAttributeInt(audio, u"qvx:SubChannels", kUri, write, AudioSubChannels);

    CXMLElementRef ptz = element.GetChild(u"qvx:PtzEngines", kUri, write);
    SerializeAttributeInt(ptz, u"qvx:PortNumber", kUri, write, PtzPortNumber);
    SerializeAttributeInt(ptz, u"qvx:SerialComBaudRate", kUri, write, PtzSerialComBaudRate);
    SerializeAttributeInt(ptz, u"qvx:MaxNumberOfPtzStoredLocations", kUri, write,
                          MaxNumberOfPtzStoredLocations);
    // Works on the same "qvx:PtzEngines" element whose attributes were handled just above. Only
    // its "qvx:PtzEngine" children are replaced, so the attributes stay.
    SerializeEntryList(element, u"qvx:PtzEngines", u"qvx:PtzEngine", write, PtzEngines);

    SerializeEntryList(element, u"qvx:InputPorts", u"qvx:InputPort", write, InputPorts);
    SerializeEntryList(element, u"qvx:OutputPorts", u"qvx:OutputPort", write, OutputPorts);
    SerializeTextList(u"qvx:DiagnosticType", element.GetChild(u"qvx:DiagnosticTypes", kUri, write), write,
                      DiagnosticTypes);
}

void CCaptureDeviceConfiguration::SerializeCapabilitiesSection(CXMLElementRef element, bool write) {
    TRACE_FRAME("CDC::SCS");
    CXMLElementRef audioOut = element.GetChild(u"qvx:AudioOutChannels", kUri, write);
    SerializeAttributeInt(audioOut, u"qvx:Quantity", kUri, write, AudioOutChannelsQuantity);
    SerializeAttributeInt(audioOut, u"qvx:SubChannels", kUri, write, AudioOutSubChannels);

    // The default size is stored as a full entry of its own, not as an index into ImageSizes, so
    // the two can disagree after a read. Nothing here reconciles them; a caller that needs a
    // listed default calls EnsureDefaultImageSize afterwards.
    DefaultImageSize.Serialize(element.GetChild(u"qvx:DefaultImageSize", kUri, write), write);
    SerializeEntryList(element, u"qvx:ImageSizes", u"qvx:ImageSize", write, ImageSizes);
    SerializeIntList(u"qvx:SampleRate", kUri, element.GetChild(u"qvx:AudioSampleRates", kUri, write), write,
                     AudioSampleRates);
    // Video and audio lists use the same item name and the same name table; the container alone
    // separates them.
    SerializeAlgorithmList(element.GetChild(u"qvx:VideoCompressionAlgorithms", kUri, write), write,
                           VideoCompressionAlgorithms);
    SerializeAlgorithmList(element.GetChild(u"qvx:AudioCompressionAlgorithms", kUri, write), write,
                           AudioCompressionAlgorithms);
    SerializeEnumChild(element, u"qvx:DefaultVideoCompressionAlgorithm", kUri, write, g_CompressionAlgorithms,
                       DefaultVideoCompressionAlgorithm);
    SerializeEnumChild(element, u"qvx:DefaultAudioCompressionAlgorithm", kUri, write, g_CompressionAlgorithms,
                       DefaultAudioCompressionAlgorithm);

    // These values are child elements, not attributes of the main element. Changing the helper for
    // one of them would change its place in the XML, and documents already written would no longer
    // supply that field.
    SerializeChildInt(element, u"qvx:MaxVideoBitrate", kUri, write, MaxVideoBitrate);
    SerializeChildInt(element, u"qvx:MinAudioBitrate", kUri, write, MinAudioBitrate);
    SerializeChildInt(element, u"qvx:MaxAudioBitrate", kUri, write, MaxAudioBitrate);
    SerializeChildInt(element, u"qvx:DefaultVideoBitrate", kUri, write, DefaultVideoBitrate);
    SerializeChildInt(element, u"qvx:DefaultAudioBitrate", kUri, write, DefaultAudioBitrate);
    SerializeChildInt(element, u"qvx:MaxVideoFrameRate", kUri, write, MaxVideoFrameRate);
    SerializeChildInt(element, u"qvx:DefaultVideoFrameRate", kUri, write, DefaultVideoFrameRate);
    SerializeChildBool(element, u"qvx:DefaultInterlacedFrames", kUri, write, DefaultInterlacedFrames);
    SerializeChildBool(element, u"qvx:HasVideoFrameText", kUri, write, HasVideoFrameText);
    SerializeChildBool(element, u"qvx:HasVisualMotionDetection", kUri, write, HasVisualMotionDetection);
    SerializeChildBool(element, u"qvx:HasFrameSyncDetection", kUri, write, HasFrameSyncDetection);
    SerializeChildInt(element, u"qvx:DefaultAudioSampleRate", kUri, write, DefaultAudioSampleRate);
    SerializeChildInt(element, u"qvx:DefaultNumberOfAudioChannels", kUri, write,
                      DefaultNumberOfAudioChannels);
    SerializeChildInt(element, u"qvx:DefaultAudioChannelSampleSize", kUri, write,
                      DefaultAudioChannelSampleSize);

    // An empty element kept for older readers; nothing is read from it.
    if (write) element.GetChild(u"qvx:Capabilities", kUri, true);

    SerializeEnumAttribute(element, u"qvx:VideoRotation", kUri, write, g_VideoRotationNames, VideoRotation);
    SerializeChildInt(element, u"qvx:Timestamp", kUri, write, Timestamp);

    SerializeControls(element, u"qvx:AudioControls", write, AudioControls);
    SerializeControls(element, u"qvx:AudioOutControls", write, AudioOutControls);
    SerializeControls(element, u"qvx:VideoControls", write, VideoControls);
    SerializeControls(element, u"qvx:VideoEncoderControls", write, VideoEncoderControls);
    SerializeControls(element, u"qvx:DeviceControls", write, DeviceControls);
    // Lists are read in document order, so the indices used by FindWebInterface and
    // GetWebInterfaceAccessLevel follow the order of the elements.
    SerializeEntryList(element, u"qvx:WebInterfaces", u"qvx:WebInterface", write, WebInterfaces);
    SerializeEntryList(element, u"qvx:DiagnosticChannels", u"qvx:DiagnosticChannel", write,
                       DiagnosticChannels);

    CXMLElementRef serial = element.GetChild(u"qvx:SerialPorts", kUri, write);
    SerializeAttributeInt(serial, u"qvx:Quantity", kUri, write, SerialPortsQuantity);
    SerializeAttributeInt(serial, u"qvx:DefaultBaudRate", kUri, write, DefaultBaudRate);
}

void CCaptureDeviceConfiguration::SerializeGeneralSection(CXMLElementRef element, bool write) {
    TRACE_FRAME("CDC::SGS");
    SerializeAttributeText(element, u"qvx:SMSCommandAuthCode", kUri, write, SMSCommandAuthCode);
    SerializeAttributeText(element, u"qvx:ConfigPassword", kUri, write, ConfigPassword);
    SerializeAttributeText(element, u"qvx:ProductName", kUri, write, ProductName);
    SerializeAttributeBool(element, u"qvx:CanDisableConsole", kUri, write, CanDisableConsole);
    SerializeAttributeInt(element, u"qvx:CustomizationCode", kUri, write, CustomizationCode);

    CXMLElementRef gps = element.GetChild(u"qvx:GPS", kUri, write);
    SerializeAttributeBool(gps, u"qvx:Enable", kUri, write, GPSEnable);
    SerializeAttributeBool(gps, u"qvx:Reset", kUri, write, GPSReset);
    // Three different elements carry a "qvx:Enable" attribute: the GPS element, its
    // "qvx:Standalone" child and "qvx:MotionEstimation". The handle passed in is what keeps the
    // flags apart, so the nested ones must start from `gps`.
    SerializeAttributeBool(gps.GetChild(u"qvx:Standalone", kUri, write), u"qvx:Enable", kUri, write,
                           StandaloneEnable);
    SerializeEnumAttribute(gps.GetChild(u"qvx:Cellular", kUri, write), u"qvx:Mode", kUri, write,
                           g_CellularModeNames, CellularMode);

    SerializeAttributeBool(element.GetChild(u"qvx:MotionEstimation", kUri, write), u"qvx:Enable", kUri, write,
                           MotionEstimationEnable);

    // The port list elements of the device section, found by name: they carry these attributes too.
    CXMLElementRef inputs = element.GetChild(u"qvx:InputPorts", kUri, write);
    SerializeAttributeInt(inputs, u"qvx:BaseAddress", kUri, write, InputPortsBaseAddress);
    SerializeAttributeInt(inputs, u"qvx:ProbeTime", kUri, write, ProbeTime);
    CXMLElementRef outputs = element.GetChild(u"qvx:OutputPorts", kUri, write);
    SerializeAttributeInt(outputs, u"qvx:BaseAddress", kUri, write, OutputPortsBaseAddress);
    SerializeAttributeInt(outputs, u"qvx:ResetIndex", kUri, write, ResetIndex);
    SerializeAttributeInt(outputs, u"qvx:PowerIndex", kUri, write, PowerIndex);

    CXMLElementRef protocols = element.GetChild(u"qvx:PtzProtocols", kUri, write);
    // The index is not compared with the protocol list. Reading an element without this container
    // keeps the old index while the list becomes empty, so check the list's size before using the
    // index on it.
    SerializeAttributeInt(protocols, u"qvx:Index", kUri, write, PtzProtocolIndex);
    SerializeTextList(u"qvx:Protocol", protocols, write, PtzProtocols);
}

bool CCaptureDeviceConfiguration::RemovePasswords() {
    TRACE_FRAME("CDC::RP");
    // Must be worked out before the clears, which would make it false in every case.
    // ConfigPassword does not count: a record holding only that one returns false.
    const bool hadPassword = !Password.empty() || !SMSCommandAuthCode.empty();
    Password.clear();
    SMSCommandAuthCode.clear();
    return hadPassword;
}

int32_t CCaptureDeviceConfiguration::FindAudioSampleRateIndex(int32_t rate) const {
    TRACE_FRAME("CDC::FASRI");
    // The distance from the start is the index: with rates 8000, 16000, 16000 a search for 16000
    // gives 1. Only exact matches count; no nearest rate is chosen.
    const auto found = std::find(AudioSampleRates.begin(), AudioSampleRates.end(), rate);
    return found == AudioSampleRates.end() ? -1 : static_cast<int32_t>(found - AudioSampleRates.begin());
}

int32_t CCaptureDeviceConfiguration::FindImageSizeIndex(int32_t width, int32_t height) const {
    TRACE_FRAME("CDC::FISI");
    for (size_t i = 0; i < ImageSizes.size(); ++i) {
        // Both dimensions must match in the same entry. With 640x480 and 1280x720 listed, 1280x720
        // gives 1, while 1280x480 gives -1. Name and frame rate play no part.
        if (ImageSizes[i].Width == width && ImageSizes[i].Height == height) return static_cast<int32_t>(i);
    }
    return -1;
}

bool CCaptureDeviceConfiguration::GetImageSize(int32_t i, std::u16string& name, int32_t& width,
                                               int32_t& height, int32_t& maxFrameRate) const {
    TRACE_FRAME("CDC::GIS");
    if (!InRange(ImageSizes, i)) return false;
    const SImageSizeInfo& size = ImageSizes[i];
    name = size.Name;
    width = size.Width;
    height = size.Height;
    maxFrameRate = size.MaxVideoFrameRate;
    return true;
}

void CCaptureDeviceConfiguration::EnsureDefaultImageSize() {
    TRACE_FRAME("CDC::EDIS");
    // The emptiness test guards front(), which is undefined on an empty vector. With a default of
    // 0x0 and a list starting with 640x480, the whole first entry is copied, name and frame rate
    // included. A default whose dimensions are listed stays as it is, even if its name or frame
    // rate differs from the listed entry.
    if (!ImageSizes.empty() && FindImageSizeIndex(DefaultImageSize.Width, DefaultImageSize.Height) < 0) {
        DefaultImageSize = ImageSizes.front();
    }
}

bool CCaptureDeviceConfiguration::GetInputPortDefaultValue(int32_t i, int32_t& value) const {
    TRACE_FRAME("CDC::GIPDV");
    if (!InRange(InputPorts, i)) return false;
    // A port read without the attribute reports -1 here, the starting value of the entry, and the
    // call still returns true.
    value = InputPorts[i].DefaultValue;
    return true;
}

bool CCaptureDeviceConfiguration::GetInputPortVideoChannels(int32_t i, std::set<int32_t>& channels) const {
    TRACE_FRAME("CDC::GIPVC");
    // A port that exists but has no video channels gives true with an empty set, so false means
    // only that the index is out of range.
    return GetChannels(InputPorts, i, &SInputPortInfo::VideoChannels, channels);
}

bool CCaptureDeviceConfiguration::GetInputPortAudioChannels(int32_t i, std::set<int32_t>& channels) const {
    TRACE_FRAME("CDC::GIPAC");
    return GetChannels(InputPorts, i, &SInputPortInfo::AudioChannels, channels);
}

bool CCaptureDeviceConfiguration::GetWebInterfaceAccessLevel(int32_t i, int32_t& level) const {
    TRACE_FRAME("CDC::GWIAL");
    if (!InRange(WebInterfaces, i)) return false;
    // The level is the number, not the name. An entry whose XML had no recognized level reports
    // its starting value 6.
    level = WebInterfaces[i].DeviceAccessLevel;
    return true;
}

int32_t CCaptureDeviceConfiguration::FindWebInterface(const std::u16string& name) const {
    TRACE_FRAME("CDC::FWI");
    for (size_t i = 0; i < WebInterfaces.size(); ++i) {
        // The comparison is case-sensitive, and the first of several equal names wins. The result
        // can go straight to GetWebInterfaceAccessLevel, which refuses the -1 of a failed search.
        if (WebInterfaces[i].Name == name) return static_cast<int32_t>(i);
    }
    return -1;
}

bool CCaptureDeviceConfiguration::HasVideoCompressionAlgorithm(int32_t algorithm) const {
    TRACE_FRAME("CDC::HVCA");
    // Searches by number. An algorithm whose name was unknown when the XML was read was dropped
    // from the list, so it cannot be found here.
    return std::find(VideoCompressionAlgorithms.begin(), VideoCompressionAlgorithms.end(), algorithm) !=
           VideoCompressionAlgorithms.end();
}

bool CCaptureDeviceConfiguration::HasAudioCompressionAlgorithm(int32_t algorithm) const {
    TRACE_FRAME("CDC::HACA");
    // Looks only in the audio list; although both lists share one name table, an algorithm listed
    // for video alone gives false.
    return std::find(AudioCompressionAlgorithms.begin(), AudioCompressionAlgorithms.end(), algorithm) !=
           AudioCompressionAlgorithms.end();
}
