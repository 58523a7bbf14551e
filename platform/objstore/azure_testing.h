#pragma once

// Azure helpers for the tests of every layer above the object stores.

#include <expected>
#include <string>
#include <string_view>

#include "platform/cloud/emulator_testing.h"

namespace objstore::testing {

// Makes `container` in the emulator's development account with a Create Container request
// signed by the account key; the emulator starts without containers and the store
// interface has no way to make one. The failure's text when the emulator does not answer
// 201.
std::expected<void, std::string> create_azure_container(const cloud::testing::Emulator& azurite,
                                                        std::string_view container);

}  // namespace objstore::testing
