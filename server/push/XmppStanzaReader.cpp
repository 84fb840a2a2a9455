/*
 * Splits an XMPP byte stream into events in two layers that both keep their state between calls,
 * so a tag or stanza may be cut anywhere by the network buffers. CXmppStanzaReader::Feed passes
 * each byte to CXmppTokenizer::Feed, collects it in m_text and, when a tag completes, lets
 * HandleTag change the stack of open names. The depth left after an element closes selects the
 * event: 1 gives a stanza, 0 gives the tail. An error sticks in both classes until Reset.
 */
#include "server/push/XmppStanzaReader.h"

#include <string_view>

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

constexpr char kCDataOpening[] = "[CDATA[";
constexpr char kCommentOpening[] = "--";

}  // namespace

// ----- CXmppTokenizer -----

void CXmppTokenizer::Reset() {
    m_state = stText;
    m_name.clear();
    m_bang.clear();
    m_quote = 0;
    m_iTail = 0;
    m_bMarkupStart = false;
    m_szError = nullptr;
}

// The failed state is entered here, so the byte that breaks the syntax and the ones after it all
// give tkError. The message pointer is kept, not copied, so it has to be a string literal.
CXmppTokenizer::EToken CXmppTokenizer::Fail(const char* szError) {
    m_state = stFailed;
    m_szError = szError;
    return tkError;
}

// Refuses the character that would make the name 257 bytes long; a name of exactly 256 passes.
bool CXmppTokenizer::AppendName(char c) {
    if (m_name.size() >= kMaxNameLength) return false;
    m_name.push_back(c);
    return true;
}

// One step of a state machine: m_state and the byte alone decide the next state. Comments, CDATA
// sections and instructions end with tkNone, so they never reach the element stack.
CXmppTokenizer::EToken CXmppTokenizer::Feed(char c) {
    // Cleared on every byte, so the flag describes the latest byte only.
    m_bMarkupStart = false;
    switch (m_state) {
        case stText:
            if (c == '<') {
                m_state = stMarkupOpen;
                m_bMarkupStart = true;
                // An end tag appends its name from empty, so the previous tag's name has to go
                // here.
                m_name.clear();
            }
            return tkNone;  // ">" in character data is data
        case stMarkupOpen:
            if (c == '/') {
                m_state = stEndName;
                return tkNone;
            }
            if (c == '!') {
                m_state = stBang;
                m_bang.clear();
                return tkNone;
            }
            if (c == '?') {
                m_state = stInstruction;
                m_iTail = 0;
                return tkNone;
            }
            if (IsBlank(c) || c == '>' || c == '<' || c == '=' || c == '"' || c == '\'')
                return Fail("tag without a name");
            m_state = stStartName;
            m_name.assign(1, c);
            return tkNone;
        case stStartName:
            if (c == '>') {
                m_state = stText;
                return tkStartTag;
            }
            if (c == '/') {
                m_state = stEmptyTagEnd;
                return tkNone;
            }
            if (IsBlank(c)) {
                m_state = stInTag;
                return tkNone;
            }
            if (c == '<' || c == '"' || c == '\'' || c == '=') return Fail("bad character in a tag name");
            if (!AppendName(c)) return Fail("tag name too long");
            return tkNone;
        case stInTag:
            if (c == '>') {
                m_state = stText;
                return tkStartTag;
            }
            if (c == '/') {
                m_state = stEmptyTagEnd;
                return tkNone;
            }
            if (c == '"' || c == '\'') {
                // Only the same quote character ends the value: an apostrophe inside double quotes
                // is data, and so are "/" and ">".
                m_quote = c;
                m_state = stAttributeValue;
                return tkNone;
            }
            if (c == '<') return Fail("\"<\" inside a tag");
            return tkNone;
        case stAttributeValue:
            if (c == m_quote) m_state = stInTag;
            // "<" is not allowed in an attribute value, but the element text is not examined here:
            // only the value's end matters to the framing.
            return tkNone;
        case stEmptyTagEnd:
            // Nothing may stand between the two characters: "<a/>" is accepted, "<a/ >" fails.
            if (c != '>') return Fail("\"/\" not followed by \">\" in a tag");
            m_state = stText;
            return tkEmptyTag;
        case stEndName:
            if (c == '>') {
                if (m_name.empty()) return Fail("end tag without a name");
                m_state = stText;
                return tkEndTag;
            }
            if (IsBlank(c)) {
                if (m_name.empty()) return Fail("end tag without a name");
                m_state = stEndTagRest;
                return tkNone;
            }
            if (c == '<' || c == '/' || c == '"' || c == '\'' || c == '=')
                return Fail("bad character in an end tag");
            if (!AppendName(c)) return Fail("tag name too long");
            return tkNone;
        case stEndTagRest:
            if (c == '>') {
                m_state = stText;
                return tkEndTag;
            }
            if (!IsBlank(c)) return Fail("attribute in an end tag");
            return tkNone;
        case stBang: {
            m_bang.push_back(c);
            const std::string_view comment(kCommentOpening);
            const std::string_view cdata(kCDataOpening);
            if (m_bang == comment) {
                m_state = stComment;
                // The dashes of the opening don't count toward the end, so "<!-->" leaves the
                // comment open.
                m_iTail = 0;
                return tkNone;
            }
            if (m_bang == cdata) {
                m_state = stCData;
                m_iTail = 0;
                return tkNone;
            }
            // Goes on while the characters are still the beginning of one of the two openings:
            // "[CD" waits for more, while the "D" of a DOCTYPE fails at once.
            if (comment.substr(0, m_bang.size()) == m_bang || cdata.substr(0, m_bang.size()) == m_bang)
                return tkNone;
            return Fail("document type declarations are not allowed");
        }
        case stComment:
            // Ends at "-->".
            if (c == '-') {
                // Capped at 2 so that extra dashes still end the comment: in "--->" the third dash
                // leaves the count at 2 and the ">" closes it.
                if (m_iTail < 2) ++m_iTail;
            } else if (c == '>' && m_iTail == 2) {
                m_state = stText;
            } else {
                m_iTail = 0;
            }
            return tkNone;
        case stCData:
            // Ends at "]]>".
            if (c == ']') {
                if (m_iTail < 2) ++m_iTail;
            } else if (c == '>' && m_iTail == 2) {
                m_state = stText;
            } else {
                m_iTail = 0;
            }
            return tkNone;
        case stInstruction:
            // Ends at "?>".
            if (c == '>' && m_iTail == 1) {
                m_state = stText;
            } else {
                m_iTail = c == '?' ? 1 : 0;
            }
            return tkNone;
        case stFailed:
            return tkError;
    }
    return tkNone;
}

