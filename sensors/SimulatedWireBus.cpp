/*
 * Finds coordinators as subdirectories of one directory and connects to their pipes, which are
 * message sockets inside them. CountCoordinators must run first, since OpenPipe takes an index
 * into the list it builds. An opened pipe owns its socket and carries each transfer as one message
 * with a type byte in front. Both directions wait on the socket together with an interrupt event,
 * so Interrupt can end a blocked Read or Write.
 */
#include "sensors/SimulatedWireBus.h"

#include <algorithm>
#include <chrono>

#include "foundation/TraceFrame.h"
#include "platform/ErrorCodes.h"
#include "platform/FileSystem.h"
#include "platform/MessageSocket.h"

namespace {

// One connected socket of a coordinator.
class CSimulatedWirePipe final : public IWirePipe {
  public:
    // Takes ownership of the socket, which is closed when the pipe is destroyed.
    explicit CSimulatedWirePipe(platform::SocketHandle socket) : m_socket(socket) {}

    bool IsUsable() const { return m_interrupt.IsValid(); }

    SWirePipeResult Write(const uint8_t* data, size_t length, int32_t timeoutMs) override {
        SWirePipeResult result;
        const uint8_t type = CSimulatedWireBus::kTransferType;
        // Fixed once, so repeated waits share one time limit: with 500 ms given and 200 ms spent,
        // the next wait gets at most 300.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            // Tested before each send, so an interrupted pipe stops even while the peer still has
            // room.
            if (m_interrupt.IsSignalled()) {
                result.Status = EWirePipeStatus::kInterrupted;
                return result;
            }
            int error = 0;
            const int64_t sent = platform::SendMessage(m_socket.Get(), &type, 1, data, length, &error);
            if (sent >= 0) {
                result.Status = EWirePipeStatus::kDone;
                // Counts the payload only, without the type byte.
                result.Bytes = length;
                return result;
            }
            if (error != platform::kErrorWouldBlock) {
                // A broken pipe is reported with the same code Read gives for a closed peer, so
                // callers have one disconnect error to handle.
                result.Error = error == EPIPE ? platform::kErrorDeviceNotConnected : error;
                return result;
            }
            // The peer's queue is full: wait for room until the deadline. A message is taken whole
            // or not at all, so nothing has been written yet.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Time already used up counts as a timeout without calling WaitSocket, so a negative
            // value never reaches it; Read passes -1 there to wait with no deadline. Even with a
            // timeout of 0 the send above has been tried once.
            const platform::SocketWait wait =
                left.count() <= 0 ? platform::SocketWait::kTimedOut
                                  : platform::WaitSocket(m_socket.Get(), POLLOUT, m_interrupt.Handle(),
                                                         static_cast<int>(left.count()), &error);
            if (wait == platform::SocketWait::kInterrupted) {
                result.Status = EWirePipeStatus::kInterrupted;
                return result;
            }
            if (wait == platform::SocketWait::kTimedOut) {
                result.Status = EWirePipeStatus::kTimedOut;
                result.Error = platform::kWaitTimeout;
                return result;
            }
            if (wait == platform::SocketWait::kFailed) {
                result.Error = error;
                return result;
            }
        }
    }

    SWirePipeResult Read(uint8_t* buffer, size_t capacity) override {
        SWirePipeResult result;
        while (true) {
            int error = 0;
            const platform::SocketWait wait =
                platform::WaitSocket(m_socket.Get(), POLLIN, m_interrupt.Handle(), -1, &error);
            if (wait == platform::SocketWait::kInterrupted) {
                result.Status = EWirePipeStatus::kInterrupted;
                return result;
            }
            if (wait != platform::SocketWait::kReady) {
                result.Error = error;
                return result;
            }
            uint8_t type = 0;
            const platform::MessageResult got =
                platform::ReceiveMessage(m_socket.Get(), &type, buffer, capacity);
            if (got.length < 0) {
                // Nothing was received, so go back to waiting instead of failing the read.
                if (got.error == platform::kErrorWouldBlock || got.error == EINTR) continue;
                result.Error = got.error;
                return result;
            }
            // Every message carries its type byte, so an empty read is the peer's close.
            if (got.length == 0) {
                result.Error = platform::kErrorDeviceNotConnected;
                return result;
            }
            // Messages of another type are dropped and the wait starts again; the caller never
            // sees them.
            if (type != CSimulatedWireBus::kTransferType) continue;
            // The received length includes the type byte: 65 means 64 bytes of payload. A payload
            // larger than the buffer is an error, not a shortened read.
            const size_t bytes = static_cast<size_t>(got.length - 1);
            if (bytes > capacity) {
                result.Error = platform::kErrorMessageSize;
                return result;
            }
            result.Status = EWirePipeStatus::kDone;
            result.Bytes = bytes;
            return result;
        }
    }

    // Wakes a waiting Read or Write through the shared event. Nothing in this class resets it.
    void Interrupt() override { m_interrupt.Signal(); }

  private:
    platform::UniqueSocket m_socket;
    platform::InterruptEvent m_interrupt;
};

}  // namespace

int32_t CSimulatedWireBus::CountCoordinators() {
    TRACE_FRAME("SWB::Count");
    // Emptied before listing, so after a failed listing (-1) OpenPipe refuses every index.
    m_coordinators.clear();
    std::vector<platform::DirectoryEntry> entries;
    if (!platform::ListDirectory(m_directory.c_str(), &entries)) return -1;
    for (const platform::DirectoryEntry& entry : entries) {
        if (!entry.isDirectory || entry.name == "." || entry.name == "..") continue;
        m_coordinators.push_back(entry.name);
    }
    // Makes an index depend on the names and not on the order the directory is listed in. The
    // order is that of text, so "bus10" comes before "bus2". A directory added or removed can
    // shift the indexes at the next count.
    std::sort(m_coordinators.begin(), m_coordinators.end());
    return static_cast<int32_t>(m_coordinators.size());
}

std::unique_ptr<IWirePipe> CSimulatedWireBus::OpenPipe(int32_t index, EWirePipe which) {
    TRACE_FRAME("SWB::Open");
    // Valid indexes run from 0 to one less than the last count.
    if (index < 0 || static_cast<size_t>(index) >= m_coordinators.size()) return nullptr;
    const std::string path = m_directory + "/" + m_coordinators[static_cast<size_t>(index)] + "/" +
                             (which == EWirePipe::kWrite ? kWritePipeName : kReadPipeName);
    int error = 0;
    const platform::SocketHandle socket = platform::ConnectMessageSocket(path, &error);
    if (socket == platform::kInvalidSocket) return nullptr;
    auto pipe = std::make_unique<CSimulatedWirePipe>(socket);
    // Returning here destroys the pipe, which also closes the connected socket.
    if (!pipe->IsUsable()) return nullptr;
    return pipe;
}
