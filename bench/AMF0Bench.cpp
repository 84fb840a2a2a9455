// bench-links: qvx_media
// AMF0 encoding and decoding of the two messages an RTMP conversation is made of most: a player's
// "connect" command (string, number, object of nine properties) and an "onMetaData" data message (string,
// ECMA array of thirteen properties). Our values against a plain hand-written encoder and zero-copy
// decoder, and against librtmp's AMF functions when librtmp-dev is installed (bench/AMF0Bench.cmake).
// Every side first proves it produces the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "media/AMFValue.h"

#ifdef QVX_BENCH_LIBRTMP
#include <librtmp/amf.h>
#endif

namespace {

// ---- the two messages, built as our values ----

struct SNamedNumber {
    // Must be null-terminated text that outlives its use, since only the pointer is kept; the
    // table below uses string literals.
    const char* name;
    double value;
};

// The property order is part of the expected bytes: the hand-written and librtmp encoders repeat
// the same names, values and order, so a change here has to be made in all of them or their runs
// are skipped.
SAMFValueList ConnectValues() {
    SAMFObject object;
    object.AddProperty("app", SAMFValue::FromCString("live"));
    object.AddProperty("flashVer", SAMFValue::FromCString("LNX 9,0,124,2"));
    object.AddProperty("tcUrl", SAMFValue::FromCString("rtmp://127.0.0.1:12654/live"));
    object.AddProperty("fpad", SAMFValue::FromBool(false));
    object.AddProperty("capabilities", SAMFValue::FromDouble(15));
    object.AddProperty("audioCodecs", SAMFValue::FromDouble(4071));
    object.AddProperty("videoCodecs", SAMFValue::FromDouble(252));
    object.AddProperty("videoFunction", SAMFValue::FromDouble(1));
    object.AddProperty("objectEncoding", SAMFValue::FromDouble(0));
    SAMFValueList values;
    values.Add(SAMFValue::FromCString("connect"));
    values.Add(SAMFValue::FromDouble(1));
    values.Add(SAMFValue::FromObject(std::move(object)));
    return values;
}

// Shared by all the metadata encoders, so editing an entry changes them together. Adding or
// removing one also changes the property count, which the baselines write as a literal 13.
const SNamedNumber kMetadataNumbers[] = {
    {"duration", 0},         {"width", 1280},     {"height", 720},        {"videodatarate", 2500},
    {"framerate", 30},       {"videocodecid", 7}, {"audiodatarate", 128}, {"audiosamplerate", 44100},
    {"audiosamplesize", 16},
};

// Nine numbers from the table plus the four properties added here make the 13 that the baselines
// announce. The order matters for the byte comparison.
SAMFValueList MetadataValues() {
    SAMFObject named;
    for (const SNamedNumber& n : kMetadataNumbers) named.AddProperty(n.name, SAMFValue::FromDouble(n.value));
    named.AddProperty("stereo", SAMFValue::FromBool(true));
    named.AddProperty("audiocodecid", SAMFValue::FromDouble(10));
    named.AddProperty("encoder", SAMFValue::FromCString("Lavf59.27.100"));
    named.AddProperty("filesize", SAMFValue::FromDouble(0));
    SAMFValueList values;
    values.Add(SAMFValue::FromCString("onMetaData"));
    // The first argument stays empty because every entry of this message has a name.
    values.Add(SAMFValue::FromECMAArrayParts(SAMFValueList(), std::move(named)));
    return values;
}

// ---- the hand-written baseline: straight byte writes, and a zero-copy walk ----

class PlainWriter {
  public:
    // The buffer is borrowed, and m_end lies one past its last byte.
    PlainWriter(uint8_t* buffer, size_t size) : m_p(buffer), m_end(buffer + size) {}
    bool Ok() const { return m_ok; }
    // Gives the message length only when start is the pointer the writer was constructed with.
    size_t Used(const uint8_t* start) const { return static_cast<size_t>(m_p - start); }

