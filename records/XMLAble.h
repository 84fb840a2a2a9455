#pragma once
#include <cstdint>

#include "foundation/XMLElement.h"

// A record that the protocol carries as XML. Each record class has one Serialize (element, write)
// routine that both writes and reads, so the two directions agree on names and order.
//
// The interface has no virtual destructor on purpose: records are created and destroyed as their own
// class, and callers hold an IXMLAble only to write, read or send a record. The protected destructor
// keeps anyone from deleting through it. A record is used by one thread at a time.
class IXMLAble {
public:
    // Appends the record's element (with the protocol namespace URI) as a new last child of `parent`
    // and writes the record into it. Nothing is written under an empty handle.
    virtual void ToXML(CXMLElementRef parent) = 0;
    // Reads the record from `element` (its own name is not checked). Never resets the record: a field
    // whose child or attribute is missing, or whose enumerated name is unknown, keeps its value.
    virtual void FromXML(CXMLElementRef element) = 0;
    // For a record with an attachment: stores the address of its BinaryData member in
    // `ppBinaryData` and returns BinaryDataSize. A record without one returns 0 and leaves
    // `ppBinaryData` untouched. The bytes are borrowed, never owned by the record.
    virtual int32_t GetBinaryData(const uint8_t**& ppBinaryData) = 0;
    // The record type code by which receivers tell records apart (1 command, 2 device event, ...).
    virtual int32_t GetType() = 0;

protected:
    ~IXMLAble() = default;
};
