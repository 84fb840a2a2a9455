#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "foundation/Sticky.h"
#include "server/push/FCMDevice.h"

// The push devices file: an XML document whose root "qvx:Devices" (the maker's namespace) holds one
// "qvx:Device" per device in ascending id order, with the attributes "qvx:DeviceID",
// "qvx:ApplicationName", "qvx:Token" and "qvx:ServerAddress". No password is written: a device's
// password is checked when it registers and never kept.
//
// The file is untrusted when read back: it is bounded (kMaxFCMDevicesFileSize bytes, kMaxFCMDevices
// entries); entries that lack an attribute, carry an id below 1 or repeat an id or an (application,
// token) pair already read are skipped. Reentrant.

constexpr size_t kMaxFCMDevicesFileSize = 16u << 20;  // 16 MiB
constexpr size_t kMaxFCMDevices = 100000;

using FCMDeviceList = std::vector<CStickyPtr<CFCMDevice>>;

// The file's text (UTF-8, with the XML declaration).
std::string FormatFCMDevicesFile(const FCMDeviceList& devices);
// Replaces the file at `path` atomically with the text, readable and writable by the owner only
// (mode 0600). False when it cannot be written (the old file then stays); `*error` gets errno.
bool WriteFCMDevicesFile(const std::u16string& path, const FCMDeviceList& devices, int* error);
// Reads the devices of a file text into `devices` (appended, in file order). False when the text is
// not a devices file (then nothing is appended).
bool ParseFCMDevicesFile(const char* pText, size_t length, FCMDeviceList& devices);
// Reads the file at `path`. False when it is missing, too large or not a devices file.
bool ReadFCMDevicesFile(const std::u16string& path, FCMDeviceList& devices);
