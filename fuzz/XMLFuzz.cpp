// fuzz-links: qvx_foundation
// The XML reader on hostile text, and the round-trip property of the text form: whatever the reader
// accepts, written and read again, is written to the same text; the written length is what
// GetTextLength said; a rejected text leaves the previous root in place; a holder reused across
// inputs reads each as a new one does.
//
// Input: the first byte picks the form of the rest. Even: UTF-8, converted as received messages are.
// Odd: raw 16-bit units (little-endian pairs), so lone surrogates and NULs reach the reader too.
// UTF-8 input is also read through its 16-bit conversion: both readings must give the same tree.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/Utf8.h"
#include "foundation/XMLElement.h"
#include "foundation/XMLText.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool wide = (data[0] & 1) != 0;
    ++data;
    --size;

    std::u16string text;
    if (wide) {
        text.resize(size / 2);
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }

    CXMLElement document;
    CXMLElementRef previous = document.CreateRoot(u"previous");
    const CXMLElementRef root = wide ? document.LoadFromTextW(text)
                                     : document.LoadFromText(reinterpret_cast<const char*>(data), size);
    if (!root.IsValid()) {
        // The previous root stays whole (an instruction read before the failure may still have set
        // the declaration flag, as it does for accepted texts).
        Check(document.GetRoot() == previous);
        Check(previous.GetNode()->GetChildCount() == 0 && previous.GetNode()->GetAttributes().empty());
    } else {
        std::u16string first;
        Check(document.ToText(first));
        Check(first.size() == document.GetTree()->GetTextLength());
        CXMLElement again;
        Check(again.LoadFromTextW(first).IsValid());
        std::u16string second;
        Check(again.ToText(second));
        Check(first == second);
        // The UTF-8 writer gives the bytes of the 16-bit text.
        std::string utf8;
        Check(document.ToUTF8Text(utf8));
        Check(utf8 == WideToUTF8(first));
    }

    // A holder reset and loaded again keeps its tree's memory from the inputs before this one: it
    // must read this input exactly as the new holder did.
    {
        static CXMLElement reused;
        reused.Reset();
        const CXMLElementRef again = wide ? reused.LoadFromTextW(text)
                                          : reused.LoadFromText(reinterpret_cast<const char*>(data), size);
        Check(again.IsValid() == root.IsValid());
        if (again.IsValid()) {
            std::u16string fresh;
            std::u16string kept;
            Check(document.ToText(fresh));
            Check(reused.ToText(kept));
            Check(fresh == kept);
        }
    }

    // UTF-8 is read in place: the same outcome and tree as reading its 16-bit conversion.
    if (!wide) {
        const char* bytes = reinterpret_cast<const char*>(data);
        CXMLElement viaWide;
        const bool acceptedViaWide = viaWide.LoadFromTextW(UTF8ToWide(bytes, size)).IsValid();
        Check(acceptedViaWide == root.IsValid());
        if (acceptedViaWide) {
            std::u16string direct;
            std::u16string converted;
            document.ToText(direct);
            viaWide.ToText(converted);
            Check(direct == converted);
        }
    }

    // The attribute grammar and the entity decoder on the same input.
    if (wide) {
        CXMLElement scratch;
        scratch.CreateRoot(u"e").SetAttributesFromText(text);
        DecodeXMLEntities(text);
    }
    return 0;
}
