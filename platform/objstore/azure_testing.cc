#include "platform/objstore/azure_testing.h"

#include <fmt/format.h>

#include <chrono>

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
  request.set_header("Authorization",
                     fmt::format("SharedKey {}:{}", kAzuriteAccount,
                                 internal::base64_encode(cloud::hmac_sha256(
                                     key, azure_string_to_sign(request, kAzuriteAccount)))));
  cloud::HttpOptions http;
  http.allow_http = true;
  auto response = cloud::HttpClient(http).send(request);
  if (!response) return std::unexpected(response.error().to_string());
  if (response->status != 201) {
    return std::unexpected(
        fmt::format("create container: HTTP status {}: {}", response->status, response->body));
  }
  return {};
}

}  // namespace objstore::testing
