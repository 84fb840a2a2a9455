/*
 * Edits the lists of one camera inside the shared device status. Each operation resolves the
 * camera index to its record through FindCamera and then changes that record in place. The two
 * location operations request a status update themselves, while the preset and default location
 * operations request none and only tell by their result whether the record was written.
 */
#include "device/CaptureDeviceBehaviorBase.h"

// The per-camera location names, special presets and default location kept in the status' PTZ engine
// records. Every operation does nothing and returns false for a camera index outside that list.

namespace {

// The pointer leads into the vector, so it holds only until the vector is resized. With two
// cameras, 0 and 1 give a record, while -1 and 2 give null.
SPtzEngineStatus* FindCamera(std::vector<SPtzEngineStatus>& cameras, int32_t camera) {
    if (camera < 0 || camera >= static_cast<int32_t>(cameras.size())) return nullptr;
    return &cameras[static_cast<size_t>(camera)];
}

}  // namespace

bool CCaptureDeviceBehaviorBase::SetCameraLocationName(int32_t camera, int32_t locationIndex,
                                                       const std::u16string& name) {
    SPtzEngineStatus* engine = FindCamera(m_status.PtzEngines, camera);
    if (engine == nullptr) return false;
    // The bound is inclusive: one name more than the preset count is allowed.
    if (locationIndex < 0 || locationIndex > m_configuration.MaxNumberOfPtzStoredLocations) return false;
    LogText(kLogLevelDetail, u"PTZ Set Camera Location Name");
    // The list grows just far enough for the index, and the gap is filled with empty names: index
    // 3 written into a list of one name gives four entries, with 1 and 2 empty.
    const size_t needed = static_cast<size_t>(locationIndex) + 1;
    if (engine->Locations.size() < needed) engine->Locations.resize(needed);
    engine->Locations[static_cast<size_t>(locationIndex)] = name;
    RequestStatusUpdate(kStatusChangeStatus | kStatusChangeConfiguration);
    return true;
}

bool CCaptureDeviceBehaviorBase::EmptyCameraLocationsList(int32_t camera) {
    SPtzEngineStatus* engine = FindCamera(m_status.PtzEngines, camera);
    if (engine == nullptr) return false;
    LogText(kLogLevelDetail, u"PTZ Empty camera locations list");
    engine->Locations.clear();
    RequestStatusUpdate(kStatusChangeStatus | kStatusChangeConfiguration);
    return true;
}

bool CCaptureDeviceBehaviorBase::SetSpecialPresetName(int32_t camera, int32_t number,
                                                      const std::u16string& name) {
    SPtzEngineStatus* engine = FindCamera(m_status.PtzEngines, camera);
    if (engine == nullptr) return false;
    LogText(kLogLevelDetail, u"PTZ Set Special Preset Name");
    // The number is the key: a known number is renamed in place and an unknown one is appended.
    // Setting the name it already has counts as no change.
    for (SPtzPreset& preset : engine->Presets) {
        if (preset.Number != number) continue;
        if (preset.Name == name) return false;
        preset.Name = name;
        return true;
    }
    engine->Presets.push_back(SPtzPreset{number, name});
    return true;
}

bool CCaptureDeviceBehaviorBase::RemoveSpecialPreset(int32_t camera, int32_t number) {
    SPtzEngineStatus* engine = FindCamera(m_status.PtzEngines, camera);
    if (engine == nullptr) return false;
    LogText(kLogLevelDetail, u"PTZ Remove Special Preset");
    for (auto it = engine->Presets.begin(); it != engine->Presets.end(); ++it) {
        if (it->Number == number) {
            // Returning at once matters, because erase invalidates the iterator.
            engine->Presets.erase(it);
            return true;
        }
    }
    return false;
}

bool CCaptureDeviceBehaviorBase::EmptySpecialPresetsList(int32_t camera) {
    SPtzEngineStatus* engine = FindCamera(m_status.PtzEngines, camera);
    if (engine == nullptr) return false;
    LogText(kLogLevelDetail, u"PTZ Empty Special Presets List");
    // An empty list gives false, so true means that something was removed.
    if (engine->Presets.empty()) return false;
    engine->Presets.clear();
    return true;
}

bool CCaptureDeviceBehaviorBase::SetDefaultCameraLocation(int32_t camera, int32_t locationIndex,
                                                          int32_t timeSeconds) {
    SPtzEngineStatus* engine = FindCamera(m_status.PtzEngines, camera);
    if (engine == nullptr) return false;
    // Both values are stored as given, whatever the length of Locations.
    engine->DefaultLocationIndex = locationIndex;
    engine->DefaultLocationTime = timeSeconds;
    return true;
}
