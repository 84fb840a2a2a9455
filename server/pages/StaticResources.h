#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

// A resource the server's pages load, held in the program and sent whole (cacheable).
struct SStaticResource {
    std::string_view lowerPath;  // the request path in lower case ("/swfobject.js")
    const char* szContentType;  // "text/javascript", "image/..."
    const uint8_t* pData;
    size_t size;  // bytes of pData, the Content-Length of GET and HEAD alike
};

// The resource served at `lowerPath` (matched exactly; the caller lower-cases the path), or null.
// The table is constant: any thread.
const SStaticResource* FindStaticResource(std::string_view lowerPath);

// The player script "/flvplayer.js" (FLVPlayerScript.cpp): its text and its length in bytes.
extern const char kFLVPlayerScript[];
extern const size_t kFLVPlayerScriptSize;
