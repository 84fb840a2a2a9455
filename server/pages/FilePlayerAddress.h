#pragma once
#include <string>
#include <string_view>

// The recording player page's view of stored files: which addresses it plays and the page address
// that plays one. Pure functions: any thread.
namespace file_player {

// Whether `source` names a stored FLV file of this server the recording player page plays:
// "/Recordings/..." or "/Downloads/..." ending in ".flv" (any case), with no "..", "//", '\\', query,
// fragment or control byte.
bool IsStoredFLVAddress(std::string_view source);

// The recording player page's address for the stored file at `source` (the decoded address,
// "/Recordings/<folder>/<name>.flv"): "/playfile.html?src=" and the address with every byte but
// letters, digits and "-./_" percent-encoded. Empty when the page would refuse `source`.
std::string PlayerPageAddress(const std::string& source);

}  // namespace file_player