    // Writes a 16-bit big-endian length and then the characters, without a type marker, as
    // property names need: "app" becomes 00 03 61 70 70. The length has to fit in 16 bits.
    void Name(std::string_view name) {
        if (!Room(2 + name.size())) return;
        *m_p++ = static_cast<uint8_t>(name.size() >> 8);
        *m_p++ = static_cast<uint8_t>(name.size());
        std::memcpy(m_p, name.data(), name.size());
        m_p += name.size();
    }
    void String(std::string_view text) {
        // Only the marker is reserved here, as Name checks its own bytes. If the text then does
        // not fit, a lone marker stays in the buffer, but Ok() is false and the encoders return 0.
        if (!Room(1)) return;
        *m_p++ = 0x02;
        Name(text);
    }
    void Number(double value) {
        if (!Room(9)) return;
        uint64_t bits;
        // Copying the bits gives the IEEE 754 pattern without breaking aliasing rules. The loop
        // then writes the highest byte first, so 1.0 becomes 3F F0 followed by six zero bytes.
        std::memcpy(&bits, &value, 8);
        *m_p++ = 0x00;
        for (int i = 7; i >= 0; --i) *m_p++ = static_cast<uint8_t>(bits >> (8 * i));
    }
    void Boolean(bool value) {
        if (!Room(2)) return;
        *m_p++ = 0x01;
        *m_p++ = value ? 1 : 0;
    }
    void Byte(uint8_t b) {
        if (Room(1)) *m_p++ = b;
    }
    void UInt32(uint32_t v) {
        if (!Room(4)) return;
        // Highest byte first: 13 becomes 00 00 00 0D.
        for (int i = 3; i >= 0; --i) *m_p++ = static_cast<uint8_t>(v >> (8 * i));
    }
    // Closes an object or ECMA array with an empty name (two zero length bytes) followed by the
    // end marker 9.
    void End() {
        if (!Room(3)) return;
        *m_p++ = 0;
        *m_p++ = 0;
        *m_p++ = 9;
    }

  private:
    // Failure is sticky: after one write has not fitted, later ones are refused even if they are
    // small enough, so no field can follow a gap. The encoders therefore check Ok() once at the
    // end instead of after each call.
    bool Room(size_t n) {
        if (static_cast<size_t>(m_end - m_p) < n) m_ok = false;
        return m_ok;
    }
    uint8_t* m_p;
    uint8_t* m_end;
    bool m_ok = true;
};

// Writes 222 bytes: 10 for the command name, 9 for the number, 1 for the object marker, 199 for
// the properties and 3 for the end. Returns 0 when the buffer is too small.
size_t PlainEncodeConnect(uint8_t* buffer, size_t size) {
    PlainWriter w(buffer, size);
    w.String("connect");
    w.Number(1);
    // Object marker. The names after it go through Name rather than String, because property names
    // carry no type byte.
    w.Byte(0x03);
    w.Name("app"), w.String("live");
    w.Name("flashVer"), w.String("LNX 9,0,124,2");
    w.Name("tcUrl"), w.String("rtmp://127.0.0.1:12654/live");
    w.Name("fpad"), w.Boolean(false);
    w.Name("capabilities"), w.Number(15);
    w.Name("audioCodecs"), w.Number(4071);
    w.Name("videoCodecs"), w.Number(252);
    w.Name("videoFunction"), w.Number(1);
    w.Name("objectEncoding"), w.Number(0);
    w.End();
    return w.Ok() ? w.Used(buffer) : 0;
}

// Writes 293 bytes in the property order of MetadataValues, or returns 0 when they do not fit.
size_t PlainEncodeMetadata(uint8_t* buffer, size_t size) {
    PlainWriter w(buffer, size);
    w.String("onMetaData");
    w.Byte(0x08);
    // The announced count covers the nine table entries and the four properties written after
    // them; it is not derived from the table.
    w.UInt32(13);
    // The comma operator makes both calls one loop statement and guarantees that the name is
    // written before its value.
    for (const SNamedNumber& n : kMetadataNumbers) w.Name(n.name), w.Number(n.value);
    w.Name("stereo"), w.Boolean(true);
    w.Name("audiocodecid"), w.Number(10);
    w.Name("encoder"), w.String("Lavf59.27.100");
    w.Name("filesize"), w.Number(0);
    w.End();
    return w.Ok() ? w.Used(buffer) : 0;
}

// A decoded value of the baseline: strings point into the message (zero-copy), children in one flat
// vector per message.
struct SPlainValue {
    // Empty for top-level values. Like text, it is valid only while the message bytes are.
    std::string_view name;
    // The AMF0 type marker as read from the message.
    uint8_t type = 0;
    // Also holds booleans, as 0 or 1.
    double number = 0;
    std::string_view text;
    int32_t children = 0;  // properties that follow for objects and arrays
};

// Recursive decoder that appends each value before its children, so the flat vector is in message
// order. The connect message gives 12 entries: the string, the number, the object and its nine
// properties. The vector is not cleared here; the caller does that between messages.
class PlainDecoder {
  public:
    PlainDecoder(const uint8_t* data, size_t size, std::vector<SPlainValue>& out)
        : m_p(data), m_end(data + size), m_out(out) {}

