// Runs a fuzz target without libFuzzer, so that a plain (sanitizer) build exercises it in the
// unit tests: the target's seeds, the files named on the command line, then inputs mutated
// from the seeds by a seeded generator (same inputs on every run unless a seed is given).
//
//   fuzz_<target>_replay [-n iterations] [-s seed] [file...]
//
// Each input gets a heap buffer of exactly its size, so a read past its end is caught.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
std::vector<std::vector<std::uint8_t>> FuzzSeeds();

namespace {

void Run(const std::vector<std::uint8_t>& in) {
  auto buf = std::make_unique<std::uint8_t[]>(in.size() == 0 ? 1 : in.size());
  if (!in.empty()) std::memcpy(buf.get(), in.data(), in.size());
  LLVMFuzzerTestOneInput(in.empty() ? nullptr : buf.get(), in.size());
}

std::vector<std::uint8_t> Mutate(std::vector<std::uint8_t> b,
                                 const std::vector<std::vector<std::uint8_t>>& seeds,
                                 std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // set a byte to an interesting value
        if (!b.empty()) {
          static const std::uint8_t kVals[] = {0,    1,    4,    6,    8,    0x0f, 0x2c, 0x3a,
                                               0x40, 0x45, 0x4f, 0x60, 0x7f, 0x80, 0xff};
          b[pick(b.size())] = kVals[pick(sizeof kVals)];
        }
        break;
      case 2:  // cut the tail
        b.resize(pick(b.size() + 1));
        break;
      case 3:  // append random bytes
        for (std::size_t n = pick(16); n > 0; --n) b.push_back(static_cast<std::uint8_t>(rng()));
        break;
      case 4:  // drop a range
        if (!b.empty()) {
          const std::size_t at = pick(b.size());
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                  b.begin() + static_cast<std::ptrdiff_t>(at + pick(b.size() - at + 1)));
        }
        break;
      case 5: {  // splice another seed's tail in
        const auto& o = seeds[pick(seeds.size())];
        const std::size_t at = pick(b.size() + 1), from = pick(o.size() + 1);
        b.resize(at);
        b.insert(b.end(), o.begin() + static_cast<std::ptrdiff_t>(from), o.end());
        break;
      }
      default:  // rewrite the first nibble
        if (!b.empty()) b[0] = static_cast<std::uint8_t>((rng() % 16) << 4 | (b[0] & 0x0f));
        break;
    }
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = 200000;
  std::uint64_t seed = 0x5eed;
  std::vector<std::vector<std::uint8_t>> seeds = FuzzSeeds();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      iterations = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 0);
    } else {
      std::ifstream f(argv[i], std::ios::binary);
      if (!f) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 2;
      }
      seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  for (const auto& s : seeds) Run(s);
  // Every prefix of every seed: the truncations are where bounds checks matter most.
  for (const auto& s : seeds)
    for (std::size_t n = 0; n < s.size(); ++n)
      Run({s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n)});
  std::mt19937_64 rng(seed);
  for (long i = 0; i < iterations; ++i) {
    const auto& base = seeds[rng() % seeds.size()];
    Run(Mutate(base, seeds, rng));
  }
  std::printf("replayed %zu seeds, their prefixes and %ld mutated inputs\n", seeds.size(),
              iterations);
  return 0;
}
