#pragma once

#include <string_view>

namespace shell {

// The reverse-domain application identifier. The per-user application data folder, and
// with it the settings files the pages and the program share, is named after it.
inline constexpr std::string_view kApplicationId = "app.zelvo.client";

}  // namespace shell
