#pragma once
#include <cstddef>
#include <string>

// Only this many words of each text take part in a score. Search texts come from peers; the bound
// keeps one score to at most kMaxNameSimilarityWords² word pairs. Device names and search texts are a
// few words long, far below it.
constexpr size_t kMaxNameSimilarityWords = 256;

// How well a search text matches a device name. Words are maximal runs of ASCII letters and digits;
// every other character separates them. Each pair of words (one from each text) with a common prefix
// (letters compared without case) scores prefix length / length of the longer word; pairs are taken
// from the highest score down, each word used at most once, and the result is
// count × sum / max(words of the first text, words of the second). 0 when either text has no word.
// Not bounded by 1: two texts of the same two words score 2. Pairs of equal score are taken in the
// order of their first word, then their second, so the result is deterministic.
// Pure function; any thread. Trace frame "NS::CNS".
double ComputeNameSimilarity(const std::u16string& first, const std::u16string& second);
