/*
 * Checks the Shared Key string to sign against a literal layout, then runs the Azure store against
 * a locally started Azurite emulator. The emulator test reaches one container with three
 * credentials: the account key creates it and reads back, tokens built here write, list and are
 * refused, and a false key gets nothing. The stores share one endpoint, so an object put through
 * one is visible through the others. The container has to be created before the first put.
 */
#include "platform/objstore/azure_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/cloud/emulator_testing.h"
#include "platform/cloud/sigv4.h"
#include "platform/cloud/url.h"
#include "platform/objstore/azure_testing.h"
#include "platform/objstore/internal/http_store.h"

namespace objstore {
namespace {

using cloud::testing::kAzuriteAccount;
using cloud::testing::kAzuriteKey;

TEST(AzureSigningTest, StringToSignLayout) {
  cloud::HttpRequest request;
  request.method = "PUT";
  request.url = "https://acct.blob.core.windows.net/box/a%20b?comp=block&blockid=QQ%3D%3D";
  request.headers = {{"x-ms-version", "2021-08-06"},
                     {"x-ms-date", "Tue, 15 Dec 2026 03:00:00 GMT"},
                     {"Content-Length", "5"},
                     {"If-None-Match", "*"},
                     {"X-Ms-Blob-Type", "BlockBlob"}};
  // Standard headers are positional and an absent one leaves an empty line, so 5 lands on line
  // four and * on line ten. The x-ms- headers follow in sorted order under lower-cased names,
  // although X-Ms-Blob-Type was given last. The resource keeps the path's escape a%20b, while the
  // query value QQ%3D%3D is decoded to QQ==.
  EXPECT_EQ(
      azure_string_to_sign(request, "acct"),
      "PUT\n\n\n5\n\n\n\n\n\n*\n\n\n"
      "x-ms-blob-type:BlockBlob\nx-ms-date:Tue, 15 Dec 2026 03:00:00 GMT\nx-ms-version:2021-08-06\n"
      "/acct/box/a%20b\nblockid:QQ==\ncomp:block");
  request.set_header("Content-Length", "0");
  // A length of 0 is signed as an empty line, not as the digit. The eight characters are PUT and
  // five line ends, which reach past the place where the 0 would stand.
  EXPECT_EQ(azure_string_to_sign(request, "acct").substr(0, 8), "PUT\n\n\n\n\n");
}

// An account SAS for the development account, signed as the service's description of
// account SAS tokens gives it (version 2019-12-12).
std::string account_sas(std::string_view permissions) {
  std::string expiry = "2099-01-01T00:00:00Z";
  // The two blank lines are the start time and the address range, which this token leaves out.
  // Each signed value has to agree with its query parameter below, because the service rebuilds
  // this text from the query.
  std::string to_sign = fmt::format("{}\n{}\nb\nsco\n\n{}\n\nhttps,http\n2019-12-12\n",
                                    kAzuriteAccount, permissions, expiry);
  // The HMAC takes the decoded key bytes; the base64 text itself would give another signature.
  std::string key = *internal::base64_decode(kAzuriteKey);
  std::string signature = internal::base64_encode(cloud::hmac_sha256(key, to_sign));
  // Base64 may hold +, / and =, so the signature is escaped for the query, as is the expiry, which
  // was signed unescaped.
  return fmt::format("sv=2019-12-12&ss=b&srt=sco&sp={}&se={}&spr=https,http&sig={}", permissions,
                     cloud::percent_encode(expiry), cloud::percent_encode(signature));
}

TEST(AzureStoreTest, SharedAccessSignatureAndRedaction) {
  auto started = cloud::testing::Emulator::azurite();
  if (!started) GTEST_SKIP() << started.error().to_string();
  std::string endpoint = (*started)->endpoint() + "/" + kAzuriteAccount;
  // The container is made with the shared key; the objects go through the SAS.
  auto keyed = new_azure_store_from_config(
      "az://sas", {{"azure_storage_use_emulator", "true"}, {"azure_storage_endpoint", endpoint}});
  ASSERT_TRUE(keyed.has_value());
  AzureOptions options;
  options.account = kAzuriteAccount;
  options.container = "sas";
  options.endpoint = endpoint;
  options.account_key = kAzuriteKey;
  options.http.allow_http = true;
  auto container = testing::create_azure_container(**started, "sas");
  ASSERT_TRUE(container.has_value()) << container.error();
  AzureOptions sas_options = options;
  // Without the key, only the token can authorise the put; `options` keeps the key for the last
  // check.
  sas_options.account_key.reset();
  // The leading "?" is given here and left off for the read-only token, so both accepted forms are
  // used.
  sas_options.sas_token = "?" + account_sas("rwdlac");
  auto store = *new_azure_store(sas_options);
  Path path = Path::from("via/sas.bin");
  auto put = store->put(path, Bytes(std::string("signed by token")));
  ASSERT_TRUE(put.has_value()) << put.error().to_string();
  EXPECT_EQ(store->get(path)->bytes.to_string(), "signed by token");
  EXPECT_EQ((*keyed)->get(path)->bytes.to_string(), "signed by token");
  // The container the URL names wins over one from the configuration.
  auto named = new_azure_store_from_config("az://sas", {{"azure_storage_use_emulator", "true"},
                                                        {"azure_storage_endpoint", endpoint},
                                                        {"azure_container_name", "elsewhere"}});
  ASSERT_TRUE(named.has_value());
  auto through_url = (*named)->get(path);
  ASSERT_TRUE(through_url.has_value()) << through_url.error().to_string();
  EXPECT_EQ(through_url->bytes.to_string(), "signed by token");
  auto listing = store->list(Path::from("via"));
  EXPECT_EQ(collect(*listing)->size(), 1u);

  // A read-only token is refused writes, and the refusal never shows the token.
  sas_options.sas_token = account_sas("rl");
  auto read_only = *new_azure_store(sas_options);
  auto refused = read_only->put(path, Bytes(std::string("x")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Generic);
  EXPECT_NE(refused.error().to_string().find("403"), std::string::npos)
      << refused.error().to_string();
  EXPECT_EQ(refused.error().to_string().find("sig="), std::string::npos);
  EXPECT_EQ(read_only->to_string().find("sig"), std::string::npos);

  // A wrong account key is refused.
  options.account_key = internal::base64_encode(std::string(64, 'k'));
  // The key is well-formed base64 of 64 bytes, so the store can be built and the refusal comes
  // from the signature at the get.
  auto wrong = *new_azure_store(options);
  EXPECT_FALSE(wrong->get(path).has_value());
}

}  // namespace
}  // namespace objstore
