#pragma once
#include <cstdint>
#include <string>

// Chooses which progress reports of one installer download become a log line, so that the operator
// sees the download move in every view without the log filling up: one line per tenth of a known
// length (and at its end), or one per 10 MiB when the length is not known. The lines read
// "Upgrade download: NAME X MiB of Y MiB (P%)", or "Upgrade download: NAME X MiB" without a length.
// Not thread-safe: its owner serialises the calls.
class CDownloadProgressSteps {
  public:
    static constexpr int64_t kUnknownLengthStep = int64_t{10} << 20;  // bytes between lines without a length

    // Starts over for a new download.
    void Reset() { m_llNextReport = 0; }
    // The line for `qwReceived` bytes of `strName` out of `llTotal` (-1 or 0: not known) when that count
    // reached the next step; empty otherwise.
    std::string Next(const std::string& strName, uint64_t qwReceived, int64_t llTotal);

  private:
    int64_t m_llNextReport = 0;
};
