#pragma once
#include <cstdint>
#include <string>

// Sets a port of the device's own hardware by name (the configuration device's sensor side). Not
// owned by the device that uses it; it outlives the device.
class ISetPortValueByName {
  public:
    // Sets port `name` to `value`; false when there is no such port or it was not set.
    virtual bool SetPortValue(const std::u16string& name, int32_t value) = 0;

  protected:
    ~ISetPortValueByName() = default;
};
