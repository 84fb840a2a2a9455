#pragma once
// The write → read → write check the record fuzz targets share: whatever a record read from hostile
// input, writing it must be stable. A broken check traps, so libFuzzer (and the replay) report it.
#include <string>

#include "foundation/XMLElement.h"
#include "foundation/XMLNamespace.h"

// 16-bit text of a document whose root is "qvx:Message" and which `write(root)` filled.
template <class W>
std::u16string WriteRecordText(W&& write) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
    write(root);
    std::u16string text;
    if (!document.ToText(text)) __builtin_trap();
    return text;
}

// `write(record, root)` puts the record under root; `read(record, root)` reads it from the root. The
// record written, read back into a fresh one and written again must give the same text.
template <class T, class W, class R>
void CheckStable(T& record, W write, R read) {
    const std::u16string first = WriteRecordText([&](CXMLElementRef root) { write(record, root); });
    CXMLElement document;
    CXMLElementRef root = document.LoadFromTextW(first);
    if (!root.IsValid()) __builtin_trap();
    T back{};
    read(back, root);
    const std::u16string second = WriteRecordText([&](CXMLElementRef r) { write(back, r); });
    if (first != second) __builtin_trap();
}
