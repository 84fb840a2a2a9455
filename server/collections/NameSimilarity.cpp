/*
 * Scores how alike two texts are by pairing their words on common prefixes. SplitWords cuts both
 * texts into views, every pair of words with a shared beginning gets a score, and a greedy pass
 * picks pairs from the best down. The views point into the caller's strings, which must stay
 * unchanged during the call.
 */
#include "server/collections/NameSimilarity.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/TraceFrame.h"

namespace {

bool IsWordCharacter(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

char16_t FoldCase(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// The words of `text` in text order, at most kMaxNameSimilarityWords; views into `text`.
std::vector<std::u16string_view> SplitWords(const std::u16string& text) {
    std::vector<std::u16string_view> words;
    size_t i = 0;
    while (i < text.size() && words.size() < kMaxNameSimilarityWords) {
        while (i < text.size() && !IsWordCharacter(text[i])) ++i;
        const size_t start = i;
        while (i < text.size() && IsWordCharacter(text[i])) ++i;
        // The run is empty when only separators were left at the end of the text; no word is added
        // then.
        if (i > start) words.emplace_back(text.data() + start, i - start);
    }
    return words;
}

size_t CommonPrefixLength(std::u16string_view a, std::u16string_view b) {
    const size_t shorter = std::min(a.size(), b.size());
    size_t p = 0;
    while (p < shorter && FoldCase(a[p]) == FoldCase(b[p])) ++p;
    return p;
}

struct SWordPair {
    int32_t iFirst;
    int32_t iSecond;
    double dScore;
};

}  // namespace

double ComputeNameSimilarity(const std::u16string& first, const std::u16string& second) {
    TRACE_FRAME("NS::CNS");
    const std::vector<std::u16string_view> a = SplitWords(first);
    const std::vector<std::u16string_view> b = SplitWords(second);
    if (a.empty() || b.empty()) return 0.0;

    std::vector<SWordPair> pairs;
    for (size_t i = 0; i < a.size(); ++i) {
        for (size_t j = 0; j < b.size(); ++j) {
            const size_t p = CommonPrefixLength(a[i], b[j]);
            // Pairs without a common beginning are left out, so the count below covers real
            // matches only.
            if (p == 0) continue;
            const size_t longer = std::max(a[i].size(), b[j].size());
            // "cam" against "Camera" shares 3 characters of 6 and scores 0.5.
            pairs.push_back({static_cast<int32_t>(i), static_cast<int32_t>(j),
                             static_cast<double>(p) / static_cast<double>(longer)});
        }
    }
    // Highest score first; pairs were made in (first word, second word) order, which the stable sort
    // keeps among equal scores.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const SWordPair& x, const SWordPair& y) { return x.dScore > y.dScore; });

    std::vector<bool> usedFirst(a.size(), false), usedSecond(b.size(), false);
    double sum = 0.0;
    int32_t count = 0;
    for (const SWordPair& pair : pairs) {
        // For "cam camera" against "camera" the exact pair (1.0) comes first and uses up "camera",
        // so the 0.5 pair is skipped.
        if (usedFirst[pair.iFirst] || usedSecond[pair.iSecond]) continue;
        usedFirst[pair.iFirst] = usedSecond[pair.iSecond] = true;
        sum += pair.dScore;
        ++count;
    }
    // "Front Camera" against "camera front door" gives two pairs of 1.0, so 2 × 2.0 / 3, about
    // 1.33.
    return count * sum / static_cast<double>(std::max(a.size(), b.size()));
}
