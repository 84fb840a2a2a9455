#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/JSONNodeArena.h"
#include "foundation/JSONObject.h"

// The nodes a parse makes share blocks of memory: these tests keep parts of parsed documents alive
// beyond the document and release them in every order and on several threads.

namespace {

// An array of `count` structs, each {"i":<n>,"s":"text <n>"}: three nodes per element, so a large
// count spans many blocks.
std::string Elements(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text += "{\"i\":" + std::to_string(i) + ",\"s\":\"text " + std::to_string(i) + "\"}";
    }
    return text + "]";
}

CJSONObjectPtr Parsed(const std::string& text) {
    CJSONObjectPtr value;
    EXPECT_TRUE(value.ParseUTF8(text));
    return value;
}

void ExpectElement(const CJSONObjectPtr& element, int i) {
    ASSERT_TRUE(element);
    EXPECT_EQ(element.GetMember(u"i")->GetInteger(), i);
    std::string text;
    EXPECT_TRUE(element.GetMemberUTF8(u"s", text));
    EXPECT_EQ(text, "text " + std::to_string(i));
}

}  // namespace

TEST(JSONNodeLifetimeTest, PartsKeptBeyondTheDocumentKeepTheirValues) {
    const int count = static_cast<int>(3 * kJSONChunkNodes) + 7;
    std::vector<CJSONObjectPtr> kept;
    {
        CJSONObjectPtr document = Parsed(Elements(count));
        const CJSONArray* elements = document->GetElements();
        ASSERT_NE(elements, nullptr);
        ASSERT_EQ(elements->size(), static_cast<size_t>(count));
        // Every fifth element, and a lone scalar deep inside another one.
        for (int i = 0; i < count; i += 5) kept.push_back((*elements)[static_cast<size_t>(i)]);
        kept.push_back((*elements)[1].GetMember(u"s"));
    }
    for (int i = 0, k = 0; i < count; i += 5, ++k) ExpectElement(kept[static_cast<size_t>(k)], i);
    EXPECT_EQ(kept.back()->GetString(), u"text 1");
    // Released newest first, then a parse reuses the memory.
    while (!kept.empty()) kept.pop_back();
    CJSONObjectPtr again = Parsed(Elements(10));
    ExpectElement((*again->GetElements())[9], 9);
}

TEST(JSONNodeLifetimeTest, KeptNodesCanBeChangedAndReparsedInPlace) {
    CJSONObjectPtr element;
    {
        CJSONObjectPtr document = Parsed(Elements(4));
        element = (*document->GetElements())[2];
    }
    element.SetMemberInteger(u"i", 42);
    element.SetMemberString(u"t", u"added");
    std::string text;
    element.ToUTF8(text);
    EXPECT_EQ(text, "{ \"i\":42, \"s\":\"text 2\", \"t\":\"added\" }");
    ASSERT_TRUE(element.ParseUTF8(Elements(3)));
    ExpectElement((*element->GetElements())[2], 2);
}

TEST(JSONNodeLifetimeTest, PartsOfOneDocumentReleasedOnSeveralThreadsAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    const int count = static_cast<int>(2 * kJSONChunkNodes);
    for (int round = 0; round < kRounds; ++round) {
        // Each thread gets its own elements (a holder is used by one thread at a time); all of them
        // come from the same parse, so their blocks are shared.
        std::vector<std::vector<CJSONObjectPtr>> parts(kThreads);
        {
            CJSONObjectPtr document = Parsed(Elements(count));
            const CJSONArray& elements = *document->GetElements();
            for (int i = 0; i < count; ++i)
                parts[static_cast<size_t>(i % kThreads)].push_back(elements[static_cast<size_t>(i)]);
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&parts, t] {
                std::vector<CJSONObjectPtr>& mine = parts[static_cast<size_t>(t)];
                for (size_t k = 0; k < mine.size(); ++k) {
                    ExpectElement(mine[k], static_cast<int>(k) * kThreads + t);
                    mine[k].Release();
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
}
