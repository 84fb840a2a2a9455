// fuzz-links: qvx_records
// Reads arbitrary bytes as a protocol message (UTF-8 XML) into device commands: into a fresh command,
// and into commands whose type is preset from the first byte (so that every type's children are read
// even when the input names no type). Checks that what a command writes reads back into a command that
// writes the same text, asks every question of the record, and attaches the input as received data.
#include <cstddef>
#include <cstdint>
#include <string>

#include "records/CaptureDeviceCommand.h"

namespace {

// Writes `command` as a message; parses that text into a fresh command, which must write it again.
void CheckRoundTrip(SCaptureDeviceCommand& command) {
    CXMLElement out;
    command.ToXML(out.CreateRoot(u"qvx:Message", kQvxNamespaceURI));
    // 16-bit text: a lone surrogate (from a character reference) has no UTF-8 form to survive.
    std::u16string text;
    if (!out.ToText(text)) __builtin_trap();
    if (command.Type == 0) return;
    CXMLElement in;
    CXMLElementRef root = in.LoadFromTextW(text);
    if (!root.IsValid()) __builtin_trap();
    SCaptureDeviceCommand back;
    back.FromXML(root.GetFirstChild());
    CXMLElement again;
    back.ToXML(again.CreateRoot(u"qvx:Message", kQvxNamespaceURI));
    std::u16string textAgain;
    again.ToText(textAgain);
    if (textAgain != text) __builtin_trap();
}

void AskEverything(SCaptureDeviceCommand& command, const uint8_t* data, size_t size) {
    (void)command.GetTypeName();
    (void)command.GetRequiredAccessLevel();
    (void)command.GetRequiredPermission();
    (void)command.GetStorageHostType();
    (void)command.TargetsServerStorage();
    (void)command.GetFirstMonitorInChain();
    std::u16string text, icon, sound, typeText;
    (void)command.GetNotificationText(text, icon, sound, typeText);
    if (command.AttachReceivedData(data, size)) {
        const uint8_t** ppData = nullptr;
        const int32_t length = command.GetBinaryData(ppData);
        if (length < 0 || static_cast<size_t>(length) > size) __builtin_trap();
        // Touch every byte the record claims, so the sanitizer sees any overrun.
        volatile uint8_t sum = 0;
        for (int32_t i = 0; i < length; ++i) sum = sum + (*ppData)[i];
        (void)sum;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(reinterpret_cast<const char*>(data), size);
    if (!root.IsValid()) return 0;

    SCaptureDeviceCommand fromRoot;
    fromRoot.FromXML(root);
    SCaptureDeviceCommand fromChild;
    fromChild.FromXML(root.GetFirstChild());
    SCaptureDeviceCommand preset;
    preset.Type = size > 0 ? data[0] % 116 : 0;
    preset.FromXML(root.GetFirstChild());

    for (SCaptureDeviceCommand* command : {&fromRoot, &fromChild, &preset}) {
        CheckRoundTrip(*command);
        AskEverything(*command, data, size);
        command->AddMonitorToChain(static_cast<int32_t>(size));
    }
    return 0;
}
