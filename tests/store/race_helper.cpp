// Second process of the store race tests. Usage:
//   store_race_helper <database> <go-file> race <kind> <count> <tag>
//   store_race_helper <database> <go-file> work <tag> <worker-id>...
// Opens the store, waits until the go file exists, then contends and prints one line per outcome.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "store/queue_worker.hpp"
#include "store/race_ops.hpp"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  std::string db = argv[1], go = argv[2], mode = argv[3];
  auto s = vost::store::Open(db);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message.c_str());
    return 1;
  }
  while (::access(go.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::string> lines;
  if (mode == "race" && argc == 7) {
    std::string kind = argv[4], tag = argv[6];
    int n = std::stoi(argv[5]);
    for (int i = 0; i < n; ++i) lines.push_back(std::to_string(i) + " " + vost::testing::race::contend(**s, kind, i, tag));
  } else if (mode == "work") {
    std::string tag = argv[4];
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> out(static_cast<std::size_t>(argc - 5));
    for (int w = 5; w < argc; ++w)
      threads.emplace_back([&, w] {
        out[static_cast<std::size_t>(w - 5)] = vost::testing::queue::work(**s, argv[w], tag + "-" + std::to_string(w));
      });
    for (auto& t : threads) t.join();
    for (auto& o : out) lines.insert(lines.end(), o.begin(), o.end());
  } else {
    return 2;
  }
  for (const auto& l : lines) std::printf("%s\n", l.c_str());
  (*s)->Close();
  return 0;
}