    // Reads top-level values until the bytes run out, so empty input succeeds with no entries. On
    // failure the entries appended so far stay in the vector.
    bool Message() {
        while (m_p < m_end) {
            if (!Value({}, 0)) return false;
        }
        return true;
    }

  private:
    // The cast is sound because m_p never passes m_end: each advance follows a check of the bytes
    // it consumes.
    bool Need(size_t n) const { return static_cast<size_t>(m_end - m_p) >= n; }
    bool ShortString(std::string_view& out) {
        if (!Need(2)) return false;
        // Big-endian length: 00 07 announces the seven characters of "connect".
        const size_t n = (static_cast<size_t>(m_p[0]) << 8) | m_p[1];
        m_p += 2;
        if (!Need(n)) return false;
        out = std::string_view(reinterpret_cast<const char*>(m_p), n);
        m_p += n;
        return true;
    }
    // Takes the parent's index rather than a reference, since decoding a child appends to m_out
    // and may move its elements.
    bool Properties(size_t self, int depth) {
        while (m_p < m_end) {
            std::string_view name;
            if (!ShortString(name)) return false;
            // The end marker comes after a name, so the bytes 00 00 09 are first read as an empty
            // name and only then recognised by the 9.
            if (Need(1) && *m_p == 9) {
                ++m_p;
                return true;
            }
            if (!Value(name, depth + 1)) return false;
            // Counts direct children only. Entries of a nested object lie between its siblings
            // without being added to the outer count.
            ++m_out[self].children;
        }
        // Input that ends exactly between two properties also ends the object, without an end
        // marker.
        return true;
    }
    bool Value(std::string_view name, int depth) {
        // Top-level values have depth 0 and each property is one deeper than its parent, so depth
        // 32 is still accepted and 33 fails. This bounds the recursion on deeply nested input.
        if (depth > 32 || !Need(1)) return false;
        // Taken before the append, so it is the index of the new entry.
        const size_t self = m_out.size();
        m_out.push_back({name, *m_p++, 0, {}, 0});
        switch (m_out[self].type) {
            case 0: {
                if (!Need(8)) return false;
                uint64_t bits = 0;
                // Rebuilds the number from its highest byte down, independently of the machine's
                // byte order; the reverse of PlainWriter::Number.
                for (int i = 0; i < 8; ++i) bits = (bits << 8) | m_p[i];
                std::memcpy(&m_out[self].number, &bits, 8);
                m_p += 8;
                return true;
            }
            case 1:
                if (!Need(1)) return false;
                m_out[self].number = *m_p++ != 0;
                return true;
            case 2:
                // Passing a reference into the vector is fine here, as ShortString appends
                // nothing.
                return ShortString(m_out[self].text);
            case 3:
                return Properties(self, depth);
            case 8:
                if (!Need(4)) return false;
                // The announced property count is skipped, because the end marker decides where
                // the array stops.
                m_p += 4;
                return Properties(self, depth);
            // Null and undefined consist of the marker alone.
            case 5:
            case 6:
                return true;
            default:
                // An unhandled type fails the whole message: without knowing its length, the start
                // of the next value cannot be found.
                return false;
        }
    }

