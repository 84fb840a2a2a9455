/*
 * Cuts a request at its first '?'; later ones stay in the query.
 */
#include "foundation/RequestPath.h"

#include "foundation/TraceFrame.h"

void SplitUrlQuery(std::string_view request, std::string& path, CURLParametersMap& parameters) {
    TRACE_FRAME("MU::SUQ");
    const size_t question = request.find('?');
    if (question == std::string_view::npos) {
        path.assign(request);
        return;
    }
    path.assign(request.substr(0, question));
    // For "/a?" the start equals the size, which substr accepts, giving an empty query.
    const std::string_view query = request.substr(question + 1);
    parameters.FromBuffer(query.data(), query.size());
}
