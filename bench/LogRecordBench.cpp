// bench-links: qvx_foundation
// The cost of one connection log record as every accepted conversation writes two ("Reliable
// Connection Beginning" with the peer's address and port): made and shown as a line the way the
// console logger does it (AppendText, no document), against made as a document and rendered from it
// (what a logger that asks for the document pays).
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/XMLLogMessage.h"

namespace {

void Fill(CXMLLogMessage& message) {
    message.AddParameter(u"Remote Address", std::string("127.0.0.1"));
    message.AddParameter(u"Port", static_cast<uint32_t>(51234));
}

void BM_LogRecord_Line(benchmark::State& state) {
    for (auto _ : state) {
        CXMLLogMessage message(u"Reliable Connection Beginning");
        Fill(message);
        std::u16string text;
        message.AppendText(text, u"\r\n");
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_LogRecord_Line);

void BM_LogRecord_Document(benchmark::State& state) {
    for (auto _ : state) {
        CXMLLogMessage message(u"Reliable Connection Beginning");
        Fill(message);
        std::u16string text;
        FormatXMLMessageText(message.GetRoot(), text, u"\r\n");
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_LogRecord_Document);

}  // namespace

BENCHMARK_MAIN();
