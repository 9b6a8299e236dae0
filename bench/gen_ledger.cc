// gen_ledger <path> <N>: writes a realistic ledger of N decisions to <path>
// (see ledger_gen.h) and prints its size, for benchmarks of whole commands.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ledger_gen.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gen_ledger <path> <N>\n");
    return 2;
  }
  char* end = nullptr;
  const unsigned long long decisions = std::strtoull(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0') {
    std::fprintf(stderr, "gen_ledger: N must be a whole number\n");
    return 2;
  }
  const auto made = orvex::bench::generate_ledger(argv[1], decisions);
  if (made.lines == 0) {
    std::fprintf(stderr, "gen_ledger: cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("%s: %llu decisions, %llu lines, %llu bytes\n", argv[1], static_cast<unsigned long long>(made.decisions),
              static_cast<unsigned long long>(made.lines), static_cast<unsigned long long>(made.bytes));
  return 0;
}
