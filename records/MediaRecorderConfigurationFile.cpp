/*
 * Accepts or refuses a recorder configuration document as a whole before any of it reaches the
 * caller's record. Loading from a path checks existence and size, reads the bytes and hands them
 * to the text parser, so both entry points share one set of rules. The parser walks the XML tree
 * twice: first CheckDocument compares every element with the kFields table without storing
 * anything, then FromXML reads the values. That second walk fills a copy, which replaces the
 * caller's configuration only at the end.
 */
#include "records/MediaRecorderConfigurationFile.h"

#include <cstdint>
#include <set>
#include <string_view>

#include "foundation/FileAccess.h"
#include "foundation/FileHelpers.h"
#include "foundation/MemBlock.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLElement.h"
#include "records/EnumNameTables.h"

namespace {

constexpr std::u16string_view kRootName = u"qvx:MediaRecorderConfig";
// 256 << 20 is 268,435,456, which is below INT32_MAX, so the upper bound of qvx:BufferSize also
// fits a 32-bit field.
constexpr int64_t kMaxBufferSize = 256 << 20;  // bytes; the recording buffer is allocated whole

// Selects the check in CheckField. Int and Int64 share one check and differ only in the bounds
// their rows give. Encryption, RemoteFileSystem and Downloads are judged by attributes or children
// instead of by their own text.
enum class EKind { Text, Int, Int64, Bool, Format, Encryption, RemoteFileSystem, Downloads };

// One permitted child of the root element. Both bounds are inclusive; the kinds other than Int and
// Int64 never look at them and carry 0, 0.
struct SField {
    std::u16string_view name;
    EKind kind;
    int64_t min;  // for Int and Int64
    int64_t max;
};

// An element that has no row here makes CheckDocument refuse the whole document, so a field newly
// added to the record's XML needs a row too. Row order has no effect on the result, because names
// are unique and the elements may come in any order.
constexpr SField kFields[] = {
    {u"qvx:RootDirectory", EKind::Text, 0, 0},
    {u"qvx:FileSizeSplitThreshold", EKind::Int64, 0, INT64_MAX},
    {u"qvx:FileTimeSplitThreshold", EKind::Int, 0, INT32_MAX},
    {u"qvx:BufferSize", EKind::Int, 0, kMaxBufferSize},
    {u"qvx:RecordingEventTime", EKind::Int, INT32_MIN, INT32_MAX},
    {u"qvx:EnableFileSystemOptimizations", EKind::Bool, 0, 0},
    {u"qvx:VerifyWrites", EKind::Bool, 0, 0},
    {u"qvx:RecordIfMotionDetected", EKind::Bool, 0, 0},
    {u"qvx:DeleteOldFiles", EKind::Bool, 0, 0},
    {u"qvx:SignFiles", EKind::Bool, 0, 0},
    {u"qvx:RecordLocations", EKind::Bool, 0, 0},
    {u"qvx:RecordEvents", EKind::Bool, 0, 0},
    {u"qvx:RecordVideoOnAlarm", EKind::Bool, 0, 0},
    {u"qvx:RecordAudioOnAlarm", EKind::Bool, 0, 0},
    {u"qvx:UseNamesInFiles", EKind::Bool, 0, 0},
    {u"qvx:RecordMediaTraffic", EKind::Bool, 0, 0},
    {u"qvx:AudioFileFormat", EKind::Format, 0, 0},
    {u"qvx:VideoFileFormat", EKind::Format, 0, 0},
    {u"qvx:AudioVideoFileFormat", EKind::Format, 0, 0},
    {u"qvx:Encryption", EKind::Encryption, 0, 0},
    {u"qvx:RemoteFileSystem", EKind::RemoteFileSystem, 0, 0},
    {u"qvx:Downloads", EKind::Downloads, 0, 0},
};

// A whole decimal number in [min, max]: an optional '-' and 1 to 19 digits, nothing else.
bool IsNumberInRange(std::u16string_view text, int64_t min, int64_t max) {
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == u'-';
    if (negative) i = 1;
    // Refuses empty text and a lone '-'. The limit of 19 digits, leading zeros included, keeps the
    // loop below from wrapping: the largest possible value, 9999999999999999999, is still below
    // 2^64.
    if (i == text.size() || text.size() - i > 19) return false;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9') return false;
        value = value * 10 + static_cast<uint64_t>(text[i] - u'0');
    }
    if (negative) {
        if (value > static_cast<uint64_t>(INT64_MAX) + 1) return false;
        // The magnitude of INT64_MIN, 9223372036854775808, does not fit in int64_t, so it is
        // mapped directly; smaller magnitudes can be cast and then negated.
        const int64_t signedValue = value == static_cast<uint64_t>(INT64_MAX) + 1
                                        ? INT64_MIN
                                        : -static_cast<int64_t>(value);
        return signedValue >= min && signedValue <= max;
    }
    // The comparison with INT64_MAX has to come before the casts: 9999999999999999999 passes the
    // digit limit but has no int64_t value.
    return value <= static_cast<uint64_t>(INT64_MAX) && static_cast<int64_t>(value) >= min &&
           static_cast<int64_t>(value) <= max;
}

