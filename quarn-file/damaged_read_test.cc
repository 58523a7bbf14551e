// Damaged data files of every layout, read in child processes under an address-space
// limit: each read must end in batches or an error value, never a signal, an abort, an
// escaping exception or unbounded memory. The cases are seeded: a failure names its layout
// and seed, which `quarn_file_damage_child <layout> <template> <seed> 1` repeats.
//
// QUARN_DAMAGE_CASES sets the cases per layout (a long run: 100000) and QUARN_DAMAGE_SEED
// the first seed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "quarn-file/damaged_files.h"

namespace {

using namespace quarn_file::damaged;
using quarn_core::QuarnErrorKind;

uint64_t setting(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Under AddressSanitizer the shadow memory alone outgrows any useful limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLimitMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLimitMemory = false;
#else
constexpr bool kLimitMemory = true;
#endif
#else
constexpr bool kLimitMemory = true;
#endif

// The address space of a child: its code, two compute threads and the reads of files of a
// few hundred KiB fit many times over; the gigabytes a trusted damaged length asks for do
// not.
constexpr rlim_t kAddressSpace = rlim_t(1) << 30;

// The C library's checking allocator: a write past the end of a block stops the child
// when the block is freed, which a build without AddressSanitizer would not notice.
constexpr const char* kMallocDebug = "/lib/x86_64-linux-gnu/libc_malloc_debug.so.0";

// The child's environment: the caller's, with two compute threads and two malloc arenas
// so that its address space holds little beyond what its reads allocate, and the
// checking allocator where there is one (not under AddressSanitizer, which has its own).
std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (!entry.starts_with("QUARN_CPU_THREADS=") && !entry.starts_with("MALLOC_ARENA_MAX=") &&
        !entry.starts_with("LD_PRELOAD=") && !entry.starts_with("GLIBC_TUNABLES="))
      out.emplace_back(entry);
  }
  out.emplace_back("QUARN_CPU_THREADS=2");
  out.emplace_back("MALLOC_ARENA_MAX=2");
  if (kLimitMemory && std::filesystem::exists(kMallocDebug)) {
    out.emplace_back(std::string("LD_PRELOAD=") + kMallocDebug);
    out.emplace_back("GLIBC_TUNABLES=glibc.malloc.check=3");
  }
  return out;
}

// Starts the child on seeds [first, first + count).
pid_t start_child(const std::string& layout, const std::string& path, uint64_t first,
                  uint64_t count) {
  static const std::vector<std::string> environment = child_environment();
  const std::string a = std::to_string(first), n = std::to_string(count);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* argv[] = {
      QUARN_FILE_DAMAGE_CHILD, layout.c_str(), path.c_str(), a.c_str(), n.c_str(), nullptr};
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Only calls that are safe after a fork, until the exec.
  if (kLimitMemory) {
    const rlimit limit{kAddressSpace, kAddressSpace};
    setrlimit(RLIMIT_AS, &limit);
  }
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
  }
  execve(QUARN_FILE_DAMAGE_CHILD, const_cast<char* const*>(argv), envp.data());
  _exit(127);
}

std::string outcome(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool clean(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(DamagedReads, EveryDamagedFileEndsInBatchesOrAnError) {
  const uint64_t cases = setting("QUARN_DAMAGE_CASES", 1000);
  const uint64_t first_seed = setting("QUARN_DAMAGE_SEED", 0);
  constexpr uint64_t kPerChild = 100;
  constexpr size_t kChildren = 2;  // the CI machine's cores
  const auto dir =
      std::filesystem::temp_directory_path() / ("quarn-damaged-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Store store;
  std::vector<std::string> failures;
  for (const Layout layout : {Layout::V2_0, Layout::V2_1, Layout::Legacy}) {
    const std::string name(layout_name(layout));
    const auto written = write_template(store, layout);
    ASSERT_TRUE(written) << "the " << name << " template did not write: " << written.error();
    const std::string& bytes = *written;
    // The undamaged file reads in every form.
    const Outcome whole = read_every_form(store, layout, bytes);
    ASSERT_TRUE(whole.opened) << name;
    ASSERT_TRUE(whole.errors.empty()) << name;
    const std::string path = (dir / ("template-" + name + ".quarn")).string();
    std::ofstream(path, std::ios::binary) << bytes;
    struct Running {
      pid_t pid;
      uint64_t first;
    };
    std::vector<Running> running;
    auto reap = [&](const Running& child) {
      const int status = wait_child(child.pid);
      if (clean(status)) return;
      // Name the seeds: each case of the chunk again, on its own.
      const uint64_t end = std::min(first_seed + cases, child.first + kPerChild);
      for (uint64_t seed = child.first; seed < end; ++seed) {
        const int single = wait_child(start_child(name, path, seed, 1));
        if (!clean(single))
          failures.push_back(fmt::format("{} seed {}: {}", name, seed, outcome(single)));
      }
    };
    for (uint64_t first = first_seed; first < first_seed + cases; first += kPerChild) {
      if (running.size() == kChildren) {
        reap(running.front());
        running.erase(running.begin());
      }
      const uint64_t count = std::min(kPerChild, first_seed + cases - first);
      running.push_back({start_child(name, path, first, count), first});
    }
    for (const auto& child : running) reap(child);
  }
  std::filesystem::remove_all(dir);
  std::string all;
  for (const auto& f : failures) all += f + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " damaged reads failed:\n" << all;
}

// What a read of a damaged file that opened says: the file is damaged, and which one
// (CorruptFile naming it), or the bytes could not be had (IO, also wrapped by the
// scheduler), or the damage made a page description name something this build does not
// read (NotSupported). Never an internal error, a caller's bad input or a bare clone.
TEST(DamagedReads, ReadErrorsNameTheDamagedFile) {
  Store store;
  for (const Layout layout : {Layout::V2_0, Layout::V2_1}) {
    const std::string name(layout_name(layout));
    const auto written = write_template(store, layout);
    ASSERT_TRUE(written) << written.error();
    int corrupt = 0;
    for (uint64_t seed = 0; seed < 300; ++seed) {
      std::string bytes = *written;
      damage(bytes, seed);
      const Outcome outcome = read_every_form(store, layout, std::move(bytes));
      for (size_t i = 0; i < outcome.errors.size(); ++i) {
        const auto kind = outcome.errors[i];
        corrupt += kind == QuarnErrorKind::CorruptFile ? 1 : 0;
        EXPECT_TRUE(kind == QuarnErrorKind::CorruptFile || kind == QuarnErrorKind::IO ||
                    kind == QuarnErrorKind::Wrapped || kind == QuarnErrorKind::NotSupported)
            << name << " seed " << seed << ": " << outcome.texts[i];
        if (kind == QuarnErrorKind::CorruptFile) {
          EXPECT_TRUE(outcome.texts[i].starts_with(
              "Encountered corrupt file damaged.quarn: Error decoding batch: "))
              << outcome.texts[i];
        }
      }
    }
    EXPECT_GT(corrupt, 10) << name << ": the damage should reach the decoders";
  }
}

}  // namespace