    const uint8_t* m_p;
    const uint8_t* m_end;
    std::vector<SPlainValue>& m_out;
};

// ---- the benchmarks ----

constexpr size_t kBufferSize = 1024;

// Produces the reference message for the comparisons and the input for the decoders. Encode starts
// at offset 0, so its result is also the length; a negative result gives an empty vector.
std::vector<uint8_t> QvxBytes(const SAMFValueList& values) {
    std::vector<uint8_t> out(kBufferSize);
    const int32_t end = values.Encode(out.data(), 0, static_cast<int32_t>(out.size()));
    out.resize(end < 0 ? 0 : static_cast<size_t>(end));
    return out;
}

bool SameBytes(const std::vector<uint8_t>& expected, const uint8_t* data, size_t size) {
    // The size is compared first, which keeps memcmp inside both ranges and rejects an encoder
    // that returned 0 for a non-empty message.
    return size == expected.size() && std::memcmp(expected.data(), data, size) == 0;
}

// Builds the values once outside the loop, so only Encode is timed. QvxBuildAndEncode differs by
// building and destroying them in each iteration.
void QvxEncode(benchmark::State& state, SAMFValueList (*build)()) {
    const SAMFValueList values = build();
    uint8_t buffer[kBufferSize];
    int32_t end = 0;
    for (auto _ : state) {
        end = values.Encode(buffer, 0, kBufferSize);
        // Makes the buffer count as used, so the compiler cannot drop the writes.
        benchmark::DoNotOptimize(buffer);
        benchmark::DoNotOptimize(end);
    }
    // Each pass starts at offset 0, so the last end is the size of one message.
    state.SetBytesProcessed(state.iterations() * end);
}

void QvxBuildAndEncode(benchmark::State& state, SAMFValueList (*build)()) {
    uint8_t buffer[kBufferSize];
    int32_t end = 0;
    for (auto _ : state) {
        const SAMFValueList values = build();
        end = values.Encode(buffer, 0, kBufferSize);
        benchmark::DoNotOptimize(buffer);
    }
    state.SetBytesProcessed(state.iterations() * end);
}

void QvxDecode(benchmark::State& state, SAMFValueList (*build)()) {
    const std::vector<uint8_t> bytes = QvxBytes(build());
    for (auto _ : state) {
        // A fresh list for each pass, so its allocations and destruction are part of the measured
        // time.
        SAMFValueList values;
        const bool ok = DecodeAMFValues(bytes.data(), static_cast<int32_t>(bytes.size()), values);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(values.m_vValues.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// Times any encoder that returns its byte count, or 0 on failure; the librtmp encoders run through
// it too.
void PlainEncode(benchmark::State& state, SAMFValueList (*build)(), size_t (*encode)(uint8_t*, size_t)) {
    const std::vector<uint8_t> expected = QvxBytes(build());
    uint8_t buffer[kBufferSize];
    // The encoder runs while the arguments are evaluated, so the buffer is filled before SameBytes
    // reads it. This check is not timed, and it also performs the one-time setup of the librtmp
    // encoders' static names.
    if (!SameBytes(expected, buffer, encode(buffer, kBufferSize))) {
        state.SkipWithError("the baseline's bytes differ");
        return;
    }
    size_t n = 0;
    for (auto _ : state) {
        n = encode(buffer, kBufferSize);
        benchmark::DoNotOptimize(buffer);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void PlainDecode(benchmark::State& state, SAMFValueList (*build)()) {
    const std::vector<uint8_t> bytes = QvxBytes(build());
    std::vector<SPlainValue> values;
    for (auto _ : state) {
        // Clearing keeps the capacity, so once the vector has grown in the first pass, later
        // passes do not allocate. QvxDecode builds its list anew each time.
        values.clear();
        PlainDecoder decoder(bytes.data(), bytes.size(), values);
        const bool ok = decoder.Message();
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(values.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// The second argument names the case, as in QvxEncode/Connect, and the rest are passed on to the
// function.
BENCHMARK_CAPTURE(QvxEncode, Connect, ConnectValues);
BENCHMARK_CAPTURE(PlainEncode, Connect, ConnectValues, PlainEncodeConnect);
BENCHMARK_CAPTURE(QvxBuildAndEncode, Connect, ConnectValues);
BENCHMARK_CAPTURE(QvxDecode, Connect, ConnectValues);
BENCHMARK_CAPTURE(PlainDecode, Connect, ConnectValues);
BENCHMARK_CAPTURE(QvxEncode, OnMetaData, MetadataValues);
BENCHMARK_CAPTURE(PlainEncode, OnMetaData, MetadataValues, PlainEncodeMetadata);
BENCHMARK_CAPTURE(QvxBuildAndEncode, OnMetaData, MetadataValues);
BENCHMARK_CAPTURE(QvxDecode, OnMetaData, MetadataValues);
BENCHMARK_CAPTURE(PlainDecode, OnMetaData, MetadataValues);

#ifdef QVX_BENCH_LIBRTMP
// librtmp encodes commands with its field functions, as its own connect packet does.
AVal Av(const char* text) {
    // Refers to the text without copying it, so the text must outlive the AVal; string literals
    // do. The cast is needed because av_val is a non-const pointer, though the encoders only read
    // through it.
    return AVal{const_cast<char*>(text), static_cast<int>(std::strlen(text))};
}

// librtmp's encoders return the advanced position, or null when the field does not fit, so each
// step runs only if the previous one succeeded.
size_t LibrtmpEncodeConnect(uint8_t* buffer, size_t size) {
    char* p = reinterpret_cast<char*>(buffer);
    char* end = p + size;
    static const AVal kConnect = Av("connect"), kApp = Av("app"), kLive = Av("live"),
                      kFlashVer = Av("flashVer"), kFlash = Av("LNX 9,0,124,2"), kTcUrl = Av("tcUrl"),
                      kUrl = Av("rtmp://127.0.0.1:12654/live"), kFpad = Av("fpad"),
                      kCapabilities = Av("capabilities"), kAudioCodecs = Av("audioCodecs"),
                      kVideoCodecs = Av("videoCodecs"), kVideoFunction = Av("videoFunction"),
                      kObjectEncoding = Av("objectEncoding");
    p = AMF_EncodeString(p, end, &kConnect);
    if (p) p = AMF_EncodeNumber(p, end, 1);
    // The object marker is stored directly rather than by a librtmp call, so its one byte of room
    // has to be checked here.
    if (!p || p >= end) return 0;
    *p++ = AMF_OBJECT;
    p = AMF_EncodeNamedString(p, end, &kApp, &kLive);
    if (p) p = AMF_EncodeNamedString(p, end, &kFlashVer, &kFlash);
    if (p) p = AMF_EncodeNamedString(p, end, &kTcUrl, &kUrl);
    if (p) p = AMF_EncodeNamedBoolean(p, end, &kFpad, 0);
    if (p) p = AMF_EncodeNamedNumber(p, end, &kCapabilities, 15);
    if (p) p = AMF_EncodeNamedNumber(p, end, &kAudioCodecs, 4071);
    if (p) p = AMF_EncodeNamedNumber(p, end, &kVideoCodecs, 252);
    if (p) p = AMF_EncodeNamedNumber(p, end, &kVideoFunction, 1);
    if (p) p = AMF_EncodeNamedNumber(p, end, &kObjectEncoding, 0);
    if (!p || end - p < 3) return 0;
    // As a 24-bit big-endian number the end marker becomes 00 00 09, the same bytes as
    // PlainWriter::End.
    p = AMF_EncodeInt24(p, end, AMF_OBJECT_END);
    return p ? static_cast<size_t>(p - reinterpret_cast<char*>(buffer)) : 0;
}

size_t LibrtmpEncodeMetadata(uint8_t* buffer, size_t size) {
    char* p = reinterpret_cast<char*>(buffer);
    char* end = p + size;
    static const AVal kOnMetaData = Av("onMetaData"), kStereo = Av("stereo"),
                      kAudioCodecId = Av("audiocodecid"), kEncoder = Av("encoder"),
                      kLavf = Av("Lavf59.27.100"), kFilesize = Av("filesize");
    static AVal names[std::size(kMetadataNumbers)];
    // Static storage starts zeroed, so a null pointer means the names are not filled in yet. They
    // are set on the first call and reused afterwards.
    if (names[0].av_val == nullptr) {
        for (size_t i = 0; i < std::size(kMetadataNumbers); ++i) names[i] = Av(kMetadataNumbers[i].name);
    }
    p = AMF_EncodeString(p, end, &kOnMetaData);
    if (!p || p >= end) return 0;
    *p++ = AMF_ECMA_ARRAY;
    p = AMF_EncodeInt32(p, end, 13);
    // Testing p in the condition stops the loop at the first number that does not fit.
    for (size_t i = 0; p && i < std::size(kMetadataNumbers); ++i) {
        p = AMF_EncodeNamedNumber(p, end, &names[i], kMetadataNumbers[i].value);
    }
    if (p) p = AMF_EncodeNamedBoolean(p, end, &kStereo, 1);
    if (p) p = AMF_EncodeNamedNumber(p, end, &kAudioCodecId, 10);
    if (p) p = AMF_EncodeNamedString(p, end, &kEncoder, &kLavf);
    if (p) p = AMF_EncodeNamedNumber(p, end, &kFilesize, 0);
    if (!p || end - p < 3) return 0;
    p = AMF_EncodeInt24(p, end, AMF_OBJECT_END);
    return p ? static_cast<size_t>(p - reinterpret_cast<char*>(buffer)) : 0;
}

void LibrtmpDecode(benchmark::State& state, SAMFValueList (*build)()) {
    std::vector<uint8_t> bytes = QvxBytes(build());
    for (auto _ : state) {
        AMFObject object;
        // The final 0 tells librtmp that the top-level values have no names in front of them.
        const int used = AMF_Decode(&object, reinterpret_cast<const char*>(bytes.data()),
                                    static_cast<int>(bytes.size()), 0);
        benchmark::DoNotOptimize(used);
        benchmark::DoNotOptimize(object.o_props);
        // Frees the properties AMF_Decode allocated; without it every iteration would leak them.
        // The cost is part of the measured time, as list destruction is in QvxDecode.
        AMF_Reset(&object);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// Goes through PlainEncode, so librtmp's bytes must match the reference before anything is timed.
BENCHMARK_CAPTURE(PlainEncode, Connect_librtmp, ConnectValues, LibrtmpEncodeConnect);
BENCHMARK_CAPTURE(LibrtmpDecode, Connect_librtmp, ConnectValues);
BENCHMARK_CAPTURE(PlainEncode, OnMetaData_librtmp, MetadataValues, LibrtmpEncodeMetadata);
BENCHMARK_CAPTURE(LibrtmpDecode, OnMetaData_librtmp, MetadataValues);
#endif

}  // namespace

// Expands to main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