// "true" or "false" in any letter case (what the record's reader takes as those values).
bool IsBoolText(std::u16string_view text) {
    // Folds only the letters A to Z of the text, so `word` must be given in lower case. "TRUE"
    // matches, while "1" or " true" with a leading space does not.
    auto equalsFolded = [&](std::u16string_view word) {
        if (text.size() != word.size()) return false;
        for (size_t i = 0; i < text.size(); ++i) {
            char16_t c = text[i];
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
            if (c != word[i]) return false;
        }
        return true;
    };
    return equalsFolded(u"true") || equalsFolded(u"false");
}

// A missing attribute passes, since the field then keeps its value; one that is present but empty
// fails.
bool OptionalBoolAttribute(CXMLElementRef element, std::u16string_view name) {
    std::u16string value;
    return !element.GetAttribute(name, value) || IsBoolText(value);
}

std::string Narrow(std::u16string_view text) {
    return WideToUTF8(std::u16string(text));
}

// Every child of `element` must be one of `names`, each at most once.
bool CheckChildren(CXMLElementRef element, std::initializer_list<std::u16string_view> names, std::string* reason) {
    // Names are compared exactly, letter case included. With an empty `names` list the first child
    // found already refuses the element.
    std::set<std::u16string> seen;
    for (CXMLElementRef child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        std::u16string name;
        child.GetName(name);
        bool known = false;
        for (std::u16string_view candidate : names) known = known || candidate == name;
        if (!known) {
            *reason = "unknown element " + Narrow(name);
            return false;
        }
        if (!seen.insert(name).second) {
            *reason = "repeated element " + Narrow(name);
            return false;
        }
    }
    return true;
}

// Judges one element by the kind in its row. When it returns false, `*reason` is filled, either by
// CheckChildren with the exact child or by the general message at the end.
bool CheckField(const SField& field, CXMLElementRef child, std::string* reason) {
    std::u16string text;
    child.GetText(text);
    bool ok = true;
    switch (field.kind) {
        case EKind::Text:
            break;
        case EKind::Int:
        case EKind::Int64:
            ok = IsNumberInRange(text, field.min, field.max);
            break;
        case EKind::Bool:
            ok = IsBoolText(text);
            break;
        case EKind::Format: {
            int32_t value = 0;
            ok = FindEnumValue(g_RecordingFileFormatNames, text, value);
            break;
        }
        case EKind::Encryption:
            ok = OptionalBoolAttribute(child, u"qvx:Enable") && CheckChildren(child, {}, reason);
            break;
        case EKind::Downloads:
            ok = OptionalBoolAttribute(child, u"qvx:SeparateDeviceFolders") && CheckChildren(child, {}, reason);
            break;
        case EKind::RemoteFileSystem: {
            if (!CheckChildren(child, {u"qvx:RemoteFileSystemType", u"qvx:Address", u"qvx:UserName",
                                       u"qvx:Password"},
                               reason))
                return false;
            // The type element may be left out, but when it is there its text must be a name in
            // the table. The address, user name and password are accepted with whatever text they
            // hold.
            const CXMLElementRef type = child.FindChild(u"qvx:RemoteFileSystemType");
            std::u16string name;
            int32_t value = 0;
            ok = !type.IsValid() || (type.GetText(name) && FindEnumValue(g_RemoteFileSystemTypeNames, name, value));
            break;
        }
    }
    // CheckChildren may already have named the offending child, and that more exact reason is
    // kept. This relies on `*reason` being empty on entry, which the parser ensures by clearing it
    // first.
    if (!ok && reason->empty()) *reason = "bad value of " + Narrow(field.name);
    return ok;
}

