/*
 * Picks headers and body out of a captured HTTP response, and records control frames under a mutex
 * so that a test can read them while other threads send.
 */
#include "tests/sensors/doubles/PageDoubles.h"

std::string CapturedReply::Header(const std::string& name) const {
    // The 2 extra characters keep the line break after the last header, so each header value has
    // an end to search for.
    const std::string head = m_bytes.substr(0, m_bytes.find("\r\n\r\n") + 2);
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return {};
    const size_t begin = at + key.size();
    return head.substr(begin, head.find("\r\n", begin) - begin);
}

std::string CapturedReply::Body() const {
    const size_t at = m_bytes.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : m_bytes.substr(at + 4);
}

bool RecordingWebExtension::SendToWire(uint8_t command, uint8_t index, uint16_t address, uint16_t length,
                                       const uint8_t* data) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Copies the data, as the caller's buffer may not outlive the call; with length 0 the pointer
    // is not read.
    m_frames.push_back({command, index, address,
                        length > 0 ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>()});
    return true;
}

std::vector<RecordingWebExtension::SFrame> RecordingWebExtension::Frames() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_frames;
}

void RecordingWebExtension::ClearFrames() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_frames.clear();
}
