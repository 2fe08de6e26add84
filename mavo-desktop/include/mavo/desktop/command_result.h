#pragma once
// What every command body answers: a JSON value that resolves the front end's call,
// or an error text that rejects it.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace mavo::desktop {

using CommandResult = std::expected<nlohmann::json, std::string>;

}  // namespace mavo::desktop
