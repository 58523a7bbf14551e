/*
 * Creates a container in the emulator by signing one PUT with the development account's key and
 * sending it up to five times. The signature comes from the same string-to-sign function that the
 * Azure store exposes.
 */
#include "platform/objstore/azure_testing.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "platform/cloud/sigv4.h"
#include "platform/objstore/azure_store.h"
#include "platform/objstore/internal/http_store.h"

namespace objstore::testing {

std::expected<void, std::string> create_azure_container(const cloud::testing::Emulator& azurite,
                                                        std::string_view container) {
  using cloud::testing::kAzuriteAccount;
  cloud::HttpRequest request;
  request.method = "PUT";
  request.url =
      fmt::format("{}/{}/{}?restype=container", azurite.endpoint(), kAzuriteAccount, container);
  request.set_header("x-ms-date", internal::format_http_date(std::chrono::system_clock::now()));
  request.set_header("x-ms-version", "2021-08-06");
  request.set_header("Content-Length", "0");
  std::string key = *internal::base64_decode(cloud::testing::kAzuriteKey);
  // The signature covers the x-ms- headers, so Authorization is set last; changing one of them
  // afterwards would invalidate it.
  request.set_header("Authorization",
                     fmt::format("SharedKey {}:{}", kAzuriteAccount,
                                 internal::base64_encode(cloud::hmac_sha256(
                                     key, azure_string_to_sign(request, kAzuriteAccount)))));
  cloud::HttpOptions http;
  http.allow_http = true;
  // A freshly started emulator on a loaded machine may drop or refuse the first request:
  // those are tried again; any other answer is final.
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The signed request is resent with its first date, since the four pauses add up to only 800
    // ms.
    auto response = cloud::HttpClient(http).send(request);
    if (!response) {
      last = response.error().to_string();
      continue;
    }
    if (response->status == 201) return {};
    last = fmt::format("create container: HTTP status {}: {}", response->status, response->body);
    // A status below 500, such as 409 for a container that exists already, ends the loop at once;
    // a 5xx is tried again like a lost connection.
    if (response->status < 500) break;
  }
  return std::unexpected(last);
}

}  // namespace objstore::testing
