/*
 * Thins progress counts to log lines by remembering the next byte count worth reporting; after
 * Reset that is 0, so the first call yields a line.
 */
#include "sensors/upgrade/DownloadProgressSteps.h"

#include <algorithm>

std::string CDownloadProgressSteps::Next(const std::string& strName, uint64_t qwReceived, int64_t llTotal) {
    const int64_t llReceived = static_cast<int64_t>(std::min<uint64_t>(qwReceived, INT64_MAX));
    if (llReceived < m_llNextReport && !(llTotal > 0 && llReceived == llTotal)) return std::string();
    const int64_t llStep = llTotal > 0 ? std::max<int64_t>(llTotal / 10, 1) : kUnknownLengthStep;
    // Rounds up to the next multiple, however far the count jumped: with a step of 10 MiB, 25 MiB
    // received sets 30 MiB.
    m_llNextReport = (llReceived / llStep + 1) * llStep;
    std::string text = "Upgrade download: " + strName + " " + std::to_string(llReceived >> 20) + " MiB";
    if (llTotal > 0) {
        // Whole percent, without overflow for any length below 2^63 / 100.
        const int64_t llPercent =
            llTotal > INT64_MAX / 100 ? llReceived / (llTotal / 100) : llReceived * 100 / llTotal;
        text += " of " + std::to_string(llTotal >> 20) + " MiB (" + std::to_string(llPercent) + "%)";
    }
    return text;
}
