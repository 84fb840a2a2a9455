#pragma once
// Helpers shared by the record tests: write something under a "qvx:Message" root and get the UTF-8
// text, and parse a message text back.
#include <string>
#include <utility>

#include "foundation/XMLElement.h"
#include "foundation/XMLNamespace.h"

namespace record_text {

// Calls `write(root)` on a fresh "qvx:Message" root and returns the document's UTF-8 text.
template <class F>
std::string WriteMessage(F&& write) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
    std::forward<F>(write)(root);
    std::string text;
    document.ToUTF8Text(text);
    return text;
}

// The "qvx:Message" text of `record` written under the root by its ToXML.
template <class Record>
std::string WriteRecord(Record& record) {
    return WriteMessage([&record](CXMLElementRef root) { record.ToXML(root); });
}

// Reads the first element under the root of the message `text` into `record` by its FromXML; false
// when the text does not parse or its root is empty.
template <class Record>
bool ReadRecord(const std::string& text, Record& record) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(text);
    if (!root.IsValid() || !root.GetFirstChild().IsValid()) return false;
    record.FromXML(root.GetFirstChild());
    return true;
}

// The message's opening and closing tags around `body`.
inline std::string Message(const std::string& body) {
    return "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\">" + body + "</qvx:Message>";
}

}  // namespace record_text
