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
    std::u16string text;
    if (!ToXML(text)) return false;
    const std::string utf8 = WideToUTF8(text);
    CFileAccess file;
    if (!file.Open(path, CFileAccess::kModeCreateAlways, false)) return false;
    if (!file.WriteUTF8BOM()) return false;
    return file.Write(utf8.data(), utf8.size()) == utf8.size();
}
