/*
 * Sorts stored file names into kinds by prefix, extension or digit layout, and reads the device id
 * that some of them carry. The log and transfer-list classifiers are prefix lists handed to
 * ClassifyByPrefixes, while diagnostic and image names have rules of their own.
 * IsOwnStoredFileName cuts the last component out of a path and combines these tests. A classifier
 * writes the device id only when it matches, so a caller's value survives a false result.
 */
#include "recording/StoredFileNames.h"

#include <initializer_list>
#include <string_view>

#include "foundation/TextFormat.h"

namespace {

bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::u16string_view text, std::u16string_view suffix) {
    // The length test comes first because the unsigned subtraction after it would wrap for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The decimal number that starts at `position` of `name`; 0 when the position is past the end.
int32_t NumberAt(const std::u16string& name, size_t position) {
    // substr throws for a start beyond the end of the string; a name that stops right after its
    // prefix also ends here with 0.
    if (position >= name.size()) return 0;
    return StringToInt(name.substr(position));
}

void SetDeviceId(int32_t* deviceId, int32_t value) {
    if (deviceId) *deviceId = value;
}

// Matches `name` against `prefixes`; the device id is the number after `numbered` when that prefix
// matched, else 0.
bool ClassifyByPrefixes(const std::u16string& name, std::initializer_list<std::u16string_view> prefixes,
                        std::u16string_view numbered, int32_t* deviceId) {
    for (std::u16string_view prefix : prefixes) {
        if (!StartsWith(name, prefix)) continue;
        // Every match sets the id, so an old value never remains: "DeviceLog_12.txt" gives 12,
        // while "ServerLog5.txt" gives 0 because its prefix is not the numbered one.
        SetDeviceId(deviceId, prefix == numbered ? NumberAt(name, prefix.size()) : 0);
        return true;
    }
    return false;
}

}  // namespace

bool ClassifyLocationsLogName(const std::u16string& name, int32_t* deviceId) {
    return ClassifyByPrefixes(name, {u"LocationsLog_", u"ServerLocations", u"DeviceLocations_"},
                              u"DeviceLocations_", deviceId);
}

bool ClassifyEventsLogName(const std::u16string& name, int32_t* deviceId) {
    return ClassifyByPrefixes(name, {u"EventsLog_", u"ServerEvents", u"DeviceEvents_"}, u"DeviceEvents_",
                              deviceId);
}

bool ClassifyDebugLogName(const std::u16string& name, int32_t* deviceId) {
    return ClassifyByPrefixes(name, {u"DebugLog_", u"ServerLog", u"DeviceLog_", u"Exception_"}, u"DeviceLog_",
                              deviceId);
}

bool ClassifyTransfersListName(const std::u16string& name, int32_t* deviceId) {
    return ClassifyByPrefixes(name, {u"transfers_list_"}, u"transfers_list_", deviceId);
}

bool IsDiagnosticFileName(const std::u16string& name) {
    // The two fixed parts take 8 characters, so at least two more must stand between them:
    // "DIAG12.log" matches, "DIAG1.log" does not.
    if (name.size() > 9 && StartsWith(name, u"DIAG") && EndsWith(name, u".log")) return true;
    if (name.size() == 18 && EndsWith(name, u".bin")) {
        bool digits = true;
        for (size_t i = 0; i < 14 && digits; ++i) digits = IsDigit(name[i]);
        if (digits) return true;
    }
    // The fixed parts take 10 characters; requiring 11 leaves at least one between them.
    return name.size() >= 11 && StartsWith(name, u"dmlog_") && EndsWith(name, u".dml");
}

bool ClassifyImageName(const std::u16string& name, int32_t* deviceId) {
    // A shorter "StillImage_" name falls through to the search below, which finds "Image_" inside
    // it: "StillImage_7.jpg" still gives 7.
    if (StartsWith(name, u"StillImage_") && name.size() >= 21) {
        SetDeviceId(deviceId, NumberAt(name, 20));
        return true;
    }
    // "Motion_" is looked for in the whole name first, so it wins even where "Image_" stands
    // earlier.
    for (std::u16string_view word : {std::u16string_view(u"Motion_"), std::u16string_view(u"Image_")}) {
        const size_t at = name.find(word);
        if (at == std::u16string::npos) continue;
        SetDeviceId(deviceId, NumberAt(name, at + word.size()));
        return true;
    }
    const std::u16string_view stem = std::u16string_view(name).substr(0, name.find(u'.'));
    size_t underscores = 0;
    for (size_t i = 0; i < stem.size(); ++i) {
        if (stem[i] == u'_') {
            static constexpr size_t kPositions[3] = {2, 5, 8};
            // Underscores after the third may stand anywhere; the count test also keeps the index
            // inside the array.
            if (underscores < 3 && i != kPositions[underscores]) return false;
            ++underscores;
        } else if (!IsDigit(stem[i])) {
            return false;
        }
    }
    if (underscores < 3) return false;
    // In "12_30_45_7.jpg" the underscores stand at 2, 5 and 8, and the number at 9 gives 7.
    SetDeviceId(deviceId, NumberAt(name, 9));
    return true;
}

bool IsOwnStoredFileName(const std::u16string& path) {
    // Backwards from the end to the last '.': a separator first means the name has no extension.
    size_t dot = path.size();
    while (dot > 0) {
        const char16_t c = path[dot - 1];
        if (c == u'.') break;
        if (c == u'/' || c == u'\\') return false;
        --dot;
    }
    if (dot == 0) return false;  // no '.' at all
    --dot;                       // index of the '.'

    // For "rec/12_7.mp4" the dot is at 8 and start moves back to 4, leaving "12_7" as the base
    // name with four matching characters and no others.
    size_t start = dot;
    size_t digitsOrUnderscores = 0, others = 0;
    while (start > 0 && path[start - 1] != u'/' && path[start - 1] != u'\\') {
        const char16_t c = path[start - 1];
        if (IsDigit(c) || c == u'_')
            ++digitsOrUnderscores;
        else
            ++others;
        --start;
    }
    // The count must be above zero, or an empty base name such as that of ".mp4" would pass.
    if (digitsOrUnderscores > 0 && others == 0) return true;

    // The extension stays in the name because the diagnostic test looks at it.
    const std::u16string name = path.substr(start);
    return ClassifyLocationsLogName(name, nullptr) || ClassifyEventsLogName(name, nullptr) ||
           ClassifyDebugLogName(name, nullptr) || IsDiagnosticFileName(name) ||
           ClassifyTransfersListName(name, nullptr);
}
