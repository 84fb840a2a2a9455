/*
 * Checks how a device command is written to XML, read back, and questioned about names,
 * permissions and notifications. The central test is driven by two tables: one knows how to fill,
 * compare and print a record field by its name, the other lists the fields that go on the wire for
 * each command type. For each row a random record is written, turned into text and read into a
 * fresh one, where carried fields must match and the rest keep their defaults. Tests with exact
 * texts fix the wire form itself, which a round trip alone cannot do. The remaining tests cover
 * reading into records that already hold values, the attached bytes, and the lookups by type.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Utf8.h"
#include "records/CaptureDeviceCommand.h"
#include "tests/records/RecordText.h"
#include "tests/support/XmlLintCheck.h"

using record_text::Message;
using record_text::WriteMessage;

namespace {

// ---------------------------------------------------------------------------------------------------
// Every field of the record by name: how to fill it with a random value the wire can carry, and how to
// compare it. The round-trip table below names the fields each command type carries.

struct FieldAccess {
    // Must yield values that survive the text form exactly, since the round trip compares for
    // equality.
    std::function<void(SCaptureDeviceCommand&, std::mt19937&)> randomize;
    std::function<bool(const SCaptureDeviceCommand&, const SCaptureDeviceCommand&)> equal;
    // Text for failure messages; it plays no part in the comparison.
    std::function<std::string(const SCaptureDeviceCommand&)> show;
};

// Covers the whole 32-bit range, negative numbers included.
int32_t RandomInt(std::mt19937& rng) {
    return static_cast<int32_t>(rng());
}
int64_t RandomInt64(std::mt19937& rng) {
    // The first draw is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. The language does not fix which draw becomes the upper half; that does no harm,
    // as the result is compared just with itself after the round trip.
    return static_cast<int64_t>((uint64_t{rng()} << 32) | rng());
}
bool RandomBool(std::mt19937& rng) {
    return (rng() & 1) != 0;
}
// Quarters up to four integer digits: "%g" writes them exactly.
double RandomDouble(std::mt19937& rng) {
    // The draw gives -20000 to 19999, and a quarter of that is -5000 to 4999.75, at most the six
    // significant digits that "%g" keeps. The cast to signed comes before the subtraction, which
    // would otherwise wrap for draws below 20000.
    return static_cast<double>(static_cast<int32_t>(rng() % 40000) - 20000) / 4;
}

std::u16string RandomText(std::mt19937& rng) {
    // Holds the characters XML has to escape, a space that can end up first or last, and
    // characters that take two and three bytes in UTF-8.
    static const std::u16string alphabet = u" aZ09&<>\"'-,.\u00e9\u20ac\u4e2d";
    std::u16string text;
    // Lengths run from 0 to 11, so empty texts are tried too.
    const size_t length = rng() % 12;
    for (size_t i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
    return text;
}

std::string RandomUTF8(std::mt19937& rng) {
    // Whole characters are drawn, not bytes, so a multi-byte sequence is never cut and the text
    // stays valid UTF-8. The length below therefore counts characters, not bytes.
    static const std::vector<std::string> pieces = {"a", "F", "0", "9", "&", "<", "\xc3\xa9", "\xe2\x82\xac"};
    std::string text;
    const size_t length = rng() % 12;
    for (size_t i = 0; i < length; ++i) text += pieces[rng() % pieces.size()];
    return text;
}

// Draws just from values that have a name. Such fields travel as names, so a value outside the
// table could not come back.
template <size_t N>
int32_t RandomNamedValue(const SEnumName (&table)[N], std::mt19937& rng) {
    return table[rng() % N].Value;
}

// The overloads share one name so that Access can print any field type it is used with; a new
// field type needs one more here.
std::string Show(int32_t v) {
    return std::to_string(v);
}
std::string Show(int64_t v) {
    return std::to_string(v);
}
std::string Show(bool v) {
    return v ? "true" : "false";
}
std::string Show(double v) {
    // Prints six decimals, more than enough for quarters.
    return std::to_string(v);
}
std::string Show(const std::u16string& v) {
    return "\"" + WideToUTF8(v) + "\"";
}
std::string Show(const std::string& v) {
    return "\"" + v + "\"";
}
std::string Show(const std::vector<int32_t>& v) {
    std::string out = "[";
    for (int32_t i : v) out += std::to_string(i) + " ";
    return out + "]";
}

// Builds the three operations of one field from a member pointer, so a field is described by its
// address and a generator. Callers name T explicitly, since it cannot be deduced from a lambda
// passed as std::function.
template <class T>
FieldAccess Access(T SCaptureDeviceCommand::*member, std::function<T(std::mt19937&)> make) {
    return {[member, make](SCaptureDeviceCommand& c, std::mt19937& rng) { c.*member = make(rng); },
            [member](const SCaptureDeviceCommand& a, const SCaptureDeviceCommand& b) {
                // Exact comparison is meant for doubles too; RandomDouble produces just values
                // that the text form keeps.
                return a.*member == b.*member;
            },
            [member](const SCaptureDeviceCommand& c) { return Show(c.*member); }};
}

// Built on first use and then shared. The map is ordered by name, so the fields are filled in a
// fixed order and one seed gives the same record on each run. A new record field needs an entry
// here: without one, a row that names it fails, and if no row does, nothing checks it.
const std::map<std::string, FieldAccess>& Fields() {
    using C = SCaptureDeviceCommand;
    static const std::map<std::string, FieldAccess> fields = [] {
        std::map<std::string, FieldAccess> f;
        auto anyInt = [](int32_t C::*m) { return Access<int32_t>(m, RandomInt); };
        auto anyInt64 = [](int64_t C::*m) { return Access<int64_t>(m, RandomInt64); };
        auto anyBool = [](bool C::*m) { return Access<bool>(m, RandomBool); };
        auto anyText = [](std::u16string C::*m) { return Access<std::u16string>(m, RandomText); };
        // The stored function refers to the table and does not copy it, so the table must live as
        // long as the map. The global name tables do.
        auto named = [](int32_t C::*m, auto& table) {
            return Access<int32_t>(m, [&table](std::mt19937& rng) { return RandomNamedValue(table, rng); });
        };
        // Gives 0 to 114. RandomCommand replaces it with the type of the row, so this value is not
        // what gets written.
        f["Type"] =
            Access<int32_t>(&C::Type, [](std::mt19937& rng) { return static_cast<int32_t>(rng() % 115); });
        f["MediaType"] = named(&C::MediaType, g_MediaTypeNames);
        f["MediaStreamDestination"] = named(&C::MediaStreamDestination, g_MediaStreamDestinationNames);
        f["MonitorsChain"] = anyText(&C::MonitorsChain);
        f["Directory"] = anyText(&C::Directory);
        // These fields may hold any 32-bit value, as they are written as plain numbers without a
        // range or a name.
        for (auto [name, member] : std::initializer_list<std::pair<const char*, int32_t C::*>>{
                 {"DeviceID", &C::DeviceID},
                 {"Index", &C::Index},
                 {"Bitrate", &C::Bitrate},
                 {"FrameRate", &C::FrameRate},
                 {"Value", &C::Value},
                 {"VideoChannel", &C::VideoChannel},
                 {"AudioChannel", &C::AudioChannel},
                 {"TimeInMilliseconds", &C::TimeInMilliseconds},
                 {"LocationIndex", &C::LocationIndex},
                 {"SampleRate", &C::SampleRate},
                 {"NumberOfChannels", &C::NumberOfChannels},
                 {"CommandIndex", &C::CommandIndex},
                 {"ReceiveToken", &C::ReceiveToken},
                 {"Distance", &C::Distance},
                 {"XStart", &C::XStart},
                 {"XEnd", &C::XEnd},
                 {"YStart", &C::YStart},
                 {"YEnd", &C::YEnd},
                 {"Control", &C::Control},
                 {"TimeValue", &C::TimeValue},
                 {"SourceDeviceID", &C::SourceDeviceID},
                 {"PacketNumber", &C::PacketNumber},
                 {"NumPackets", &C::NumPackets},
                 {"Width", &C::Width},
                 {"Height", &C::Height},
                 {"Angle", &C::Angle},
                 {"CameraSpeed", &C::CameraSpeed}}) {
            f[name] = anyInt(member);
        }
        for (auto [name, member] : std::initializer_list<std::pair<const char*, bool C::*>>{
                 {"Deinterlace", &C::Deinterlace},
                 {"DetectMotion", &C::DetectMotion},
                 {"Enable", &C::Enable},
                 {"DisplayFrameText", &C::DisplayFrameText},
                 {"WriteLocation", &C::WriteLocation},
                 {"FilterNoise", &C::FilterNoise},
                 {"EnableParallelInOut", &C::EnableParallelInOut},
                 {"SyncFrames", &C::SyncFrames},
                 {"UseSingleEncoder", &C::UseSingleEncoder},
                 {"SendImage", &C::SendImage},
                 {"SendLocations", &C::SendLocations},
                 {"Publish", &C::Publish},
                 {"ResetBuffer", &C::ResetBuffer},
                 {"DST", &C::DST},
                 {"SendData", &C::SendData}}) {
            f[name] = anyBool(member);
        }
        for (auto [name, member] : std::initializer_list<std::pair<const char*, std::u16string C::*>>{
                 {"Name", &C::Name},
                 {"NewName", &C::NewName},
                 {"Text", &C::Text},
                 {"PhoneNumber", &C::PhoneNumber},
                 {"TimeText", &C::TimeText},
                 {"ValueText", &C::ValueText},
                 {"Address", &C::Address},
                 {"UserName", &C::UserName},
                 {"Password", &C::Password}}) {
            f[name] = anyText(member);
        }
        // Unlike the texts above, this field is a byte string, hence the UTF-8 generator.
        f["Hash"] = Access<std::string>(&C::Hash, RandomUTF8);
        f["Speed"] = Access<double>(&C::Speed, RandomDouble);
        f["DoubleValue"] = Access<double>(&C::DoubleValue, RandomDouble);
        f["Position"] = anyInt64(&C::Position);
        f["Size"] = anyInt64(&C::Size);
        f["Timestamp"] = anyInt64(&C::Timestamp);
        // Lists have 0 to 4 entries, so the empty list is covered as well.
        f["Indices"] = Access<std::vector<int32_t>>(&C::Indices, [](std::mt19937& rng) {
            std::vector<int32_t> list(rng() % 5);
            for (int32_t& v : list) v = RandomInt(rng);
            return list;
        });
        f["Codec"] = Access<int32_t>(&C::Codec, [](std::mt19937& rng) {
            return g_CompressionAlgorithms[rng() % std::size(g_CompressionAlgorithms)].Value;
        });
        f["MachineRole"] = named(&C::MachineRole, g_MachineRoleNames);
        f["ZoomDirection"] = named(&C::ZoomDirection, g_ZoomDirectionNames);
        f["PlaybackType"] = named(&C::PlaybackType, g_PlaybackTypeNames);
        f["FocusDirection"] = named(&C::FocusDirection, g_FocusDirectionNames);
        f["IrisDirection"] = named(&C::IrisDirection, g_IrisDirectionNames);
        f["TransportProtocol"] = named(&C::TransportProtocol, g_TransportProtocolNames);
        f["StorageSource"] = named(&C::StorageSource, g_StoragePurposeNames);
        f["OperationLimit"] = named(&C::OperationLimit, g_OperationLimitNames);
        // Gives 0 to 99999 and never a negative number, because reading refuses a negative size
        // and the round trip would then fail.
        f["BinaryDataSize"] = Access<int32_t>(
            &C::BinaryDataSize, [](std::mt19937& rng) { return static_cast<int32_t>(rng() % 100000); });
        return f;
    }();
    return fields;
}

// ---------------------------------------------------------------------------------------------------
// What each command type carries, in wire order. A token is the child's name without "qvx:"; where the
// field has another name it follows '=' ("Speed=CameraSpeed"); '@' marks an attribute of the command
// element itself. Types 11, 69 and 70 appear once per condition.

struct Case {
    int32_t type;
    // Picks the group of children where the type has several. A value of -1 leaves the random
    // media type in place.
    int32_t mediaType;  // forced when >= 0
    int enable;         // forced when >= 0
    // Tokens separated by spaces. Their order is the expected order of the children; an empty
    // string means that the element has none.
    const char* carried;
};

// One row per type, or per condition where a value decides what is written. Type 11 has five rows:
// media type 1 takes the video group, 2 and 7 the audio group, 3 and 0 just the common children.
// When the wire form of a type changes, its row has to change with it, and a type from 1 to 114
// without a row is reported by the round-trip test.
constexpr Case kCases[] = {
    {1, -1, -1, "MediaType Index"},
    {2, -1, -1, "MediaType Index"},
    {3, -1, -1, "MediaType Index MediaStreamDestination Bitrate"},
    {4, -1, -1, "MediaType Index MediaStreamDestination FrameRate"},
    {5, -1, -1, "MediaType Index MediaStreamDestination Width Height"},
    {6, -1, -1, "MediaType Index Name"},
    {7, -1, -1, "Name"},
    {8, -1, -1, "MediaType Index MediaStreamDestination Deinterlace"},
    {9, -1, -1, "MediaType Index SampleRate"},
    {10, -1, -1, "MediaType Index NumberOfChannels"},
    {11, 1, -1,
     "MediaType Index MediaStreamDestination UseSingleEncoder FrameRate Width Height Deinterlace "
     "DisplayFrameText "
     "WriteLocation DetectMotion SyncFrames Bitrate Name Enable Codec"},
    {11, 2, -1,
     "MediaType Index SampleRate NumberOfChannels FilterNoise EnableParallelInOut Bitrate Name Enable Codec"},
    {11, 7, -1,
     "MediaType Index SampleRate NumberOfChannels FilterNoise EnableParallelInOut Bitrate Name Enable Codec"},
    {11, 3, -1, "MediaType Index Bitrate Name Enable Codec"},
    {11, 0, -1, "MediaType Index Bitrate Name Enable Codec"},
    {12, -1, -1, "Index Value"},
    {13, -1, -1, "MachineRole VideoChannel AudioChannel"},
    {14, -1, -1, "MachineRole Index"},
    {15, -1, -1, "Index Name"},
    {16, -1, -1, "Index Name"},
    {17, -1, -1, ""},
    {18, -1, -1, "MediaType Index Enable"},
    {19, -1, -1, "MediaType Index"},
    {20, -1, -1, "MediaType Index MediaStreamDestination"},
    {21, -1, -1, "Index Angle Speed=CameraSpeed TimeInMilliseconds"},
    {22, -1, -1, "Index LocationIndex"},
    {23, -1, -1, "Index LocationIndex"},
    {24, -1, -1, "Index Direction=ZoomDirection TimeInMilliseconds"},
    {25, -1, -1, "Index LocationIndex Name"},
    {26, -1, -1, "Index"},
    {27, -1, -1, "Index Direction=FocusDirection TimeInMilliseconds"},
    {28, -1, -1, "Index Direction=IrisDirection TimeInMilliseconds"},
    {29, -1, -1, "Index"},
    {30, -1, -1, "Index Value"},
    {31, -1, -1, "Index Value Name"},
    {32, -1, -1, "Index Value"},
    {33, -1, -1, "Index"},
    {34, -1, -1, "Index LocationIndex Time=TimeValue"},
    {35, -1, -1, "MachineRole StorageSource Directory ReceiveToken"},
    {36, -1, -1, "MachineRole StorageSource PlaybackType Directory Name Position SendLocations"},
    {37, -1, -1, "MachineRole PlaybackType Index"},
    {38, -1, -1, "ResetBuffer MachineRole PlaybackType Index CommandIndex"},
    {39, -1, -1, "MachineRole PlaybackType Index CommandIndex"},
    {40, -1, -1, "MachineRole PlaybackType Index Position CommandIndex ResetBuffer"},
    {41, -1, -1, "MachineRole PlaybackType Index CommandIndex"},
    {42, -1, -1, "MachineRole PlaybackType Index"},
    {43, -1, -1, "MachineRole Index FrameRate"},
    {44, -1, -1, "MachineRole StorageSource Directory Name NewName ReceiveToken"},
    {45, -1, -1, "MachineRole StorageSource Directory Name ReceiveToken"},
    {46, -1, -1, "MediaType Indices"},
    {47, -1, -1, "Value"},
    {48, -1, -1, ""},
    {49, -1, -1, "Text"},
    {50, -1, -1, "Index Name PhoneNumber SendImage"},
    {51, -1, -1, "Index"},
    {52, -1, -1, "Enable"},
    {53, -1, -1, ""},
    {54, -1, -1, "Time=TimeText"},
    {55, -1, -1, "Index AudioChannel"},
    {56, -1, -1, "MediaType Index"},
    {57, -1, -1, "MachineRole StorageSource Directory"},
    {58, -1, -1, "MediaType Index"},
    {59, -1, -1, "MachineRole StorageSource Directory Name Position Size ReceiveToken"},
    {60, -1, -1, "Index"},
    {61, -1, -1, "Text PhoneNumber"},
    {62, -1, -1, "Name"},
    {63, -1, -1, "Enable"},
    {64, -1, -1, "Enable"},
    {65, -1, -1, "Enable"},
    {66, -1, -1, "Enable"},
    {67, -1, -1, "Enable"},
    {68, -1, -1, "Enable"},
    {69, -1, 1, "Enable Distance"},
    {69, -1, 0, "Enable"},
    {70, -1, 1, "Index Enable @XStart @XEnd @YStart @YEnd"},
    {70, -1, 0, "Index Enable"},
    {71, -1, -1, "MediaType Index Control Value=ValueText"},
    {72, -1, -1, "MachineRole PlaybackType Index Speed"},
    {73, -1, -1, "Index"},
    {74, -1, -1, "Time=TimeValue"},
    {75, -1, -1, "Index ReceiveToken Name Position Size SendData"},
    {76, -1, -1, "Index ReceiveToken Name Text"},
    {77, -1, -1, "Index ReceiveToken"},
    {78, -1, -1, "RestartPeriod=Value"},
    {79, -1, -1, "MachineRole Name Text Publish SourceDeviceID Timestamp"},
    {80, -1, -1, "Index Enable Name Address UserName Password VideoChannel AudioChannel TransportProtocol"},
    {81, -1, -1, "Index"},
    {82, -1, -1, ""},
    {83, -1, -1, "Index Value Name"},
    {84, -1, -1, "VideoChannel Index Value"},
    {85, -1, -1, "Value OperationLimit"},
    {86, -1, -1, "Time=TimeText OperationLimit"},
    {87, -1, -1, "OperationLimit"},
    {88, -1, -1, "Index Enable Value"},
    {89, -1, -1, "Index Enable Value"},
    {90, -1, -1, "Index Enable"},
    {91, -1, -1, "VideoChannel Index Value"},
    {92, -1, -1, "Enable Value=DoubleValue"},
    {93, -1, -1, "MachineRole PlaybackType Index CommandIndex"},
    {94, -1, -1, "Enable Name Value"},
    {95, -1, -1, "Enable Name Value"},
    {96, -1, -1, "MachineRole PlaybackType Index Time=TimeValue CommandIndex"},
    {97, -1, -1, "Enable Name SourceDeviceID"},
    {98, -1, -1, "Enable Name SourceDeviceID"},
    {99, -1, -1, "MachineRole PlaybackType Index PacketNumber NumPackets"},
    {100, -1, -1, "MediaType Index MediaStreamDestination Control Value=ValueText"},
    {101, -1, -1,
     "MachineRole SourceDeviceID Time=TimeText StorageSource VideoChannel AudioChannel Name Directory "
     "NumberOfSeconds=TimeValue Index Timestamp"},
    {102, -1, -1, "Index Value"},
    {103, -1, -1,
     "MachineRole SourceDeviceID Time=TimeText StorageSource VideoChannel AudioChannel "
     "NumberOfSeconds=TimeValue "
     "PlaybackType SendLocations Index"},
    {104, -1, -1, "Name Minutes=Value DST"},
    {105, -1, -1, "DataSize=BinaryDataSize"},
    {106, -1, -1, "MediaType Index BaudRate=Bitrate"},
    {107, -1, -1, "Index ReceiveToken"},
    {108, -1, -1, "Index ReceiveToken"},
    {109, -1, -1, "Index ReceiveToken DataSize=BinaryDataSize"},
    {110, -1, -1, "ReceiveToken"},
    {111, -1, -1, "ReceiveToken"},
    {112, -1, -1, "ReceiveToken DataSize=BinaryDataSize"},
    {113, -1, -1, "Hash"},
    {114, -1, -1, ""},
};

struct Token {
    bool attribute;
    std::string xmlName;  // without "qvx:"
    // Key into Fields(); equal to the XML name unless the token has a '='.
    std::string field;
};

// Splits a row into tokens. "Time=TimeText" becomes the XML name Time with the field TimeText,
// "@XStart" an attribute whose name and field are both XStart, and "Index" a child of the same
// name. An empty row gives an empty list.
std::vector<Token> ParseCarried(const char* carried) {
    std::vector<Token> tokens;
    std::istringstream in(carried);
    std::string word;
    while (in >> word) {
        Token token{false, word, word};
        // Looking at the first character needs no length check, because the stream extraction
        // yields no empty words.
        if (word[0] == '@') {
            token.attribute = true;
            token.xmlName = token.field = word.substr(1);
        }
        const size_t eq = token.xmlName.find('=');
        if (eq != std::string::npos) {
            // The field is cut out first, while xmlName still holds the full token. The next line
            // shortens it.
            token.field = token.xmlName.substr(eq + 1);
            token.xmlName = token.xmlName.substr(0, eq);
        }
        tokens.push_back(token);
    }
    return tokens;
}

// Fills the whole record and not just the carried fields, so a child written by mistake holds a
// random value instead of a default that might go unnoticed. The values the row forces are set
// afterwards, or the random ones would overwrite them.
SCaptureDeviceCommand RandomCommand(const Case& c, std::mt19937& rng) {
    SCaptureDeviceCommand command;
    for (const auto& [name, access] : Fields()) access.randomize(command, rng);
    command.Type = c.type;
    if (c.mediaType >= 0) command.MediaType = c.mediaType;
    if (c.enable >= 0) command.Enable = c.enable != 0;
    // Type 11 changes its children with the media type: keep random ones off the conditional groups.
    if (c.type == kCommandSetChannelAttributes && c.mediaType < 0) command.MediaType = 3;
    return command;
}

// Lists the children in document order with their prefix, so one comparison finds missing, extra,
// repeated and misplaced ones.
std::vector<std::string> ChildNames(CXMLElementRef element) {
    std::vector<std::string> names;
    std::u16string name;
    for (CXMLElementRef child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        child.GetName(name);
        names.push_back(WideToUTF8(name));
    }
    return names;
}

// A set, because the order of attributes carries no meaning in XML.
std::set<std::string> AttributeNames(CXMLElementRef element) {
    std::set<std::string> names;
    for (const auto& attribute : element.GetNode()->GetAttributes())
        names.insert(WideToUTF8(attribute.first));
    return names;
}

TEST(CaptureDeviceCommandTest, EveryTypeRoundTripsExactlyTheFieldsItCarriesInWireOrder) {
    std::set<int32_t> covered;
    // Collects the commands of all rows in one document, so the outside check at the end runs once
    // instead of once per row.
    CXMLElement all;
    CXMLElementRef allRoot = all.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
    for (const Case& c : kCases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " media " + std::to_string(c.mediaType) + " enable " +
                     std::to_string(c.enable));
        covered.insert(c.type);
        // The seed comes from the row, so a failure repeats on the next run, and rows of the same
        // type get different records: type 69 with Enable on gives 1000 + 1104 - 1 + 2 = 2105,
        // with Enable off 2103.
        std::mt19937 rng(1000 + c.type * 16 + c.mediaType + 2 * c.enable);
        SCaptureDeviceCommand sent = RandomCommand(c, rng);
        const std::vector<Token> tokens = ParseCarried(c.carried);

        CXMLElement document;
        CXMLElementRef root = document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
        sent.ToXML(root);
        sent.ToXML(allRoot);
        CXMLElementRef element = root.GetFirstChild();
        ASSERT_TRUE(element.IsValid());

        std::vector<std::string> expectedChildren;
        // These three are on the element in every row, so the rows do not repeat them.
        std::set<std::string> expectedAttributes = {"qvx:DeviceID", "qvx:MonitorsChain", "qvx:Type"};
        std::set<std::string> carriedFields = {"Type", "DeviceID", "MonitorsChain"};
        for (const Token& token : tokens) {
            if (token.attribute) {
                expectedAttributes.insert("qvx:" + token.xmlName);
            } else {
                expectedChildren.push_back("qvx:" + token.xmlName);
            }
            // Catches a misspelt token in the table. Without this stop the real field would count
            // as not carried and fail later with a misleading message.
            ASSERT_TRUE(Fields().count(token.field)) << token.field;
            carriedFields.insert(token.field);
        }
        // Compares the lists as a whole, so the order counts as much as the names.
        EXPECT_EQ(ChildNames(element), expectedChildren);
        EXPECT_EQ(AttributeNames(element), expectedAttributes);

        // Through the text form into a fresh record: carried fields arrive, the others keep defaults.
        std::string text;
        // Going through text brings escaping and number formatting into the test, which a copy of
        // the tree would skip.
        ASSERT_TRUE(document.ToUTF8Text(text));
        CXMLElement parsed;
        CXMLElementRef parsedRoot = parsed.LoadFromText(text);
        ASSERT_TRUE(parsedRoot.IsValid()) << text;
        SCaptureDeviceCommand received;
        received.FromXML(parsedRoot.GetFirstChild());
        const SCaptureDeviceCommand defaults;
        for (const auto& [name, access] : Fields()) {
            const bool carried = carriedFields.count(name) != 0;
            // A field that is not carried is held against a new record and not against the one
            // sent, which contains random values for it.
            const SCaptureDeviceCommand& expected = carried ? sent : defaults;
            EXPECT_TRUE(access.equal(received, expected))
                << name << (carried ? " (carried)" : " (not carried)") << ": got " << access.show(received)
                << ", expected " << access.show(expected) << "\n"
                << text;
        }
        // The bytes are not part of the XML. Even the types that carry DataSize come back with a
        // size and no pointer.
        EXPECT_EQ(received.BinaryData, nullptr);
    }
    // Names each type from 1 to 114 that has no row in the table.
    for (int32_t type = 1; type <= 114; ++type) EXPECT_TRUE(covered.count(type)) << type;

    std::string text;
    ASSERT_TRUE(all.ToUTF8Text(text));
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;
}

// ---------------------------------------------------------------------------------------------------
// Exact text of a few commands.

std::string Write(SCaptureDeviceCommand& command) {
    // Writes the command as a child of a message root and returns the whole text, which Message()
    // rebuilds around an expected body.
    return WriteMessage([&](CXMLElementRef root) { command.ToXML(root); });
}

// Ends in a space because each expected body starts with an attribute.
constexpr char kOpen[] = "<qvx:CaptureDeviceCommand ";

// A round trip passes when writing and reading share the same mistake. These literal texts do not,
// so they fix names, order, escaping and the spelling of values.
TEST(CaptureDeviceCommandTest, GoldenTexts) {
    struct Golden {
        const char* what;
        // Sets just the fields of interest; the others are written with their defaults.
        std::function<void(SCaptureDeviceCommand&)> fill;
        const char* body;
    };
    const Golden goldens[] = {
        {"Set Bit Rate",
         [](SCaptureDeviceCommand& c) {
             // Index and the destination are left alone here and still appear, as 0 and Broadcast.
             // Carried children are written even when they hold their default.
             c.Type = 3;
             c.DeviceID = 5;
             c.MediaType = 1;
             c.Bitrate = 256;
         },
         "qvx:DeviceID=\"5\" qvx:MonitorsChain=\"\" qvx:Type=\"Set Bit "
         "Rate\"><qvx:MediaType>Video</qvx:MediaType>"
         "<qvx:Index>0</qvx:Index><qvx:MediaStreamDestination>Broadcast</qvx:MediaStreamDestination>"
         "<qvx:Bitrate>256</qvx:Bitrate></qvx:CaptureDeviceCommand>"},
        {"Set Channel Attributes, audio out",
         [](SCaptureDeviceCommand& c) {
             c.Type = 11;
             c.DeviceID = 9;
             c.MediaType = 7;
             c.Index = 1;
             c.SampleRate = 8000;
             c.NumberOfChannels = 1;
             c.FilterNoise = true;
             c.Bitrate = 64000;
             // The ampersand has to come out as an entity in the expected text.
             c.Name = u"Speaker & horn";
             // The codec travels as a name: 2 becomes PCMU. The booleans nearby travel as True and
             // False.
             c.Codec = 2;
             c.MonitorsChain = u"12,3";
         },
         "qvx:DeviceID=\"9\" qvx:MonitorsChain=\"12,3\" qvx:Type=\"Set Channel Attributes\">"
         "<qvx:MediaType>Audio "
         "Out</qvx:MediaType><qvx:Index>1</qvx:Index><qvx:SampleRate>8000</qvx:SampleRate>"
         "<qvx:NumberOfChannels>1</qvx:NumberOfChannels><qvx:FilterNoise>True</qvx:FilterNoise>"
         "<qvx:EnableParallelInOut>False</qvx:EnableParallelInOut><qvx:Bitrate>64000</qvx:Bitrate>"
         "<qvx:Name>Speaker &amp; horn</qvx:Name><qvx:Enable>False</qvx:Enable><qvx:Codec>PCMU</qvx:Codec>"
         "</qvx:CaptureDeviceCommand>"},
        {"Set VMD Rectangle, enabled",
         [](SCaptureDeviceCommand& c) {
             c.Type = 70;
             c.DeviceID = 2;
             c.Enable = true;
             // The rectangle goes out as attributes, and just because Enable is true. The expected
             // text has them in alphabetical order, XEnd before XStart, not in the order set here.
             c.XStart = 10;
             c.XEnd = 20;
             c.YStart = 30;
             c.YEnd = 40;
         },
         "qvx:DeviceID=\"2\" qvx:MonitorsChain=\"\" qvx:Type=\"Set VMD Rectangle\" qvx:XEnd=\"20\" "
         "qvx:XStart=\"10\" qvx:YEnd=\"40\" qvx:YStart=\"30\"><qvx:Index>0</qvx:Index>"
         "<qvx:Enable>True</qvx:Enable></qvx:CaptureDeviceCommand>"},
        {"Start Streaming Multiple Channels",
         [](SCaptureDeviceCommand& c) {
             c.Type = 46;
             c.DeviceID = 77;
             c.MediaType = 2;
             // The list becomes one container with an Index child per entry, in the same order,
             // negative numbers included.
             c.Indices = {0, 3, -1};
         },
         "qvx:DeviceID=\"77\" qvx:MonitorsChain=\"\" qvx:Type=\"Start Streaming Multiple Channels\">"
         "<qvx:MediaType>Audio</qvx:MediaType><qvx:Indices><qvx:Index>0</qvx:Index><qvx:Index>3</qvx:Index>"
         "<qvx:Index>-1</qvx:Index></qvx:Indices></qvx:CaptureDeviceCommand>"},
        {"Set Playback Speed",
         [](SCaptureDeviceCommand& c) {
             c.Type = 72;
             c.DeviceID = 1;
             c.MachineRole = 2;
             c.Index = 4;
             // PlaybackType is not set and appears as Media, the name of its default 1.
             c.Speed = 0.5;
         },
         "qvx:DeviceID=\"1\" qvx:MonitorsChain=\"\" qvx:Type=\"Set Playback Speed\">"
         "<qvx:MachineRole>Server</qvx:MachineRole><qvx:PlaybackType>Media</qvx:PlaybackType>"
         "<qvx:Index>4</qvx:Index><qvx:Speed>0.5</qvx:Speed></qvx:CaptureDeviceCommand>"},
        {"Send",
         [](SCaptureDeviceCommand& c) {
             c.Type = 109;
             c.DeviceID = 3;
             c.Index = 2;
             c.ReceiveToken = 41;
             // Just the size is in the XML, under the name DataSize. No bytes are attached, and
             // writing does not need them.
             c.BinaryDataSize = 5;
         },
         "qvx:DeviceID=\"3\" qvx:MonitorsChain=\"\" qvx:Type=\"Send\"><qvx:Index>2</qvx:Index>"
         "<qvx:ReceiveToken>41</qvx:ReceiveToken><qvx:DataSize>5</qvx:DataSize></qvx:CaptureDeviceCommand>"},
        {"Get Self Image Update",
         [](SCaptureDeviceCommand& c) {
             c.Type = 113;
             c.DeviceID = 8;
             // The field already holds UTF-8 bytes, and they reach the output unchanged.
             c.Hash = "ab\xc3\xa9";
         },
         "qvx:DeviceID=\"8\" qvx:MonitorsChain=\"\" qvx:Type=\"Get Self Image Update\">"
         "<qvx:Hash>ab\xc3\xa9</qvx:Hash></qvx:CaptureDeviceCommand>"},
    };
    for (const Golden& golden : goldens) {
        SCOPED_TRACE(golden.what);
        SCaptureDeviceCommand command;
        golden.fill(command);
        const std::string text = Write(command);
        EXPECT_EQ(text, Message(std::string(kOpen) + golden.body));
        std::string diagnostics;
        // Guards the expected text itself: one that matches but is not accepted as XML still
        // fails.
        EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;
    }
}

TEST(CaptureDeviceCommandTest, TypeZeroWritesNothingAndUnknownTypeWritesOnlyItsAddress) {
    SCaptureDeviceCommand command;
    command.DeviceID = 4;
    // Type 0 adds no element at all, so the message root stays empty even though DeviceID is set.
    EXPECT_EQ(Write(command), "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"/>");

    command.Type = 200;
    command.Name = u"not carried";
    // A number outside the known types still produces an element, but it has no Type attribute and
    // no children. The name set above is lost.
    EXPECT_EQ(Write(command),
              Message("<qvx:CaptureDeviceCommand qvx:DeviceID=\"4\" qvx:MonitorsChain=\"\"/>"));
}

// Writing appends to the root and does not look for an earlier element, so a caller that writes
// twice sends the command twice.
TEST(CaptureDeviceCommandTest, ToXMLTwiceAddsTwoElements) {
    SCaptureDeviceCommand command;
    command.Type = 17;
    command.DeviceID = 6;
    const std::string text = WriteMessage([&](CXMLElementRef root) {
        command.ToXML(root);
        command.ToXML(root);
    });
    const std::string one =
        "<qvx:CaptureDeviceCommand qvx:DeviceID=\"6\" qvx:MonitorsChain=\"\" qvx:Type=\"Restart Machine\"/>";
    EXPECT_EQ(text, Message(one + one));
}

// The default direction has no name in its table. The child is left out rather than written empty,
// and its neighbours are not affected.
TEST(CaptureDeviceCommandTest, ZoomDirectionWithoutNameWritesNoDirection) {
    SCaptureDeviceCommand command;
    command.Type = 24;
    command.Index = 1;
    command.TimeInMilliseconds = 500;
    EXPECT_EQ(
        Write(command),
        Message(
            "<qvx:CaptureDeviceCommand qvx:DeviceID=\"0\" qvx:MonitorsChain=\"\" qvx:Type=\"Zoom Camera\">"
            "<qvx:Index>1</qvx:Index><qvx:TimeInMilliseconds>500</qvx:TimeInMilliseconds>"
            "</qvx:CaptureDeviceCommand>"));
}

// ---------------------------------------------------------------------------------------------------
// Reading.

SCaptureDeviceCommand Read(const std::string& body, SCaptureDeviceCommand command = {}) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(Message(body));
    // Expects instead of asserting, because a GoogleTest ASSERT can be used just in functions that
    // return void.
    EXPECT_TRUE(root.IsValid()) << body;
    command.FromXML(root.GetFirstChild());
    return command;
}

// Reading updates a record and does not reset it first: what the element lacks keeps its earlier
// value.
TEST(CaptureDeviceCommandTest, ReadingKeepsFieldsTheElementDoesNotCarry) {
    SCaptureDeviceCommand before;
    before.Type = 5;
    before.DeviceID = 10;
    before.MonitorsChain = u"1";
    before.MediaType = 2;
    before.Index = 3;
    before.MediaStreamDestination = 1;
    before.Width = 640;
    before.Height = 480;
    before.Name = u"kept";
    // There is no Type attribute, so the earlier type 5 decides which children are looked up.
    // Width stands before MediaType here, against the order of writing, and is found all the same.
    const SCaptureDeviceCommand after = Read(
        "<qvx:CaptureDeviceCommand qvx:DeviceID=\"11\"><qvx:Width>320</qvx:Width>"
        "<qvx:MediaType>Vidéo</qvx:MediaType></qvx:CaptureDeviceCommand>",
        before);
    EXPECT_EQ(after.Type, 5);
    // This value was replaced because the attribute is present; the missing MonitorsChain on the
    // next line stays "1".
    EXPECT_EQ(after.DeviceID, 11);
    EXPECT_EQ(after.MonitorsChain, u"1");
    EXPECT_EQ(after.MediaType, 2);  // unknown name
    EXPECT_EQ(after.Index, 3);
    EXPECT_EQ(after.MediaStreamDestination, 1);
    EXPECT_EQ(after.Width, 320);
    EXPECT_EQ(after.Height, 480);
    EXPECT_EQ(after.Name, u"kept");
}

TEST(CaptureDeviceCommandTest, ChildrenReadFollowTheTypeKeptWhenItsNameIsUnknown) {
    SCaptureDeviceCommand before;
    before.Type = 3;
    // "Start streaming" differs from the known "Start Streaming" by one letter's case, so it
    // matches no type and the earlier 3 stays. Type 3 carries Bitrate but not Name, hence 99 is
    // read and the name is ignored.
    const SCaptureDeviceCommand after = Read(
        "<qvx:CaptureDeviceCommand qvx:Type=\"Start streaming\"><qvx:Bitrate>99</qvx:Bitrate>"
        "<qvx:Name>x</qvx:Name></qvx:CaptureDeviceCommand>",
        before);
    EXPECT_EQ(after.Type, 3);
    EXPECT_EQ(after.Bitrate, 99);
    EXPECT_EQ(after.Name, u"");

    const SCaptureDeviceCommand fresh = Read(
        "<qvx:CaptureDeviceCommand qvx:Type=\"Start "
        "streaming\"><qvx:Index>4</qvx:Index></qvx:CaptureDeviceCommand>");
    // A new record has type 0 to fall back on, which reads no children, so Index keeps 0 although
    // the element contains 4.
    EXPECT_EQ(fresh.Type, 0);
    EXPECT_EQ(fresh.Index, 0);
}

TEST(CaptureDeviceCommandTest, StopAllStreamsReadsNoChildren) {
    const SCaptureDeviceCommand command = Read(
        "<qvx:CaptureDeviceCommand qvx:Type=\"Stop all streams\" qvx:DeviceID=\"3\"><qvx:Index>4</qvx:Index>"
        "<qvx:MediaType>Video</qvx:MediaType></qvx:CaptureDeviceCommand>");
    EXPECT_EQ(command.Type, 114);
    // The attributes are read for this type too; just the children are passed over.
    EXPECT_EQ(command.DeviceID, 3);
    EXPECT_EQ(command.Index, 0);
    EXPECT_EQ(command.MediaType, 0);
}

TEST(CaptureDeviceCommandTest, ConditionalGroupsFollowTheValueJustRead) {
    // The rectangle is read only when Enable reads true.
    const SCaptureDeviceCommand disabled = Read(
        "<qvx:CaptureDeviceCommand qvx:Type=\"Set VMD Rectangle\" qvx:XStart=\"1\" qvx:XEnd=\"2\" "
        "qvx:YStart=\"3\" qvx:YEnd=\"4\"><qvx:Enable>False</qvx:Enable></qvx:CaptureDeviceCommand>");
    // The attributes are present with 1 to 4, so -1, the default, shows that they were not taken.
    // This needs Enable, a child, to be read before the attributes that depend on it.
    EXPECT_EQ(disabled.XStart, -1);
    EXPECT_EQ(disabled.YEnd, -1);
    const SCaptureDeviceCommand enabled = Read(
        "<qvx:CaptureDeviceCommand qvx:Type=\"Set VMD Rectangle\" qvx:XStart=\"1\" qvx:XEnd=\"2\" "
        "qvx:YStart=\"3\" qvx:YEnd=\"4\"><qvx:Enable>True</qvx:Enable></qvx:CaptureDeviceCommand>");
    EXPECT_EQ(enabled.XStart, 1);
    EXPECT_EQ(enabled.XEnd, 2);
    EXPECT_EQ(enabled.YStart, 3);
    EXPECT_EQ(enabled.YEnd, 4);

    // A missing Enable keeps false, so Distance is not read.
    const SCaptureDeviceCommand distance = Read(
        "<qvx:CaptureDeviceCommand qvx:Type=\"Set Distance Trigger\"><qvx:Distance>50</qvx:Distance>"
        "</qvx:CaptureDeviceCommand>");
    // The element contains a distance of 50, which stays unread because the condition is tested on
    // the record, where Enable is still false.
    EXPECT_FALSE(distance.Enable);
    EXPECT_EQ(distance.Distance, 0);

    // Type 11 picks its group by the media type read, not the one the record had.
    SCaptureDeviceCommand video;
    // Starts as video so that a choice made before reading MediaType would pick the wrong group
    // and take Width.
    video.MediaType = 1;
    const SCaptureDeviceCommand audio = Read(
        "<qvx:CaptureDeviceCommand qvx:Type=\"Set Channel Attributes\"><qvx:MediaType>Audio</qvx:MediaType>"
        "<qvx:Width>100</qvx:Width><qvx:SampleRate>16000</qvx:SampleRate></qvx:CaptureDeviceCommand>",
        video);
    EXPECT_EQ(audio.MediaType, 2);
    EXPECT_EQ(audio.Width, 0);
    EXPECT_EQ(audio.SampleRate, 16000);
}

// The list differs from other fields: where a missing child leaves a plain field alone, a missing
// container clears the list.
TEST(CaptureDeviceCommandTest, IndicesReadOnlyIndexItemsAndAMissingContainerEmptiesThem) {
    const SCaptureDeviceCommand command = Read(
        "<qvx:CaptureDeviceCommand qvx:Type=\"Start Streaming Multiple Channels\"><qvx:Indices>"
        "<qvx:Index>3</qvx:Index><qvx:Other>9</qvx:Other><qvx:Index>5</qvx:Index></qvx:Indices>"
        "</qvx:CaptureDeviceCommand>");
    // The item named Other is skipped and its 9 is not taken as an index.
    EXPECT_EQ(command.Indices, (std::vector<int32_t>{3, 5}));

    SCaptureDeviceCommand before;
    before.Indices = {1, 2};
    // Here the element has no children at all, and the two old indices must not survive, or a
    // reused record would act on channels from an earlier command.
    const SCaptureDeviceCommand emptied =
        Read("<qvx:CaptureDeviceCommand qvx:Type=\"Start Streaming Multiple Channels\"/>", before);
    EXPECT_TRUE(emptied.Indices.empty());
}

// An empty handle is what a lookup of a missing element yields, so callers may pass it on without
// a check.
TEST(CaptureDeviceCommandTest, FromXMLOnEmptyHandleChangesNothing) {
    SCaptureDeviceCommand command;
    command.Type = 3;
    command.Bitrate = 7;
    command.FromXML(CXMLElementRef());
    EXPECT_EQ(command.Type, 3);
    EXPECT_EQ(command.Bitrate, 7);
}

// ---------------------------------------------------------------------------------------------------
// The attachment.

TEST(CaptureDeviceCommandTest, BinaryDataIsBorrowedAndSharedByCopies) {
    // Static storage lets the bytes outlive the records that point at them. The record does not
    // own them.
    static const uint8_t bytes[] = {1, 2, 3, 4};
    SCaptureDeviceCommand command;
    // Differs from the Type field, which is 0 in a new command: this call identifies the kind of
    // record, not the command in it.
    EXPECT_EQ(command.GetType(), 1);
    command.BinaryData = bytes;
    command.BinaryDataSize = 4;
    const uint8_t** out = nullptr;
    EXPECT_EQ(command.GetBinaryData(out), 4);
    // The caller gets the address of the record's own pointer, not of a copy. It is valid while
    // the record lives and follows later changes of BinaryData.
    EXPECT_EQ(out, &command.BinaryData);
    EXPECT_EQ(*out, bytes);
    const SCaptureDeviceCommand copy = command;
    // Copying a command copies the pointer, so whoever owns the bytes must keep them until the
    // last copy is done with them.
    EXPECT_EQ(copy.BinaryData, bytes);
    EXPECT_EQ(copy.BinaryDataSize, 4);
}

// A size read from XML announces bytes that arrive separately. The old pointer has to go, since
// four old bytes under a size of 100000 would be read far past their end.
TEST(CaptureDeviceCommandTest, ReadDataSizeDetachesOldBytesAndNegativeSizeIsRefused) {
    static const uint8_t bytes[] = {1, 2, 3, 4};
    SCaptureDeviceCommand command;
    command.BinaryData = bytes;
    command.BinaryDataSize = 4;
    command = Read(
        "<qvx:CaptureDeviceCommand qvx:Type=\"Send Control\"><qvx:DataSize>100000</qvx:DataSize>"
        "</qvx:CaptureDeviceCommand>",
        command);
    EXPECT_EQ(command.BinaryDataSize, 100000);
    EXPECT_EQ(command.BinaryData, nullptr);

    command.BinaryData = bytes;
    command.BinaryDataSize = 4;
    command = Read(
        "<qvx:CaptureDeviceCommand qvx:Type=\"Send Control\"><qvx:DataSize>-5</qvx:DataSize>"
        "</qvx:CaptureDeviceCommand>",
        command);
    // A negative size is ignored altogether, so the earlier size and bytes remain a matching pair.
    EXPECT_EQ(command.BinaryDataSize, 4);
    EXPECT_EQ(command.BinaryData, bytes);
}

// The size comes from the sender while the second argument counts the bytes that arrived.
// Attaching is the point where the two are compared before the pointer is set.
TEST(CaptureDeviceCommandTest, AttachReceivedDataRefusesASizeBeyondTheBytesReceived) {
    static const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct AttachCase {
        // Size the record already holds from the XML.
        int32_t size;
        size_t available;
        bool data;
        bool accepted;
        int32_t sizeAfter;
    };
    // A size of 5 with 8 bytes received is accepted and leaves three unused. 9 with 8 is refused,
    // and so are -1, the largest 32-bit number, and 3 without data. Each refusal sets the size to
    // 0, so later code cannot use it with a missing pointer.
    const AttachCase cases[] = {
        {0, 0, false, true, 0},  {0, 8, true, true, 0},           {8, 8, true, true, 8},
        {5, 8, true, true, 5},   {9, 8, true, false, 0},          {-1, 8, true, false, 0},
        {3, 8, false, false, 0}, {2147483647, 8, true, false, 0},
    };
    for (const AttachCase& c : cases) {
        SCOPED_TRACE(c.size);
        SCaptureDeviceCommand command;
        command.BinaryDataSize = c.size;
        EXPECT_EQ(command.AttachReceivedData(c.data ? bytes : nullptr, c.available), c.accepted);
        EXPECT_EQ(command.BinaryDataSize, c.sizeAfter);
        // A size of 0 succeeds but leaves the pointer null, even when data was passed.
        EXPECT_EQ(command.BinaryData, (c.accepted && c.sizeAfter > 0) ? bytes : nullptr);
    }
}

// ---------------------------------------------------------------------------------------------------
// Questions about a command.

TEST(CaptureDeviceCommandTest, TypeNames) {
    // Covers both ends of the name list, 0 and 114, and the first number past each end, which must
    // give a fixed text instead of an access outside the table.
    const std::pair<int32_t, std::u16string> cases[] = {
        {0, u"Undefined"},          {1, u"Start Streaming"}, {88, u"Set VMD Spacial Threshold"},
        {114, u"Stop all streams"}, {115, u"Unknown"},       {-1, u"Unknown"},
    };
    for (const auto& [type, name] : cases) {
        SCaptureDeviceCommand command;
        command.Type = type;
        EXPECT_EQ(std::u16string(command.GetTypeName()), name) << type;
    }
}

TEST(CaptureDeviceCommandTest, RequiredAccessLevels) {
    // The numbers 0, 115 and -4, which are no real commands, get 8, the highest level in this
    // list, and so do not pass with a low one.
    const std::pair<int32_t, int32_t> cases[] = {
        {97, 2},  {53, 3}, {1, 5},   {114, 5}, {12, 6}, {109, 6}, {3, 7},
        {106, 7}, {6, 8},  {112, 8}, {58, 8},  {0, 8},  {115, 8}, {-4, 8},
    };
    for (const auto& [type, level] : cases) {
        SCaptureDeviceCommand command;
        command.Type = type;
        EXPECT_EQ(command.GetRequiredAccessLevel(), level) << type;
    }
}

// Command types by the permission they need, whatever their media type or channels.
struct PermissionGroup {
    int32_t permission;
    std::vector<int32_t> types;
};

// Both ends are included: Range(35, 43) gives nine types.
std::vector<int32_t> Range(int32_t first, int32_t last) {
    std::vector<int32_t> types;
    for (int32_t t = first; t <= last; ++t) types.push_back(t);
    return types;
}

// Sorts the types into those with one fixed permission and those whose permission depends on the
// media type, and tries each against every media type from 0 to 14. Type 13 depends on the
// channels instead and is checked at the end.
TEST(CaptureDeviceCommandTest, RequiredPermissionOfEveryType) {
    // The last group expects 0 and contains both real commands and the numbers 0, 115 and -1,
    // which name none.
    std::vector<PermissionGroup> fixed = {
        {3, {70, 88, 89, 90, 102}},
        {5, {6, 7, 15, 16, 25, 31}},
        {6, {18}},
        {7, {12, 83, 84, 91}},
        {10, {17}},
        {13, {21, 23, 30, 34}},
        {14, {24, 27, 28}},
        {15, {22}},
        {16, {26, 29, 32, 33}},
        {17, {59, 72, 93, 96, 99, 101, 103}},
        {18, {14, 44, 45, 57}},
        {19, {49, 50, 51, 52, 61, 63, 64, 65, 66, 67, 68, 73, 74, 79}},
        {20, {47, 54, 55, 56,  60,  75,  76,  77,  78,  80,  81,  82, 85,
              86, 87, 92, 104, 105, 107, 108, 109, 110, 111, 112, 114}},
        {25, {62, 69}},
        {0, {48, 53, 94, 95, 97, 98, 113, 0, 115, -1}},
    };
    // Index 9 is the group for permission 17. It is found by position, so a group inserted before
    // it would send these nine types to the wrong permission.
    for (int32_t t : Range(35, 43)) fixed[9].types.push_back(t);
    // By media type: {media type, streaming permission, parameters permission, reset permission}.
    const int32_t byMedia[][4] = {
        {0, 20, 20, 20}, {1, 1, 3, 11},    {2, 2, 4, 12},   {3, 20, 20, 20}, {4, 20, 20, 20},
        {5, 20, 20, 20}, {6, 21, 3, 20},   {7, 22, 4, 20},  {8, 20, 20, 20}, {9, 2, 20, 20},
        {10, 1, 20, 20}, {11, 20, 20, 20}, {12, 2, 20, 20}, {13, 2, 20, 20}, {14, 20, 20, 20},
    };
    // These three lists go with the columns of the table above. For media type 1 the row is {1, 1,
    // 3, 11}: type 1 needs permission 1, type 3 needs 3 and type 19 needs 11.
    const std::vector<int32_t> streaming = {1, 2, 46, 58};
    const std::vector<int32_t> parameters = {3, 4, 5, 8, 9, 10, 11, 71, 100, 106};
    const std::vector<int32_t> reset = {19, 20};

    // Type 13 is entered by hand because its check comes after the coverage loop.
    std::set<int32_t> covered = {13};
    for (const auto& row : byMedia) {
        // The fixed groups run again for each media type to show that it does not affect them.
        for (const PermissionGroup& group : fixed) {
            for (int32_t type : group.types) {
                SCaptureDeviceCommand command;
                command.Type = type;
                command.MediaType = row[0];
                command.VideoChannel = 0;
                EXPECT_EQ(command.GetRequiredPermission(), group.permission) << "type " << type;
                covered.insert(type);
            }
        }
        const std::pair<const std::vector<int32_t>*, int32_t> mediaGroups[] = {
            {&streaming, row[1]}, {&parameters, row[2]}, {&reset, row[3]}};
        for (const auto& [types, permission] : mediaGroups) {
            for (int32_t type : *types) {
                SCaptureDeviceCommand command;
                command.Type = type;
                command.MediaType = row[0];
                EXPECT_EQ(command.GetRequiredPermission(), permission)
                    << "type " << type << " media " << row[0];
                covered.insert(type);
            }
        }
    }
    // A command type that appears in none of the lists is named here, so a new one cannot go
    // without a stated permission.
    for (int32_t type = 1; type <= 114; ++type) EXPECT_TRUE(covered.count(type)) << type;

    // Start Recording: video first, then audio, else nothing.
    const int32_t recording[][3] = {{0, -1, 8}, {0, 0, 8}, {-1, 2, 9}, {-1, -1, 0}};
    for (const auto& row : recording) {
        // Channel 0 is a real channel and -1 stands for none. So {0, 0, 8} has both and video
        // decides, while {-1, 2, 9} has audio alone.
        SCaptureDeviceCommand command;
        command.Type = 13;
        command.VideoChannel = row[0];
        command.AudioChannel = row[1];
        EXPECT_EQ(command.GetRequiredPermission(), row[2]) << row[0] << " " << row[1];
    }
}

TEST(CaptureDeviceCommandTest, MachineRoleAndStorageHostTypeConvertBothWays) {
    const std::pair<int32_t, int32_t> pairs[] = {{1, 1}, {2, 2}, {3, 3}};  // {host type, role}
    for (const auto& [host, role] : pairs) {
        SCaptureDeviceCommand command;
        command.SetMachineRoleFromStorageHostType(host);
        EXPECT_EQ(command.MachineRole, role);
        EXPECT_EQ(command.GetStorageHostType(), host);
    }
    SCaptureDeviceCommand command;
    // Starts from a valid role, so the 0 below shows that a host type of 0 clears it rather than
    // leaving it.
    command.MachineRole = 2;
    command.SetMachineRoleFromStorageHostType(0);
    EXPECT_EQ(command.MachineRole, 0);
    EXPECT_EQ(command.GetStorageHostType(), 0);
    // A role outside the known three converts to 0 and is not passed through as 7.
    command.MachineRole = 7;
    EXPECT_EQ(command.GetStorageHostType(), 0);
}

TEST(CaptureDeviceCommandTest, ServerStorageIsAServerRoleOutsideRecordingStartAndStop) {
    // Rows are role, type, expected result. Role 2 gives true for types 35 and 59 but false for 13
    // and 14, the recording start and stop, while roles 1 and 3 give false.
    const int32_t cases[][3] = {{2, 35, 1}, {2, 13, 0}, {2, 14, 0}, {1, 35, 0}, {3, 59, 0}, {2, 59, 1}};
    for (const auto& row : cases) {
        SCaptureDeviceCommand command;
        command.MachineRole = row[0];
        command.Type = row[1];
        EXPECT_EQ(command.TargetsServerStorage(), row[2] != 0) << row[0] << " " << row[1];
    }
    // The name is negative, so false is the answer for type 59, the file content request itself.
    EXPECT_FALSE(SCaptureDeviceCommand::IsNotRequestFileContent(59));
    EXPECT_TRUE(SCaptureDeviceCommand::IsNotRequestFileContent(58));
    EXPECT_TRUE(SCaptureDeviceCommand::IsNotRequestFileContent(0));
}

// Each monitor is put in front: 7, then 3, then 12 gives "12,3,7", and the first entry is the one
// added last.
TEST(CaptureDeviceCommandTest, MonitorsChainPutsTheLastMonitorFirst) {
    SCaptureDeviceCommand command;
    // An empty chain gives 0, the same answer as a chain whose first entry is not a number.
    EXPECT_EQ(command.GetFirstMonitorInChain(), 0);
    command.AddMonitorToChain(7);
    EXPECT_EQ(command.MonitorsChain, u"7");
    command.AddMonitorToChain(3);
    EXPECT_EQ(command.MonitorsChain, u"3,7");
    command.AddMonitorToChain(12);
    EXPECT_EQ(command.MonitorsChain, u"12,3,7");
    EXPECT_EQ(command.GetFirstMonitorInChain(), 12);
    command.AddMonitorToChain(-4);
    // The sign is kept when the number is written to the chain and read back.
    EXPECT_EQ(command.GetFirstMonitorInChain(), -4);

    // A chain from a peer is read as its leading number only.
    command.MonitorsChain = u"junk,5";
    EXPECT_EQ(command.GetFirstMonitorInChain(), 0);
    command.MonitorsChain = u"99999999999,1";
    // A number too large for 32 bits stops at the maximum instead of wrapping to some other
    // monitor.
    EXPECT_EQ(command.GetFirstMonitorInChain(), 2147483647);
}

TEST(CaptureDeviceCommandTest, NotificationTexts) {
    struct NotificationCase {
        int32_t type;
        int32_t mediaType;
        bool enable;
        // Return value of the call: false when the type has no notification text.
        bool result;
        std::u16string text, icon, sound;
    };
    // Types 1 and 2 choose their text by media type and fall back to a general one for the rest.
    // Type 98 chooses by Enable, and its enabled form is the one case here with the ringtone.
    // Types 3 and 0 have no text: the call returns false and leaves the text alone, yet still
    // fills in the general icon and sound.
    const NotificationCase cases[] = {
        {1, 1, false, true, u"Video request", u"video_on", u"notification"},
        {1, 2, false, true, u"Audio request", u"mic_on", u"notification"},
        {1, 5, false, true, u"Media request", u"icon", u"notification"},
        {2, 1, false, true, u"Video request failed", u"video_off", u"notification"},
        {2, 2, false, true, u"Audio request failed", u"mic", u"notification"},
        {2, 0, false, true, u"Media request failed", u"icon", u"notification"},
        {79, 0, false, true, u"Text message", u"text_message", u"notification"},
        {98, 0, true, true, u"Call request", u"call", u"ringtone"},
        {98, 0, false, true, u"Call request failed", u"call", u"notification"},
        {3, 1, true, false, u"previous", u"icon", u"notification"},
        {0, 1, true, false, u"previous", u"icon", u"notification"},
    };
    for (const NotificationCase& c : cases) {
        SCOPED_TRACE(c.type);
        SCaptureDeviceCommand command;
        command.Type = c.type;
        command.MediaType = c.mediaType;
        command.Enable = c.enable;
        // The text starts with a marker so that an untouched value can be recognised; icon and
        // sound start empty so that a missing write shows.
        std::u16string text = u"previous", icon, sound, typeText;
        EXPECT_EQ(command.GetNotificationText(text, icon, sound, typeText), c.result);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(icon, c.icon);
        EXPECT_EQ(sound, c.sound);
        // The type number is returned in decimal for each case, also where the call gives false.
        EXPECT_EQ(WideToUTF8(typeText), std::to_string(c.type));
    }
}

// Reading leaves missing fields as they are, so these values are what a receiver sees for whatever
// a sender omits. Changing one changes the meaning of existing messages.
TEST(CaptureDeviceCommandTest, DefaultsOfANewCommand) {
    const SCaptureDeviceCommand command;
    EXPECT_EQ(command.Type, 0);
    // Starts at -1 because 0 is a valid channel; with 0 a new Start Recording command would ask
    // for video.
    EXPECT_EQ(command.VideoChannel, -1);
    EXPECT_EQ(command.AudioChannel, -1);
    EXPECT_EQ(command.LocationIndex, -1);
    EXPECT_EQ(command.XStart, -1);
    EXPECT_EQ(command.YEnd, -1);
    // These three flags start out true, unlike Enable, so an element without them reads as
    // switched on.
    EXPECT_TRUE(command.UseSingleEncoder);
    EXPECT_TRUE(command.ResetBuffer);
    EXPECT_TRUE(command.SendData);
    // A speed left out of the message means 1, not 0.
    EXPECT_EQ(command.Speed, 1.0);
    EXPECT_EQ(command.Timestamp, -1);
    // The enumerations here start at 1 or 0, not uniformly, so a new record must not be made by
    // filling it with zeros.
    EXPECT_EQ(command.PlaybackType, 1);
    EXPECT_EQ(command.StorageSource, 1);
    EXPECT_EQ(command.TransportProtocol, 0);
    EXPECT_EQ(command.BinaryData, nullptr);
    EXPECT_EQ(command.BinaryDataSize, 0);
}

}  // namespace
