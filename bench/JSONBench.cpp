// bench-links: qvx_foundation
// JSON parse and write of a 500-byte message, a 2 KB message and a 1 MB array, with nlohmann-json and
// RapidJSON (DOM parse, compact write) side by side when their headers are present.
// "ParseRapidJSONToValues" is RapidJSON's parse followed by the copy of its result into values shaped
// as ours must be (a counted node per value, strings and member names as 16-bit text, members in an
// ordered map, elements in a vector of holders): the least that the values' shape costs on top of an
// in-place UTF-8 parser.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/JSONObject.h"
#include "foundation/Utf8.h"

#ifdef QVX_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif
#ifdef QVX_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

namespace {

// One sensor record as the WebSocket messages and push payloads carry it (about 230 bytes).
std::string Record(int i) {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "{\"deviceId\":%d,\"name\":\"Sensor %d \\u00e9tage \xe2\x82\xac\",\"time\":%lld,"
                  "\"location\":{\"lat\":%.9f,\"lon\":%.9f,\"alt\":%.1f},\"battery\":%d,"
                  "\"alarm\":%s,\"values\":[%d,%d,%d],\"note\":\"line\\n\\\"quoted\\\" \\/ path\"}",
                  1000 + i, i, 1718000000123LL + i, 47.123456789 + i * 1e-6, -122.419415512 - i * 1e-6,
                  12.5 + i % 7, 50 + i % 50, i % 3 == 0 ? "true" : "false", i, -i, i * 7);
    return text;
}

// A message of exactly `bytes` bytes: a struct with a type, a sequence number, as many whole records
// as fit, and a padding text that makes up the rest.
std::string Message(size_t bytes) {
    std::string text = "{\"type\":\"DeviceEvent\",\"seq\":4711,\"ok\":true,\"records\":[";
    for (int i = 0;; ++i) {
        std::string record = i > 0 ? "," : "";
        record += Record(i);
        if (text.size() + record.size() + 14 > bytes) break;
        text += record;
    }
    text += "],\"pad\":\"";
    text.append(bytes - text.size() - 2, 'x');
    return text + "\"}";
}

// An array of exactly `bytes` bytes: whole records, then a padding text as the last element.
std::string Array(size_t bytes) {
    std::string text = "[";
    for (int i = 0;; ++i) {
        const std::string record = Record(i) + ",";
        if (text.size() + record.size() + 3 > bytes) break;
        text += record;
    }
    text += "\"";
    text.append(bytes - text.size() - 2, 'x');
    return text + "\"]";
}

const std::string& Input(int index) {
    static const std::string inputs[] = {Message(500), Message(2048), Array(1 << 20)};
    return inputs[index];
}

void Label(benchmark::State& state, const std::string& input) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
    state.SetLabel(std::to_string(input.size()) + " bytes");
}

void BM_ParseQvx(benchmark::State& state) {
    const std::string& input = Input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        CJSONObjectPtr value;
        if (!value.ParseUTF8(input)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(value.Get());
    }
    Label(state, input);
}

void BM_WriteQvx(benchmark::State& state) {
    const std::string& input = Input(static_cast<int>(state.range(0)));
    CJSONObjectPtr value;
    value.ParseUTF8(input);
    std::string out;
    for (auto _ : state) {
        value.ToUTF8(out);
        benchmark::DoNotOptimize(out.data());
    }
    Label(state, input);
}

BENCHMARK(BM_ParseQvx)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_WriteQvx)->Arg(0)->Arg(1)->Arg(2);

#ifdef QVX_BENCH_NLOHMANN
void BM_ParseNlohmann(benchmark::State& state) {
    const std::string& input = Input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        nlohmann::json value = nlohmann::json::parse(input);
        benchmark::DoNotOptimize(&value);
    }
    Label(state, input);
}

void BM_WriteNlohmann(benchmark::State& state) {
    const std::string& input = Input(static_cast<int>(state.range(0)));
    const nlohmann::json value = nlohmann::json::parse(input);
    for (auto _ : state) {
        std::string out = value.dump();
        benchmark::DoNotOptimize(out.data());
    }
    Label(state, input);
}

BENCHMARK(BM_ParseNlohmann)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_WriteNlohmann)->Arg(0)->Arg(1)->Arg(2);
#endif

#ifdef QVX_BENCH_RAPIDJSON
void BM_ParseRapidJSON(benchmark::State& state) {
    const std::string& input = Input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(input.data(), input.size());
        if (document.HasParseError()) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(&document);
    }
    Label(state, input);
}

void BM_WriteRapidJSON(benchmark::State& state) {
    const std::string& input = Input(static_cast<int>(state.range(0)));
    rapidjson::Document document;
    document.Parse(input.data(), input.size());
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    Label(state, input);
}

// One value as ours keeps it.
struct SModelValue {
    int32_t type = 0;
    int32_t integer = 0;
    double number = 0.0;
    bool boolean = false;
    std::u16string string;
    std::unique_ptr<std::map<std::u16string, std::shared_ptr<SModelValue>>> members;
    std::unique_ptr<std::vector<std::shared_ptr<SModelValue>>> elements;
};

std::shared_ptr<SModelValue> CopyIntoModel(const rapidjson::Value& from) {
    auto to = std::make_shared<SModelValue>();
    if (from.IsObject()) {
        to->type = 5;
        to->members = std::make_unique<std::map<std::u16string, std::shared_ptr<SModelValue>>>();
        for (auto member = from.MemberBegin(); member != from.MemberEnd(); ++member)
            (*to->members)[UTF8ToWide(member->name.GetString(), member->name.GetStringLength())] =
                CopyIntoModel(member->value);
    } else if (from.IsArray()) {
        to->type = 6;
        to->elements = std::make_unique<std::vector<std::shared_ptr<SModelValue>>>();
        for (const rapidjson::Value& element : from.GetArray())
            to->elements->push_back(CopyIntoModel(element));
    } else if (from.IsString()) {
        to->type = 4;
        to->string = UTF8ToWide(from.GetString(), from.GetStringLength());
    } else if (from.IsInt()) {
        to->type = 1;
        to->integer = from.GetInt();
    } else if (from.IsNumber()) {
        to->type = 2;
        to->number = from.GetDouble();
    } else if (from.IsBool()) {
        to->type = 3;
        to->boolean = from.GetBool();
    }
    return to;
}

void BM_ParseRapidJSONToValues(benchmark::State& state) {
    const std::string& input = Input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(input.data(), input.size());
        if (document.HasParseError()) state.SkipWithError("parse failed");
        std::shared_ptr<SModelValue> value = CopyIntoModel(document);
        benchmark::DoNotOptimize(value.get());
    }
    Label(state, input);
}

BENCHMARK(BM_ParseRapidJSON)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ParseRapidJSONToValues)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_WriteRapidJSON)->Arg(0)->Arg(1)->Arg(2);
#endif

}  // namespace

BENCHMARK_MAIN();
