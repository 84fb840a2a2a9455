#pragma once
#include <cstdint>
#include <string>

#include "records/XMLAble.h"

// The user name and password with which a monitor (a user's application) logs in to a relay server
// (record type code 9, element "qvx:MonitorIdentification"). Also turned into the query string of an
// HTTP login. A plain value: copying copies both strings; one thread at a time.
class CMonitorIdentification final : public IXMLAble {
public:
    std::u16string UserName;  // child "qvx:UserName"
    std::u16string Password;  // child "qvx:Password"

    CMonitorIdentification() = default;
    CMonitorIdentification(const CMonitorIdentification& other) = default;
    CMonitorIdentification& operator=(const CMonitorIdentification& other) = default;
    ~CMonitorIdentification() = default;

    // Appends "qvx:MonitorIdentification" under `parent` and writes "qvx:UserName", "qvx:Password".
    void ToXML(CXMLElementRef parent) override;
    // Reads the two children; a missing one keeps its field.
    void FromXML(CXMLElementRef element) override;
    int32_t GetBinaryData(const uint8_t**& ppBinaryData) override;
    int32_t GetType() override { return 9; }

    void Serialize(CXMLElementRef element, bool write);

    // True when both user names and both passwords are equal, code unit by code unit.
    bool Equals(const CMonitorIdentification& other) const;

    // Replaces `out` with "username=" and the URL-encoded UTF-8 user name, followed, when
    // `includePassword` is set and the password is not empty, by "&password=" and the encoded password.
    // False, with `out` untouched, when the user name is empty.
    bool FormatQueryString(std::string& out, bool includePassword) const;
};
