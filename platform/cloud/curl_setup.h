#pragma once

#include <string>
#include <string_view>

namespace cloud {

// Starts the transfer library once per process, after the crypto library has been pinned
// for the whole process (its exit clean-up would otherwise race threads still using it).
// Every caller of the transfer library calls this before its first handle.
void curl_global_init_once();

// A URL as messages show it: without its query, which may hold a signature or token.
std::string url_without_query(std::string_view url);

}  // namespace cloud
