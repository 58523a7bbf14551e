#include "platform/cloud/emulator_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#ifndef ZELVO_SOURCE_DIR
#error "ZELVO_SOURCE_DIR must name the repository root"
#endif

namespace cloud::testing {

namespace fs = std::filesystem;

namespace {

bool port_answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

fs::path emulator_bin(const std::string& program) {
  return fs::path(ZELVO_SOURCE_DIR) / "tools/emulators/node_modules/.bin" / program;
}

fs::path fresh_data_folder(const std::string& program) {
  std::random_device random;
  fs::path folder = fs::temp_directory_path() / (program + "-" + std::to_string(random()));
  fs::create_directories(folder);
  return folder;
}

// Socket inodes the process holds open.
std::vector<std::string> socket_inodes(int pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code link_ec;
    std::string target = fs::read_symlink(entry.path(), link_ec).string();
    if (target.starts_with("socket:[")) out.push_back(target.substr(8, target.size() - 9));
  }
  return out;
}

// One socket of a process, as a line of /proc/<pid>/net/<table> gives it (addresses in
// hexadecimal).
struct SocketLine {
  std::string table, local, remote, state;
};

// The sockets that the process itself holds, from the given tables ("tcp", "udp6", ...).
std::vector<SocketLine> own_sockets(int pid, std::initializer_list<const char*> tables) {
  std::vector<SocketLine> out;
  auto inodes = socket_inodes(pid);
  if (inodes.empty()) return out;
  for (const char* table : tables) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "net" / table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
      out.push_back({table, local, remote, state});
    }
  }
  return out;
}

// Whether the process holds a listening TCP socket at `port`.
bool listens_on(int pid, int port) {
  for (const auto& socket : own_sockets(pid, {"tcp", "tcp6"})) {
    if (socket.state != "0A") continue;  // LISTEN
    const auto colon = socket.local.rfind(':');
    if (colon != std::string::npos &&
        std::stoi(socket.local.substr(colon + 1), nullptr, 16) == port)
      return true;
  }
  return false;
}

// Remote "address:port" of a /proc/net line in hexadecimal, and whether it is loopback
// or unset.
bool loopback_or_unset(const std::string& hex_address, bool v6) {
  if (!v6) {
    uint32_t address = uint32_t(std::stoul(hex_address, nullptr, 16));  // little-endian on x86
    return address == 0 || (address & 0xff) == 127;
  }
  return hex_address == std::string(32, '0') || hex_address == "00000000000000000000000001000000" ||
         (hex_address.substr(0, 24) == "0000000000000000FFFF0000" &&
          hex_address.substr(30, 2) == "7F") ||
         (hex_address.substr(0, 24) == "0000000000000000FFFF0000" &&
          hex_address.substr(24) == "00000000");
}

}  // namespace

std::vector<std::string> Emulator::outside_peers() const {
  std::vector<std::string> out;
  if (pid_ <= 0) return out;
  for (const auto& socket : own_sockets(pid_, {"tcp", "tcp6", "udp", "udp6"})) {
    std::string address = socket.remote.substr(0, socket.remote.find(':'));
    if (!loopback_or_unset(address, socket.table.ends_with("6"))) {
      out.push_back(socket.table + " " + socket.remote);
    }
  }
  return out;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

Result<std::unique_ptr<Emulator>> Emulator::start(
    const std::string& program, const std::function<std::vector<std::string>(int)>& args_for_port,
    fs::path data, const std::vector<std::string>& env) {
  fs::path bin = emulator_bin(program);
  if (!fs::exists(bin)) {
    return std::unexpected(Error::configuration(
        bin.string() + " is missing: run scripts/install-deps.sh to install the emulators"));
  }
  // The free port can be taken between choosing it and the child binding it (by another
  // test's emulator or by any outgoing connection): a child that could not listen exits,
  // and the next attempt chooses again.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    int port = free_port();
    auto started = start_once(program, bin, args_for_port(port), port, data, env);
    if (started || started.error().message.find("exited early") == std::string::npos ||
        attempt == kAttempts) {
      return started;
    }
  }
}

Result<std::unique_ptr<Emulator>> Emulator::start_once(const std::string& program,
                                                       const fs::path& bin,
                                                       const std::vector<std::string>& args,
                                                       int port, const fs::path& data,
                                                       const std::vector<std::string>& env) {
  fs::path log = data / "emulator.log";
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(Error::configuration("fork failed"));
  if (pid == 0) {
    ::setpgid(0, 0);
    // The emulator goes when the test process goes, even when it dies without cleaning up.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::chdir(data.c_str());
    // Any proxy-aware request would go to a closed loopback port.
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    for (const auto& setting : env) {
      size_t eq = setting.find('=');
      ::setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
    }
    std::vector<std::string> argv_text{bin.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  std::unique_ptr<Emulator> emulator(new Emulator());
  emulator->pid_ = pid;
  emulator->port_ = port;
  emulator->data_ = data;
  // A node emulator started beside a full parallel test run can take half a minute to
  // listen; one that cannot start at all exits early, so a long deadline costs nothing.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Ready once the child itself listens on the port: a port that answers may belong to
  // whoever took it first.
  while (!listens_on(pid, port) || !port_answers(port)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      emulator->pid_ = -1;
      emulator->data_.clear();  // the next attempt or the caller's error message uses it
      return std::unexpected(Error::configuration(program + " exited early; see " + log.string()));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(
          Error::configuration(program + " did not answer; see " + log.string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return emulator;
}

Emulator::~Emulator() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  std::error_code ec;
  if (!data_.empty()) fs::remove_all(data_, ec);
}

Result<std::unique_ptr<Emulator>> Emulator::s3rver(const std::vector<std::string>& buckets) {
  fs::path data = fresh_data_folder("s3rver");
  const auto args = [&](int port) {
    std::vector<std::string> args{
        "-d", (data / "buckets").string(), "-a",       "127.0.0.1",
        "-p", std::to_string(port),        "--silent", "--no-vhost-buckets"};
    for (const auto& bucket : buckets) {
      args.push_back("--configure-bucket");
      args.push_back(bucket);
    }
    return args;
  };
  // Its continuation tokens are DES-encrypted, which the OpenSSL of current node versions
  // keeps in the legacy provider: without it every paged listing answers 500.
  return start("s3rver", args, data, {"NODE_OPTIONS=--openssl-legacy-provider"});
}

Result<std::unique_ptr<Emulator>> Emulator::azurite() {
  fs::path data = fresh_data_folder("azurite");
  return start(
      "azurite-blob",
      [](int port) {
        return std::vector<std::string>{"--blobHost",
                                        "127.0.0.1",
                                        "--blobPort",
                                        std::to_string(port),
                                        "--inMemoryPersistence",
                                        "--disableTelemetry",
                                        "--skipApiVersionCheck",
                                        "--silent",
                                        "--loose"};
      },
      data);
}

Result<std::unique_ptr<Emulator>> Emulator::dynalite() {
  fs::path data = fresh_data_folder("dynalite");
  return start(
      "dynalite",
      [](int port) {
        return std::vector<std::string>{
            "--host", "127.0.0.1",       "--port", std::to_string(port), "--createTableMs",
            "0",      "--deleteTableMs", "0",      "--updateTableMs",    "0"};
      },
      data);
}

}  // namespace cloud::testing
