// The sensor control web extension's dynamic-port face.
#include "foundation/TraceFrame.h"
#include "sensors/WSControlWebExtension.h"

bool CWSControlWebExtension::SetPortValue(const std::u16string& name, int32_t value) {
    TRACE_FRAME("WSCWE::SPV");
    if (CStickyPtr<CWSDevicesMap> map = GetDevicesMap()) map->SetPortValueByName(name, value);
    return false;
}
