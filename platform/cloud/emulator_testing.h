#pragma once

// Emulators of the storage services for tests: each runs as a child process listening on
// 127.0.0.1 on a free port, is waited for until it answers, and is stopped (with its
// whole process group) when the handle is destroyed. The emulators come from the npm
// project in tools/emulators; when it is not installed, `start` says so and tests skip.
//
// None of them may reach beyond 127.0.0.1: every one is bound to 127.0.0.1, azurite runs
// with --disableTelemetry, and their environment routes any proxy-aware HTTP through a
// closed loopback port.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/cloud/error.h"

namespace cloud::testing {

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_port();

class Emulator {
 public:
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& data_folder() const { return data_; }
  // The peers of the emulator's open TCP and UDP sockets that are not loopback addresses
  // (as "address:port"); empty while it keeps to 127.0.0.1.
  std::vector<std::string> outside_peers() const;

  // s3rver (S3, key pair S3RVER / S3RVER, the buckets made at start), azurite-blob (Azure Blob, the
  // well-known development account) and dynalite (DynamoDB, in memory).
  static Result<std::unique_ptr<Emulator>> s3rver(const std::vector<std::string>& buckets);
  static Result<std::unique_ptr<Emulator>> azurite();
  static Result<std::unique_ptr<Emulator>> dynalite();

 private:
  Emulator() = default;
  // `args_for_port` gives the command line for a chosen port; `env` holds "NAME=value"
  // settings for the emulator's environment.
  static Result<std::unique_ptr<Emulator>> start(
      const std::string& program, const std::function<std::vector<std::string>(int)>& args_for_port,
      std::filesystem::path data, const std::vector<std::string>& env = {});
  static Result<std::unique_ptr<Emulator>> start_once(const std::string& program,
                                                      const std::filesystem::path& bin,
                                                      const std::vector<std::string>& args,
                                                      int port, const std::filesystem::path& data,
                                                      const std::vector<std::string>& env);
  int pid_ = -1;
  int port_ = 0;
  std::filesystem::path data_;
};

// The development account of the Azure emulator.
inline constexpr const char* kAzuriteAccount = "devstoreaccount1";
inline constexpr const char* kAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

}  // namespace cloud::testing
