#pragma once
#include <string>
#include <vector>

#include "sensors/WirePipes.h"

// The simulated wire bus: each sub-directory of a directory, in sorted name order, is one
// coordinator (other entries are ignored). A coordinator holds two listening Unix SOCK_SEQPACKET
// sockets: "PIPE_0x00", the write pipe, and "PIPE_0x01", the read pipe. A socket file that is
// missing or refuses is a pipe that cannot be opened.
//
// One message is one transfer; byte 0 is its type:
//   0x00  a transfer of the remaining bytes (the type byte alone is a zero-length transfer)
//   other skipped by the reader
// A peer close or a socket error is a pipe failure (kErrorDeviceNotConnected for a close).
class CSimulatedWireBus final : public IWireBus {
  public:
    static constexpr const char* kWritePipeName = "PIPE_0x00";
    static constexpr const char* kReadPipeName = "PIPE_0x01";
    static constexpr uint8_t kTransferType = 0x00;

    explicit CSimulatedWireBus(std::string directory) : m_directory(std::move(directory)) {}

    int32_t CountCoordinators() override;
    std::unique_ptr<IWirePipe> OpenPipe(int32_t index, EWirePipe which) override;

    const std::string& GetDirectory() const { return m_directory; }

  private:
    std::string m_directory;
    std::vector<std::string> m_coordinators;  // sub-directory names of the last enumeration, sorted
};
