#pragma once
#include <cstdint>
#include <string>

#include "records/XMLAble.h"

// Whether a node offers software updates and the directory that holds them (record type code 11,
// element "qvx:SoftwareUpdatesConfig"). A plain value; one thread at a time.
class CSoftwareUpdatesConfiguration final : public IXMLAble {
public:
    bool EnableSoftwareUpdates = false;  // child "qvx:EnableSoftwareUpdates", "True"/"False"
    std::u16string RootDirectory;        // child "qvx:RootDirectory"

    CSoftwareUpdatesConfiguration() = default;
    ~CSoftwareUpdatesConfiguration() = default;

    // Appends "qvx:SoftwareUpdatesConfig" under `parent` and writes "qvx:RootDirectory", then
    // "qvx:EnableSoftwareUpdates".
    void ToXML(CXMLElementRef parent) override;
    // Reads the two children; a missing one keeps its field.
    void FromXML(CXMLElementRef element) override;
    int32_t GetBinaryData(const uint8_t**& ppBinaryData) override;
    int32_t GetType() override { return 11; }

    void Serialize(CXMLElementRef element, bool write);
};
