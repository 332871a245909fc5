#pragma once
// The query of a metadata subscription ("metadata/changes"): only "since" and "wait", each with a
// value the service can use as it stands.

#include <span>

#include "platform/net/url.hpp"

namespace tamrel {

// "since": a value (absent counts as empty) of at most 250 characters of letters, digits, "_",
// ".", ":" and "-"; "wait": a decimal integer from 0 to 25 (an optional sign, digits, nothing
// else); every other name fails.
bool isValidMetadataQueryItem(const URLQueryItem& item);

// True when every item passes isValidMetadataQueryItem; an empty list is valid. Stops at the first
// item that fails.
bool isValidMetadataQuery(std::span<const URLQueryItem> items);

}  // namespace tamrel
