#pragma once
#include <string>
#include <string_view>

#include "foundation/URLParametersMap.h"

// Splits an 8-bit request path at its first '?': the part before it goes to `path` and the part after
// it is added to `parameters` (CURLParametersMap::FromBuffer). Without '?' the whole request is the
// path and `parameters` is not touched. Reentrant.
void SplitUrlQuery(std::string_view request, std::string& path, CURLParametersMap& parameters);
