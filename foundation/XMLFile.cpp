// XML documents as files: CXMLTree::LoadFile and CXMLTree::SaveFile.

#include <algorithm>

#include "foundation/FileAccess.h"
#include "foundation/Utf8.h"
#include "foundation/XMLTree.h"

bool CXMLTree::LoadFile(const std::u16string& path) {
    std::u16string text;
    if (!ReadTextFile(path, text)) return false;
    // A NUL would end the text early; the file's text is taken whole.
    std::replace(text.begin(), text.end(), u'\0', u' ');
    return FromXML(text.data(), text.size());
}

bool CXMLTree::SaveFile(const std::u16string& path) const {
    std::string utf8;
    if (!ToUTF8XML(utf8)) return false;
    CFileAccess file;
    if (!file.Open(path, CFileAccess::kModeCreateAlways, false)) return false;
    if (!file.WriteUTF8BOM()) return false;
    // Counts are 32-bit: write in pieces so a very large document is written whole.
    constexpr size_t kPiece = 1u << 30;
    for (size_t done = 0; done < utf8.size();) {
        const auto piece = static_cast<int32_t>(std::min(kPiece, utf8.size() - done));
        if (file.Write(utf8.data() + done, piece) != piece) return false;
        done += static_cast<size_t>(piece);
    }
    return true;
}
