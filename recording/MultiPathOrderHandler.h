#pragma once
#include <cstdint>
#include <string>

// The callbacks of an ordered walk over several root directories at once (oldest names first). The
// walker calls them on its own thread; setting `stop` ends the walk after the current call.
class IMultiPathOrderHandler {
  public:
    // Called before the content of `directory` is listed; `group` is the walk group of the directory
    // (2 for a directory lying directly in a root). Clearing `descend` skips its content.
    virtual void HandleDeviceDirectory(const std::u16string& directory, bool& stop, uint32_t group,
                                       bool& descend) = 0;
    // Called once the content of `directory` has been handled.
    virtual void OnDirectoryDeleted(const std::u16string& directory, bool& stop) = 0;
    // Called for each file in walk order.
    virtual void OnFileDeleted(const std::u16string& file, bool& stop) = 0;

  protected:
    virtual ~IMultiPathOrderHandler() = default;
};
