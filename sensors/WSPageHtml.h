#pragma once
#include <cstdint>
#include <string>

#include "foundation/HttpResponse.h"
#include "sensors/WSDevice.h"

// Pieces shared by the sensor pages: the page head, the edit-page frame, form controls and the reply.
// Values written by these helpers are numbers or texts that went through HtmlText. Reentrant.

// The start of every page: "<html><head><meta http-equiv='Content-Type' content='text/html;
// charset=UTF-8'/>".
extern const char kWSPageHead[];

// Sends `html` as an HTTP 200 "text/html" reply without caching. False when the reply was not taken.
bool SendWSPage(const std::string& html, IHttpResponseSink* pReply);

// The sensor's name (parameter 15) ready for a page; empty when it has none.
std::string GetWSDeviceNameHtml(const CWSDevice& device);

// Appends the edit-page frame after a page's head text: the entity-encoded name, then
// "<br/><a href='main_devices'>Devices List</a><br/><br/>".
void AppendWSDeviceFrame(std::string& html, const CWSDevice& device);
// A button that goes to `url` (relative, written as it is: digits and fixed texts only).
void AppendWSButton(std::string& html, const char* label, const std::string& url);
// "<input type='hidden' name='N' id='N' value='V'/>".
void AppendWSHidden(std::string& html, const char* name, const std::string& value);
// "<input type='checkbox' name='N'/>", with " checked" inside the tag when set.
void AppendWSCheckbox(std::string& html, const char* name, bool bChecked);
// "<option value='%d'%s>%s</option>", selected with " selected='true'".
void AppendWSOption(std::string& html, int32_t value, bool bSelected, const std::string& label);
// "<input type='text' name='N' value='V'/>" (`value` already made safe).
void AppendWSTextInput(std::string& html, const char* name, const std::string& value);
// A list whose choice is copied into the hidden input `hiddenId` (the form posts the hidden input).
void AppendWSSelectStart(std::string& html, const char* hiddenId);
// "<input type='submit' value='Submit'/>".
void AppendWSSubmit(std::string& html);

// A duration given in minutes, as the general page shows the time alive: up to 60 minutes "%d minutes";
// else, with h whole hours, "%d days, %d hours" (h / 24, h % 24) from 24 hours on, otherwise
// "%02d:%02d hours" (hours, minutes).
std::string FormatUpTime(int64_t minutes);
