// The signing step alone: DkimSign over a 4 KB message, RSA 2048 and
// Ed25519, on one thread; prints signatures per second for each key type.
//   build/bench/dkim/dkim_sign_bench [COUNT]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "server/engine/dkim_signer.h"

using namespace kovra::engine;

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string root = (std::filesystem::temp_directory_path() / "kovra-dkim-sign-bench").string() + "/";
  // Removes whatever is left at this path so that Load below sees only the two keys generated in
  // this run.
  std::filesystem::remove_all(root);
  std::string message = "From: load@office.example\r\nTo: sink@far.example\r\nSubject: relay load\r\n"
                        "Date: Sun, 13 Dec 2026 10:00:00 +0000\r\nMessage-ID: <1@office.example>\r\n\r\n";
  while (message.size() < 4096) message += "The quick brown fox jumps over the lazy dog, again and again.\r\n";
  for (auto [name, type] : {std::pair{"rsa", DkimKeyType::Rsa}, std::pair{"ed25519", DkimKeyType::Ed25519}}) {
    DkimKeygenResult r = GenerateDkimKey(root, std::string(name) + ".example", "bench", type);
    if (!r.error.empty()) {
      std::fprintf(stderr, "keygen: %s\n", r.error.c_str());
      return 1;
    }
  }
  std::vector<std::string> problems;
  // Loads both keys from disk; problems is not checked here, and a key that failed to load shows
  // up as a null from Find just below.
  DkimKeyTable keys = DkimKeyTable::Load(root, problems);
  for (const char* domain : {"rsa.example", "ed25519.example"}) {
    const DkimKey* key = keys.Find(domain);
    if (!key) return 1;
    auto start = std::chrono::steady_clock::now();
    size_t bytes = 0;
    // Summing the signature lengths keeps each result in use, and the same fixed third argument on
    // every call means each iteration signs identical input.
    for (int i = 0; i < count; ++i) bytes += DkimSign(*key, message, 1797100000).size();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-16s %d signatures of a %zu-byte message: %.3f s -> %.0f per second (%.1f us each)\n", domain,
                count, message.size(), s, count / s, 1e6 * s / count);
    // A zero sum means every signature came back empty, which fails the run with exit code 1.
    if (bytes == 0) return 1;
  }
  std::filesystem::remove_all(root);
  return 0;
}
