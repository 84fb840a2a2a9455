#pragma once
#include "foundation/XMLElement.h"

// Doubles that must survive a write and a read unchanged (geographic coordinates). The element's own
// double setters write "%g", six significant digits, which moves a point by up to a hundred metres;
// these helpers write the shortest text that reads back to the same double ("32.0853412", "1",
// "1e-05", "nan") and read any text that wcstod accepts, so peers that write "%g" are still read.

// Writes (write = true) or reads attribute `name` of `element`. Reading a missing attribute leaves
// `value` unchanged and gives false. Nothing happens under an empty handle (false).
bool SerializeAttributeExactDouble(CXMLElementRef element, const char16_t* name, bool write, double& value);
