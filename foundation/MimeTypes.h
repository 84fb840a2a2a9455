#pragma once
#include <cstddef>
#include <string>

// Content types by file extension, for the web pages, the file commands and the recorders.
// Stateless and reentrant.

// Looks the extension (without its dot; 'A'-'Z' are lower-cased first) up in a fixed table of
// eighteen extensions, where an entry matches on its whole length only. True with its content type in
// `contentType`; false when no row matches, with `contentType` set to "application/" followed by the
// lower-cased extension.
bool GetMimeTypeByExtension(const char* extension, size_t length, std::string& contentType);

// True when the extension's content type is known and is an "image/..." type.
bool IsImageExtension(const char* extension, size_t length);

// True when the path's extension (GetFileExtension) names an image type; false without extension.
bool IsImageFile(const std::u16string& path);
