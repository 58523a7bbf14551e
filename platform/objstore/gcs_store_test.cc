/*
 * Runs the store against an in-process double of the service, reached by pointing google_base_url
 * at the double's endpoint with allow_http set. One test follows a service-account key from signed
 * assertion to token, including a key the double refuses; the other covers static tokens,
 * generation-conditional updates and an incomplete key. RSA keys are generated during the run, so
 * no key material is stored with the tests.
 */
#include "platform/objstore/gcs_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "platform/objstore/gcs_double_test.h"

namespace objstore {
namespace {

struct KeyPair {
  std::string private_pem;
  std::string public_pem;
};

// Writes each half of a fresh RSA key as PEM into a memory buffer. The private key is written
// without a cipher or passphrase, so it can go straight into the account JSON.
KeyPair make_rsa_key() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  KeyPair out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory owned by the BIO, so the text must be copied out before
  // BIO_free.
  out.private_pem.assign(data, size_t(length));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  length = BIO_get_mem_data(bio, &data);
  out.public_pem.assign(data, size_t(length));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

TEST(GcsStoreTest, ServiceAccountKeyTradesASignedAssertionForATokenOnce) {
  KeyPair key = make_rsa_key();
  // Given the public key, the double accepts only assertions signed by the matching private key.
  testing::GcsDouble gcs("issued-token", key.public_pem);
  nlohmann::json account{{"type", "service_account"},
                         {"client_email", "reader@project.iam.gserviceaccount.com"},
                         {"private_key_id", "kid-1"},
                         {"private_key", key.private_pem},
                         {"token_uri", gcs.endpoint() + "/token"}};
  auto store =
      new_gcs_store_from_config("gs://bucket", {{"google_base_url", gcs.endpoint()},
                                                {"google_service_account_key", account.dump()},
                                                {"allow_http", "true"}});
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  Path path = Path::from("a/b.txt");
  ASSERT_TRUE((*store)->put(path, Bytes(std::string("payload"))).has_value());
  EXPECT_EQ((*store)->get(path)->bytes.to_string(), "payload");
  EXPECT_EQ(gcs.token_requests(), 1);  // cached for the second request
  auto claims = nlohmann::json::parse(gcs.last_assertion_claims());
  EXPECT_EQ(claims["iss"], "reader@project.iam.gserviceaccount.com");
  // The audience has to be the token endpoint itself, which is the account's token_uri.
  EXPECT_EQ(claims["aud"], gcs.endpoint() + "/token");
  EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/devstorage.read_write");
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 3600);

  // A key the double does not trust yields no token, and the store says so.
  KeyPair other = make_rsa_key();
  // Only the signing key changes; the double still checks against the first public key.
  account["private_key"] = other.private_pem;
  auto untrusted =
      new_gcs_store_from_config("gs://bucket", {{"google_base_url", gcs.endpoint()},
                                                {"google_service_account_key", account.dump()},
                                                {"allow_http", "true"}});
  // Building the store succeeds because the token is not fetched until the first request, so the
  // refusal shows up in get.
  ASSERT_TRUE(untrusted.has_value());
  auto refused = (*untrusted)->get(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("service account token: HTTP status 400"),
            std::string::npos)
      << refused.error().to_string();
  // The error text must not leak the private key.
  EXPECT_EQ(refused.error().to_string().find("PRIVATE KEY"), std::string::npos);
}

TEST(GcsStoreTest, StaticTokenGenerationsAndBadKeys) {
  testing::GcsDouble gcs("static-token");
  auto store = *new_gcs_store_from_config("gs://bucket", {{"google_base_url", gcs.endpoint()},
                                                          {"google_storage_token", "static-token"},
                                                          {"allow_http", "true"}});
  Path path = Path::from("v");
  auto first = store->put(path, Bytes(std::string("1")));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->version.has_value());
  // Carries the entity tag alone, which the store refuses before sending anything.
  PutOptions update{PutMode::Update, {first->e_tag, std::nullopt}, std::nullopt};
  EXPECT_EQ(store->put_opts(path, Bytes(), update).error().kind(),
            ErrorKind::Generic);  // needs the generation
  update.update.version = first->version;
  ASSERT_TRUE(store->put_opts(path, Bytes(std::string("2")), update).has_value());
  // The update still names the first generation, which the successful put has just replaced, so
  // the condition fails.
  EXPECT_EQ(store->put_opts(path, Bytes(std::string("3")), update).error().kind(),
            ErrorKind::Precondition);
  // If the first put got generation 1, the update made it 2, and the refused put must leave it
  // there.
  EXPECT_EQ(store->head(path)->version, std::to_string(std::stoll(*first->version) + 1));

  auto wrong_token = *new_gcs_store_from_config("gs://bucket", {{"google_base_url", gcs.endpoint()},
                                                                {"google_storage_token", "nope"},
                                                                {"allow_http", "true"}});
  EXPECT_NE(wrong_token->get(path).error().to_string().find("401"), std::string::npos);
  // The key JSON lacks private_key, so building the store already fails, and the error names the
  // absent field.
  auto bad_key = new_gcs_store_from_config(
      "gs://bucket", {{"google_service_account_key", "{\"client_email\":\"x\"}"}});
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_NE(bad_key.error().to_string().find("private_key"), std::string::npos);
}

}  // namespace
}  // namespace objstore
