// bench-links: qvx_network
// A stream of 200 "qvx:Message" documents (about 1.2 KB each: a status-like message with a few
// device entries) read as a connection reads them: the buffered reader finds each document's start
// and its "</qvx:Message>" end, and the document is parsed. The baseline cuts the same stream with
// memmem and parses each document with pugixml (when installed). Both read the stream from an
// in-memory connection in 16 KB receives. The "Framing" pair does the same without parsing: the cost
// of cutting the stream into documents alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "foundation/XMLElement.h"
#include "network/BufferedConnectionReader.h"
#include "network/ConnectionInterfaces.h"

#ifdef QVX_BENCH_PUGIXML
#include <pugixml.hpp>
#endif

namespace {

constexpr int kMessages = 200;
constexpr size_t kReceiveSize = 16 * 1024;
constexpr const char* kMessageEnd = "</qvx:Message>";
constexpr size_t kMessageEndLength = 14;

std::string Message(int serial) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
    root.SetAttribute(u"qvx:Serial", nullptr, serial);
    CXMLElementRef status = root.AddChild(u"qvx:CaptureDeviceStatus", kQvxNamespaceURI);
    status.SetAttribute(u"qvx:Type", nullptr, u"Update");
    for (int i = 0; i < 8; ++i) {
        CXMLElementRef device = status.AddChild(u"qvx:Device", kQvxNamespaceURI);
        device.SetAttribute(u"qvx:Id", nullptr, serial * 8 + i);
        device.SetAttribute(u"qvx:Online", nullptr, i % 3 != 0);
        device.AddChild(u"qvx:Name", kQvxNamespaceURI).SetText(u"Sensor <north> & \u00E9t\u00E9");
        device.AddChild(u"qvx:Battery", kQvxNamespaceURI).SetText(0.5 + i);
    }
    std::string text;
    document.ToUTF8Text(text);
    return text;
}

const std::string& Stream() {
    static const std::string stream = [] {
        std::string s;
        for (int i = 0; i < kMessages; ++i) s += Message(i) + "\r\n";
        return s;
    }();
    return stream;
}

// An established connection whose input is one string, given out in receives of at most 16 KB.
class CMemoryConnection final : public IConnection {
  public:
    explicit CMemoryConnection(const std::string& data) : m_data(data) {}
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    void Disconnect() override {}
    int32_t GetCurrentWriteQueueLength() override { return 0; }
    int32_t Send(const void*, int32_t, IDataTransportHandler*) override { return 0; }
    int32_t Receive(void* pBuffer, int32_t iLength) override {
        const size_t n = std::min({static_cast<size_t>(iLength), kReceiveSize, m_data.size() - m_position});
        std::memcpy(pBuffer, m_data.data() + m_position, n);
        m_position += n;
        return static_cast<int32_t>(n);
    }
    int32_t GetConnectionState() override { return csConnected; }
    int32_t Reconnect() override { return rrNotPossible; }
    int32_t GetReadQueueState() override { return m_position < m_data.size() ? rqsDataWaiting : rqsEmpty; }
    int32_t GetAvailableReadQueueLength() override {
        return static_cast<int32_t>(std::min(kReceiveSize, m_data.size() - m_position));
    }
    int32_t GetAvailableWriteQueueLength() override { return 0; }
    int32_t GetMaximalWriteQueueLength() override { return 0; }
    int64_t GetOutputQueueDelayTime() override { return 0; }

  private:
    const std::string& m_data;
    size_t m_position = 0;
};

void Label(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Stream().size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessages);
}

// As the connection context reads: skip to '<', read up to and with the end tag, parse, check the root.
void MessageStreamOurs(benchmark::State& state, bool bParse) {
    for (auto _ : state) {
        CMemoryConnection connection(Stream());
        CBufferedConnectionReader reader(&connection);
        std::string text;
        int parsed = 0;
        for (;;) {
            const char start = '<';
            int32_t skipped = 0;
            if (reader.ReadUntilText(&start, 1, &skipped) != rsrFound) break;
            if (reader.ReadStringEndingWith(text, kMessageEnd, true, 1u << 22) != rsrFound) break;
            if (bParse) {
                CXMLElement document;
                const CXMLElementRef root = document.LoadFromText(text);
                std::u16string name;
                if (root.IsValid() && root.GetName(name) && name == u"qvx:Message") ++parsed;
            } else if (text.size() > kMessageEndLength) {
                ++parsed;
            }
            text.clear();
        }
        if (parsed != kMessages) state.SkipWithError("messages lost");
    }
    Label(state);
}
void BM_MessageStream_Ours(benchmark::State& state) {
    MessageStreamOurs(state, true);
}
void BM_MessageFraming_Ours(benchmark::State& state) {
    MessageStreamOurs(state, false);
}
BENCHMARK(BM_MessageStream_Ours);
BENCHMARK(BM_MessageFraming_Ours);

#ifdef QVX_BENCH_PUGIXML
// The baseline: receives into one buffer, memmem for the end tag, pugixml on each document.
void MessageStreamMemmem(benchmark::State& state, bool bParse) {
    std::string buffer;
    for (auto _ : state) {
        CMemoryConnection connection(Stream());
        buffer.clear();
        size_t consumed = 0;
        int parsed = 0;
        char chunk[kReceiveSize];
        for (;;) {
            const void* found = nullptr;
            const char* begin = nullptr;
            for (;;) {
                begin = static_cast<const char*>(
                    std::memchr(buffer.data() + consumed, '<', buffer.size() - consumed));
                if (begin) {
                    found =
                        memmem(begin, buffer.data() + buffer.size() - begin, kMessageEnd, kMessageEndLength);
                    if (found) break;
                } else {
                    consumed = buffer.size();
                }
                const int32_t n = connection.Receive(chunk, sizeof(chunk));
                if (n <= 0) break;
                buffer.erase(0, consumed);
                consumed = 0;
                buffer.append(chunk, static_cast<size_t>(n));
            }
            if (!found) break;
            const char* end = static_cast<const char*>(found) + kMessageEndLength;
            if (bParse) {
                pugi::xml_document document;
                if (document.load_buffer(begin, static_cast<size_t>(end - begin), pugi::parse_default,
                                         pugi::encoding_utf8) &&
                    std::strcmp(document.document_element().name(), "qvx:Message") == 0)
                    ++parsed;
            } else {
                // The document is taken out of the buffer, as a reader hands it on.
                const std::string text(begin, end);
                benchmark::DoNotOptimize(text.data());
                ++parsed;
            }
            consumed = static_cast<size_t>(end - buffer.data());
        }
        if (parsed != kMessages) state.SkipWithError("messages lost");
    }
    Label(state);
}
void BM_MessageStream_MemmemPugixml(benchmark::State& state) {
    MessageStreamMemmem(state, true);
}
void BM_MessageFraming_Memmem(benchmark::State& state) {
    MessageStreamMemmem(state, false);
}
BENCHMARK(BM_MessageStream_MemmemPugixml);
BENCHMARK(BM_MessageFraming_Memmem);
#endif

}  // namespace

BENCHMARK_MAIN();
