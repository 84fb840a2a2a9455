// bench-links: qvx_foundation
// UTF-16 <-> UTF-8 conversion of 1 KB and 64 KB texts (ASCII, and mixed: Latin, euro signs, CJK and
// emoji), ours against glibc's iconv and the C++ library's codecvt_utf8_utf16.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <codecvt>
#include <locale>
#include <string>

#include "foundation/Utf8.h"

namespace {

// Times six conversions between UTF-16 and UTF-8, three converters in each direction, over the
// same cached texts. MakeText builds a text, Text keeps the four variants, and each benchmark
// fetches one before its timed loop. The loop makes a new output string per pass, so allocation is
// part of the measured cost. SetBytes then reports throughput in input bytes.
std::u16string MakeText(size_t utf8Bytes, bool mixed) {
    const std::u16string ascii = u"The quick brown fox jumps over the lazy dog 0123456789. ";
    const std::u16string varied = u"Gr\u00fc\u00dfe \u20ac12 \u65e5\u672c\u8a9e \U0001F600 caf\u00e9, ";
    const std::u16string& piece = mixed ? varied : ascii;
    // Whole pieces are added until the UTF-8 length reaches the target, so the text ends slightly
    // over it: 19 ASCII pieces of 56 bytes give 1064 bytes for a target of 1024.
    std::u16string text;
    while (UTF8LengthOfWide(text.data(), text.size()) < utf8Bytes) text += piece;
    return text;
}

const std::u16string& Text(int64_t size, bool mixed) {
    static const std::u16string texts[4] = {MakeText(1024, false), MakeText(65536, false), MakeText(1024, true),
                                            MakeText(65536, true)};
    // ASCII texts sit at 0 and 1, mixed ones at 2 and 3, so 65536 with mixed gives 2 + 1 = 3.
    return texts[(mixed ? 2 : 0) + (size > 1024 ? 1 : 0)];
}

void SetBytes(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// ---- UTF-16 to UTF-8 ----

void BM_Ours_WideToUTF8(benchmark::State& state) {
    const std::u16string& text = Text(state.range(0), state.range(1) != 0);
    for (auto _ : state) {
        std::string out = WideToUTF8(text);
        benchmark::DoNotOptimize(out);
    }
    SetBytes(state, text.size() * 2);
}

void BM_Iconv_WideToUTF8(benchmark::State& state) {
    const std::u16string& text = Text(state.range(0), state.range(1) != 0);
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    for (auto _ : state) {
        // A UTF-16 unit needs at most 3 UTF-8 bytes, and a surrogate pair needs 4 for its two
        // units, so the output always fits.
        std::string out(text.size() * 3, '\0');
        // iconv advances the pointers and lowers the counts, so all four are set again in each
        // pass.
        char* in = const_cast<char*>(reinterpret_cast<const char*>(text.data()));
        size_t inLeft = text.size() * 2;
        char* outPtr = out.data();
        size_t outLeft = out.size();
        iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.resize(out.size() - outLeft);
        benchmark::DoNotOptimize(out);
    }
    iconv_close(cd);
    SetBytes(state, text.size() * 2);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void BM_Codecvt_WideToUTF8(benchmark::State& state) {
    const std::u16string& text = Text(state.range(0), state.range(1) != 0);
    std::wstring_convert<std::codecvt_utf8_utf16<char16_t>, char16_t> convert;
    for (auto _ : state) {
        std::string out = convert.to_bytes(text);
        benchmark::DoNotOptimize(out);
    }
    SetBytes(state, text.size() * 2);
}

// ---- UTF-8 to UTF-16 ----

void BM_Ours_UTF8ToWide(benchmark::State& state) {
    const std::string bytes = WideToUTF8(Text(state.range(0), state.range(1) != 0));
    for (auto _ : state) {
        std::u16string out = UTF8ToWide(bytes);
        benchmark::DoNotOptimize(out);
    }
    SetBytes(state, bytes.size());
}

void BM_Iconv_UTF8ToWide(benchmark::State& state) {
    const std::string bytes = WideToUTF8(Text(state.range(0), state.range(1) != 0));
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    for (auto _ : state) {
        // One unit per input byte is enough: sequences of 1 to 3 bytes give one unit and a 4-byte
        // one gives two.
        std::u16string out(bytes.size(), u'\0');
        char* in = const_cast<char*>(bytes.data());
        size_t inLeft = bytes.size();
        char* outPtr = reinterpret_cast<char*>(out.data());
        size_t outLeft = out.size() * 2;
        iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        // outLeft counts bytes, so it is halved into units: 1044 mixed bytes leave 754 of 2088
        // free, and 1044 - 377 = 667 units remain.
        out.resize(out.size() - outLeft / 2);
        benchmark::DoNotOptimize(out);
    }
    iconv_close(cd);
    SetBytes(state, bytes.size());
}

void BM_Codecvt_UTF8ToWide(benchmark::State& state) {
    const std::string bytes = WideToUTF8(Text(state.range(0), state.range(1) != 0));
    std::wstring_convert<std::codecvt_utf8_utf16<char16_t>, char16_t> convert;
    for (auto _ : state) {
        std::u16string out = convert.from_bytes(bytes);
        benchmark::DoNotOptimize(out);
    }
    SetBytes(state, bytes.size());
}
#pragma GCC diagnostic pop

// Arguments: UTF-8 size (1 KB, 64 KB), mixed text (0 ASCII, 1 mixed).
#define QVX_UTF8_ARGS ArgsProduct({{1024, 65536}, {0, 1}})
BENCHMARK(BM_Ours_WideToUTF8)->QVX_UTF8_ARGS;
BENCHMARK(BM_Iconv_WideToUTF8)->QVX_UTF8_ARGS;
BENCHMARK(BM_Codecvt_WideToUTF8)->QVX_UTF8_ARGS;
BENCHMARK(BM_Ours_UTF8ToWide)->QVX_UTF8_ARGS;
BENCHMARK(BM_Iconv_UTF8ToWide)->QVX_UTF8_ARGS;
BENCHMARK(BM_Codecvt_UTF8ToWide)->QVX_UTF8_ARGS;

}  // namespace

BENCHMARK_MAIN();