// ----- CXmppStanzaReader -----

void CXmppStanzaReader::Reset() {
    m_tokenizer.Reset();
    m_stack.clear();
    m_text.clear();
    m_markupStart = 0;
    m_bFailed = false;
}

// Returns true because a failure is an event as well: HandleTag can return this result directly
// and Feed then stops.
bool CXmppStanzaReader::Fail(EError eError, SEvent& event) {
    m_bFailed = true;
    event.eEvent = evError;
    event.eError = eError;
    return true;
}

// Moves the collected bytes into the event without copying them and leaves m_text empty, ready for
// the next stanza.
void CXmppStanzaReader::TakeText(EEvent eEvent, SEvent& event) {
    event.eEvent = eEvent;
    event.strText.swap(m_text);
    m_text.clear();
    m_markupStart = 0;
}

// Called after the pop, so the size is the depth that remains. Inside a stream, the end of
// "<a><b/></a>" reports a stanza, while the inner "<b/>" leaves depth 2 and reports nothing.
bool CXmppStanzaReader::Closed(SEvent& event) {
    if (m_stack.empty()) {
        TakeText(evTail, event);
        return true;
    }
    if (m_stack.size() == 1) {
        TakeText(evStanza, event);
        return true;
    }
    return false;
}

// The tag's own bytes are already in m_text when this runs, so an event taken here includes the
// closing ">".
bool CXmppStanzaReader::HandleTag(CXmppTokenizer::EToken token, SEvent& event) {
    const std::string& name = m_tokenizer.GetName();
    if (token == CXmppTokenizer::tkEndTag) {
        if (m_stack.empty()) {
            event.strTag = name;
            return Fail(erEmptyStack, event);
        }
        if (m_stack.back() != name) {
            event.strTag = name;
            event.strLast = m_stack.back();
            return Fail(erMismatch, event);
        }
        m_stack.pop_back();
        return Closed(event);
    }
    // A start tag. Blanks (keep-alives) and anything else between top-level stanzas are dropped.
    if (m_stack.size() == 1 && m_markupStart > 0) {
        // Cuts whatever was collected before this tag's "<". With "<!--x--> <a/>" between stanzas,
        // the comment and the blank take 9 bytes, m_markupStart is 9, and the stanza becomes
        // "<a/>".
        m_text.erase(0, m_markupStart);
        m_markupStart = 0;
    }
    // Nothing is cut at depth 0, so an XML declaration in front stays in the header's text. The
    // name stays on the stack as depth 1 until the stream's end tag.
    if (m_stack.empty() && token == CXmppTokenizer::tkStartTag && name == "stream:stream") {
        m_stack.push_back(name);
        TakeText(evHeader, event);
        return true;
    }
    // Tested before the push, so the 65th open element fails, even when it is an empty tag.
    if (m_stack.size() >= kMaxDepth) return Fail(erTooDeep, event);
    m_stack.push_back(name);
    if (token == CXmppTokenizer::tkEmptyTag) {
        // An empty tag opens and closes in one step, so at depth 1 it is a whole stanza by itself.
        m_stack.pop_back();
        return Closed(event);
    }
    return false;
}

size_t CXmppStanzaReader::Feed(const char* pData, size_t length, SEvent& event) {
    event = SEvent();
    // After a failure the event is evNone and 0 bytes are consumed, so a caller that loops until
    // its buffer is used up must also check HasFailed.
    if (m_bFailed || pData == nullptr) return 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = pData[i];
        const CXmppTokenizer::EToken token = m_tokenizer.Feed(c);
        // Taken before the byte is appended, so it is the index of the "<" itself.
        if (m_tokenizer.IsMarkupStart()) m_markupStart = m_text.size();
        // Between top-level stanzas nothing but the next markup is kept.
        const bool bOutside = m_stack.size() == 1 && !m_tokenizer.IsMarkupStart() && m_text.empty();
        if (!bOutside || token != CXmppTokenizer::tkNone) {
            // Checked before the append, so m_text holds at most kMaxStanzaLength bytes. The limit
            // also covers the header and whatever precedes it.
            if (m_text.size() >= kMaxStanzaLength) {
                Fail(erTooLong, event);
                return i + 1;
            }
            m_text.push_back(c);
        }
        if (token == CXmppTokenizer::tkError) {
            Fail(erSyntax, event);
            return i + 1;
        }
        // Stops right after the byte that completed the event, so one call reports one event and
        // the caller passes the remaining bytes again.
        if (token != CXmppTokenizer::tkNone && HandleTag(token, event)) return i + 1;
    }
    return length;
}
