#pragma once
// The field check of account-provider actions (the actions themselves are operations of
// DirectWorkspaceTransport: connectionAccountRequest and validateAccountAction).

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace tamrel {

// True when `name` is among `fields` and `value` fits it: a JSON boolean for "read", "send",
// "allowChanges" and "confirmGoogleRevocation"; the number 465 or 587 (never a boolean) for
// "port"; a string of at most 4,096 characters (Unicode code points) for any other field.
bool isValidAccountField(std::string_view name, const boost::json::value& value,
                         const std::vector<std::string>& fields);

}  // namespace tamrel
