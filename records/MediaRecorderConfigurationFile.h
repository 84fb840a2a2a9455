#pragma once
#include <string>

#include "records/MediaRecorderConfiguration.h"

// The recorder configuration a program reads at start from a file of its own: one
// "qvx:MediaRecorderConfig" element in the record's XML form. The file is taken whole or not at all:
// an unknown element, a repeated element, a value that does not read as its field's type (whole
// numbers in range, "true"/"false", a format or file-system type by its name) or a file larger than
// kMaxRecorderConfigurationFileBytes refuses it, so that a typing error never records silently in
// another format than the one asked for.
constexpr int32_t kMaxRecorderConfigurationFileBytes = 64 * 1024;

// Reads `path` into `*configuration` (which keeps its values for every field the file leaves out).
// False with `*reason` (English, no values of the file) when the file is refused; `*configuration` is
// then unchanged.
bool LoadMediaRecorderConfigurationFile(const std::u16string& path, CMediaRecorderConfiguration* configuration,
                                        std::string* reason);

// The same check and reading for a document already in memory (UTF-8 XML text).
bool ParseMediaRecorderConfigurationText(const std::string& text, CMediaRecorderConfiguration* configuration,
                                         std::string* reason);