// Checks from the outside in and stops at the first problem, so `*reason` describes only that one.
// A root element without children passes and changes no listed field.
bool CheckDocument(CXMLElementRef root, std::string* reason) {
    std::u16string name;
    if (!root.IsValid() || !root.GetName(name)) {
        *reason = "not an XML document";
        return false;
    }
    if (name != kRootName) {
        *reason = "the root element is not qvx:MediaRecorderConfig";
        return false;
    }
    if (!OptionalBoolAttribute(root, u"qvx:SeparateDeviceFolders")) {
        *reason = "bad value of qvx:SeparateDeviceFolders";
        return false;
    }
    std::set<std::u16string> seen;
    for (CXMLElementRef child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        child.GetName(name);
        const SField* field = nullptr;
        for (const SField& candidate : kFields) {
            if (candidate.name == name) field = &candidate;
        }
        if (field == nullptr) {
            *reason = "unknown element " + Narrow(name);
            return false;
        }
        // A second element of the same name is refused even when its value equals the first, so
        // the outcome never depends on which of the two would be read.
        if (!seen.insert(name).second) {
            *reason = "repeated element " + Narrow(name);
            return false;
        }
        if (!CheckField(*field, child, reason)) return false;
    }
    return true;
}

}  // namespace

bool ParseMediaRecorderConfigurationText(const std::string& text, CMediaRecorderConfiguration* configuration,
                                         std::string* reason) {
    TRACE_FRAME("MRCF::Parse");
    reason->clear();
    if (text.size() > static_cast<size_t>(kMaxRecorderConfigurationFileBytes)) {
        *reason = "the file is larger than 64 KiB";
        return false;
    }
    CXMLElement document;
    const CXMLElementRef root = document.LoadFromText(text);
    if (!CheckDocument(root, reason)) return false;
    // Starting from the caller's values lets fields absent from the document keep them. Reading
    // into a copy leaves `*configuration` as it was on each path that returns false.
    CMediaRecorderConfiguration read = *configuration;
    read.FromXML(root);
    *configuration = read;
    return true;
}

bool LoadMediaRecorderConfigurationFile(const std::u16string& path, CMediaRecorderConfiguration* configuration,
                                        std::string* reason) {
    TRACE_FRAME("MRCF::Load");
    reason->clear();
    if (!FileExists(path)) {
        *reason = "the file cannot be read";
        return false;
    }
    // Checked before reading so that an oversized file is not loaded into memory. The parser
    // repeats the test on the bytes actually read, which also covers text that did not come from a
    // file.
    if (GetFileSize64(path) > static_cast<uint64_t>(kMaxRecorderConfigurationFileBytes)) {
        *reason = "the file is larger than 64 KiB";
        return false;
    }
    CMemBlockPtr block;
    const int32_t length = ReadWholeFile(path, block);
    if (length <= 0) {
        *reason = "the file cannot be read or is empty";
        return false;
    }
    // The length is passed explicitly because the block is raw bytes; a zero byte inside the file
    // does not cut the text short.
    return ParseMediaRecorderConfigurationText(
        std::string(reinterpret_cast<const char*>(block.GetData()), static_cast<size_t>(length)), configuration,
        reason);
}
