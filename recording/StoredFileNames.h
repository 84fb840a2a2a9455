#pragma once
#include <cstdint>
#include <string>

// Recognises the names of the files the server stores beside its recordings: history, log,
// diagnostic, transfer-list and image files. Each classifier takes a file name without directory and
// returns whether it matches; where it says so it also gives the device id the name carries
// (`deviceId` may be null). Prefixes are compared exactly (case-sensitive). A device id is the decimal
// number at the stated position, read as the usual decimal conversion does (stopping at the first
// non-digit; no digits give 0). Pure functions; any thread.

// "LocationsLog_", "ServerLocations" or "DeviceLocations_" (device id: the number after
// "DeviceLocations_", else 0).
bool ClassifyLocationsLogName(const std::u16string& name, int32_t* deviceId);
// "EventsLog_", "ServerEvents" or "DeviceEvents_" (device id after "DeviceEvents_", else 0).
bool ClassifyEventsLogName(const std::u16string& name, int32_t* deviceId);
// "DebugLog_", "ServerLog", "DeviceLog_" or "Exception_" (device id after "DeviceLog_", else 0).
bool ClassifyDebugLogName(const std::u16string& name, int32_t* deviceId);
// "transfers_list_" (device id: the number after it).
bool ClassifyTransfersListName(const std::u16string& name, int32_t* deviceId);
// "DIAG...log" (more than 9 characters), 14 digits + ".bin" (exactly 18), or "dmlog_...dml" (at least 11).
bool IsDiagnosticFileName(const std::u16string& name);
// "StillImage_" names of at least 21 characters (device id at position 20); else names holding
// "Motion_" or else "Image_" (device id right after the first occurrence); else a stem (before the first
// '.') of digits and '_' with at least three '_', the first three at positions 2, 5 and 8 (device id
// at position 9).
bool ClassifyImageName(const std::u16string& name, int32_t* deviceId);

// True for the files the server itself stores and may delete when the disk fills: a file whose base
// name (the part between the last separator, '/' or '\', and the last '.') is made only of digits and
// '_' (a recording's time and device id), or whose name is a locations, events or debug log, a
// diagnostic file or a transfers list. False for a path whose last component has no extension, and for
// image files.
bool IsOwnStoredFileName(const std::u16string& path);
