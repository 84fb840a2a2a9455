#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Framing of the XML stream of an XMPP session: an incremental tokenizer that follows the bytes of the
// stream one at a time (character data, tags, quoted attribute values, comments, CDATA sections and
// processing instructions), and on top of it a reader that keeps the stack of open elements and cuts
// the stream into the server's stream header, complete top-level stanzas and the stream's tail.
//
// A ">" or "<" inside an attribute value, and a ">" in character data (a JSON payload may hold one),
// are data: only a real tag moves the element stack. The stream is untrusted: every length is bounded
// (kMaxStanzaLength bytes of one stanza, kMaxNameLength bytes of one tag name, kMaxDepth open
// elements), and a document type declaration, a "<" inside a tag or an end tag that closes another
// element end the framing with an error.
//
// Not thread-safe: one reader per stream, fed by the thread that reads the stream.

// Follows the syntax of the stream byte by byte. Feed returns tkStartTag, tkEmptyTag or tkEndTag on
// the byte that completes a tag (its name is then GetName()), tkError on the byte that breaks the
// syntax (GetError() says why; nothing more is accepted until Reset), tkNone otherwise.
class CXmppTokenizer {
  public:
    static constexpr size_t kMaxNameLength = 256;

    enum EToken : int32_t { tkNone = 0, tkStartTag = 1, tkEmptyTag = 2, tkEndTag = 3, tkError = 4 };

    EToken Feed(char c);
    // True right after a Feed whose byte was the "<" that opens a tag, comment, CDATA section or
    // processing instruction.
    bool IsMarkupStart() const { return m_bMarkupStart; }
    // The name of the tag the last Feed completed.
    const std::string& GetName() const { return m_name; }
    // Why the tokenizer stopped (a literal), or null.
    const char* GetError() const { return m_szError; }
    // Back to character data outside any tag.
    void Reset();

  private:
    enum EState : int32_t {
        stText,        // character data
        stMarkupOpen,  // after "<"
        stStartName,   // the name of a start tag
        stInTag,       // attributes of a start tag
        stAttributeValue,
        stEmptyTagEnd,  // after "/" in a start tag: ">" must follow
        stEndName,      // the name of an end tag
        stEndTagRest,   // blanks after an end tag's name
        stBang,         // after "<!": "--" or "[CDATA[" must follow
        stComment,      // inside "<!-- ... -->"
        stCData,        // inside "<![CDATA[ ... ]]>"
        stInstruction,  // inside "<? ... ?>"
        stFailed,
    };

    EToken Fail(const char* szError);
    bool AppendName(char c);

    EState m_state = stText;
    std::string m_name;
    std::string m_bang;  // the characters after "<!" while they are read
    char m_quote = 0;
    int32_t m_iTail = 0;  // matched characters of the end of a comment, CDATA section or instruction
    bool m_bMarkupStart = false;
    const char* m_szError = nullptr;
};

// Cuts the stream into its header, stanzas and tail. The text of every event is its exact bytes from
// the stream: the stream header's start tag (with anything in front of it, such as an XML
// declaration), one top-level stanza from its "<" to its last ">" (blanks between stanzas are
// dropped), or the closing tag of the stream.
class CXmppStanzaReader {
  public:
    static constexpr size_t kMaxStanzaLength = 1 << 20;  // 1 MiB of one stanza or header
    static constexpr size_t kMaxDepth = 64;              // open elements, the stream's own included

    enum EEvent : int32_t {
        evNone = 0,    // the bytes given were consumed without completing anything
        evHeader = 1,  // the stream's start tag "stream:stream" (at depth 0)
        evStanza = 2,  // a top-level stanza is complete
        evTail = 3,    // the element that opened the stream was closed
        evError = 4,   // framing failed; the reader stays failed until Reset
    };
    // Errors, named by what failed.
    enum EError : int32_t {
        erNone = 0,
        erSyntax = 1,      // the tokenizer refused a byte (GetSyntaxError says why)
        erTooLong = 2,     // a stanza passed kMaxStanzaLength
        erEmptyStack = 3,  // an end tag with no element open
        erMismatch = 4,    // an end tag that names another element than the one open
        erTooDeep = 5,     // more than kMaxDepth open elements
    };

    struct SEvent {
        EEvent eEvent = evNone;
        std::string strText;  // the event's bytes
        EError eError = erNone;
        std::string strTag;   // the closing tag's name (erEmptyStack, erMismatch)
        std::string strLast;  // the element that was open (erMismatch)
    };

    // Consumes bytes of `pData` (`length` bytes) until one event is complete, and stores it in `event`.
    // Returns the bytes consumed; the caller feeds the rest again. After evError nothing is consumed.
    size_t Feed(const char* pData, size_t length, SEvent& event);
    // Forgets the open elements and the text: the next bytes start a new stream.
    void Reset();

    size_t GetDepth() const { return m_stack.size(); }
    const std::vector<std::string>& GetStack() const { return m_stack; }
    bool HasFailed() const { return m_bFailed; }
    const char* GetSyntaxError() const { return m_tokenizer.GetError(); }

  private:
    // Applies one completed tag to the stack. True when it completed an event.
    bool HandleTag(CXmppTokenizer::EToken token, SEvent& event);
    // The stack went back to `depth` after a tag closed: a stanza (depth 1) or the tail (depth 0).
    bool Closed(SEvent& event);
    void TakeText(EEvent eEvent, SEvent& event);
    bool Fail(EError eError, SEvent& event);

    CXmppTokenizer m_tokenizer;
    std::vector<std::string> m_stack;
    std::string m_text;
    size_t m_markupStart = 0;  // where in m_text the markup that is being read began
    bool m_bFailed = false;
};
