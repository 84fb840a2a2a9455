// bench-links: qvx_foundation
// Parsing and writing of the XML text form for three sizes of document (a 200-byte log record, a
// ~10 KB status-like document and a ~1 MB document), side by side with libxml2 and pugixml when they
// are installed. "Parse" reads UTF-8 (ours converts it to 16-bit text first, as received messages
// are); "Parse16" is our reader alone on 16-bit text. "Write" produces UTF-8 text; "Write16" is our
// writer alone. "Pugixml_ParseToTree" is pugixml's parse followed by the copy of its result into a
// tree shaped as ours must be (each element its own node with a 16-bit name and text, its attributes
// in an ordered map of 16-bit names and values, owned child pointers with parent and index): the
// least that the tree's shape costs on top of an in-place UTF-8 parser.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Utf8.h"
#include "foundation/XMLElement.h"

#ifdef QVX_BENCH_LIBXML2
#include <libxml/parser.h>
#include <libxml/tree.h>
#endif
#ifdef QVX_BENCH_PUGIXML
#include <pugixml.hpp>
#endif

namespace {

std::string LogRecord() {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
    root.SetAttribute(u"qvx:Text", nullptr, u"Connection accepted");
    const char16_t* names[] = {u"Port", u"Peer", u"Secure"};
    const char16_t* values[] = {u"12654", u"192.0.2.17", u"True"};
    for (int i = 0; i < 3; ++i) {
        CXMLElementRef parameter = root.AddChild(u"qvx:Parameter", kQvxNamespaceURI);
        parameter.SetAttribute(u"qvx:Name", nullptr, names[i]);
        parameter.SetAttribute(u"qvx:Value", nullptr, values[i]);
    }
    std::string text;
    document.ToUTF8Text(text);
    return text;
}

// A status-like document of `devices` device entries (about 100 bytes of text per entry).
std::string StatusDocument(int devices) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
    CXMLElementRef status = root.AddChild(u"qvx:CaptureDeviceStatus", kQvxNamespaceURI);
    for (int i = 0; i < devices; ++i) {
        CXMLElementRef device = status.AddChild(u"qvx:Device", kQvxNamespaceURI);
        device.SetAttribute(u"qvx:Id", nullptr, i);
        device.SetAttribute(u"qvx:Online", nullptr, i % 3 != 0);
        device.AddChild(u"qvx:Name", kQvxNamespaceURI).SetText(u"Sensor <north> & \u00E9t\u00E9");
        device.AddChild(u"qvx:Battery", kQvxNamespaceURI).SetText(0.5 + i % 50);
    }
    std::string text;
    document.ToUTF8Text(text);
    return text;
}

const std::string& Document(int kind) {
    static const std::string documents[3] = {LogRecord(), StatusDocument(72), StatusDocument(7400)};
    return documents[kind];
}

void SetLabel(benchmark::State& state, int kind) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(Document(kind).size()));
    state.SetLabel(std::to_string(Document(kind).size()) + " bytes");
}

void BM_Ours_Parse(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const std::string& text = Document(kind);
    for (auto _ : state) {
        CXMLElement document;
        benchmark::DoNotOptimize(document.LoadFromText(text).IsValid());
    }
    SetLabel(state, kind);
}

void BM_Ours_Parse16(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const std::u16string text = UTF8ToWide(Document(kind));
    for (auto _ : state) {
        CXMLElement document;
        benchmark::DoNotOptimize(document.LoadFromTextW(text).IsValid());
    }
    SetLabel(state, kind);
}

void BM_Ours_Write(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    CXMLElement document;
    document.LoadFromText(Document(kind));
    for (auto _ : state) {
        std::string out;
        document.ToUTF8Text(out);
        benchmark::DoNotOptimize(out.data());
    }
    SetLabel(state, kind);
}

void BM_Ours_Write16(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    CXMLElement document;
    document.LoadFromText(Document(kind));
    for (auto _ : state) {
        std::u16string out;
        document.ToText(out);
        benchmark::DoNotOptimize(out.data());
    }
    SetLabel(state, kind);
}

BENCHMARK(BM_Ours_Parse)->DenseRange(0, 2);
BENCHMARK(BM_Ours_Parse16)->DenseRange(0, 2);
BENCHMARK(BM_Ours_Write)->DenseRange(0, 2);
BENCHMARK(BM_Ours_Write16)->DenseRange(0, 2);

#ifdef QVX_BENCH_LIBXML2
void BM_LibXml2_Parse(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const std::string& text = Document(kind);
    for (auto _ : state) {
        xmlDocPtr doc =
            xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    SetLabel(state, kind);
}

void BM_LibXml2_Write(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const std::string& text = Document(kind);
    xmlDocPtr doc =
        xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
    for (auto _ : state) {
        xmlChar* out = nullptr;
        int size = 0;
        xmlDocDumpMemoryEnc(doc, &out, &size, "UTF-8");
        benchmark::DoNotOptimize(out);
        xmlFree(out);
    }
    xmlFreeDoc(doc);
    SetLabel(state, kind);
}

BENCHMARK(BM_LibXml2_Parse)->DenseRange(0, 2);
BENCHMARK(BM_LibXml2_Write)->DenseRange(0, 2);
#endif

#ifdef QVX_BENCH_PUGIXML
struct StringWriter : pugi::xml_writer {
    std::string text;
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

void BM_Pugixml_Parse(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const std::string& text = Document(kind);
    for (auto _ : state) {
        pugi::xml_document doc;
        benchmark::DoNotOptimize(
            doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8));
    }
    SetLabel(state, kind);
}

void BM_Pugixml_Write(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const std::string& text = Document(kind);
    pugi::xml_document doc;
    doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    for (auto _ : state) {
        StringWriter writer;
        doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
        benchmark::DoNotOptimize(writer.text.data());
    }
    SetLabel(state, kind);
}

// One element as the tree keeps it.
struct SModelNode {
    std::u16string name;
    std::map<std::u16string, std::u16string> attributes;
    std::vector<std::unique_ptr<SModelNode>> children;
    std::u16string text;
    SModelNode* parent = nullptr;
    int32_t index = 0;
};

void CopyIntoModel(const pugi::xml_node& from, SModelNode& to) {
    to.name = UTF8ToWide(from.name());
    for (const pugi::xml_attribute& attribute : from.attributes())
        to.attributes.emplace(UTF8ToWide(attribute.name()), UTF8ToWide(attribute.value()));
    for (const pugi::xml_node& child : from.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            to.text += UTF8ToWide(child.value());
        } else if (child.type() == pugi::node_element) {
            auto node = std::make_unique<SModelNode>();
            node->parent = &to;
            node->index = static_cast<int32_t>(to.children.size());
            CopyIntoModel(child, *node);
            to.children.push_back(std::move(node));
        }
    }
}

void BM_Pugixml_ParseToTree(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const std::string& text = Document(kind);
    for (auto _ : state) {
        pugi::xml_document doc;
        doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
        SModelNode root;
        CopyIntoModel(doc.document_element(), root);
        benchmark::DoNotOptimize(root.children.data());
    }
    SetLabel(state, kind);
}

BENCHMARK(BM_Pugixml_Parse)->DenseRange(0, 2);
BENCHMARK(BM_Pugixml_ParseToTree)->DenseRange(0, 2);
BENCHMARK(BM_Pugixml_Write)->DenseRange(0, 2);
#endif

}  // namespace

BENCHMARK_MAIN();
