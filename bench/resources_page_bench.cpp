// The Resources page's content for one draw (the search filter, a status per resource, the
// sections and the rows' order) for 1k, 10k and 50k resources of every access state across
// sites, with and without a search text; beside each, a plain code-point sort of the same names
// in the same run, as the yardstick of the machine. With --runs N every figure and its sort are
// measured N times, alternating which goes first, and printed as the median with the runs'
// minimum and maximum (ratios are taken within each run first). Prints name=value unit lines;
// target: 1k within one 60 Hz frame (16 ms).
//
//   bench_resources_page [--runs N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/dashboard/resources_view.h"

namespace {

using namespace corvane::app;
using Clock = std::chrono::steady_clock;

const TimePoint kNow = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1));

template <class Fn>
double MeanMs(Fn fn, int calls = 3) {
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / calls;
}

struct Page {
  std::vector<daemon::ResourceItem> items;
  std::set<std::string> favorites;
  std::set<std::string> pending;
  std::vector<std::string> names;
};

Page MakePage(std::size_t n) {
  using S = daemon::ResourceAccessState;
  const S states[] = {S::kGranted,     S::kGranted, S::kLocked,
                      S::kRequestable, S::kPending, S::kUnknown};
  Page p;
  for (std::size_t i = 0; i < n; ++i) {
    daemon::ResourceItem r;
    r.id = "r" + std::to_string(i);
    r.name = (i % 3 == 0   ? "Zürich wiki "
              : i % 3 == 1 ? "Build "
                           : "db ") +
             std::to_string((i * 7919) % n);
    r.type = i % 5 == 0 ? "kubernetes" : "web_app";
    r.address = r.id + ".acme.internal";
    if (i % 7 == 0) r.alias = "alias-" + r.id;
    r.site = i % 4 == 0 ? std::nullopt : std::optional("Site " + std::to_string(i % 13));
    r.site_online = i % 50 != 0;
    r.hidden = i % 17 == 0;
    r.access.state = states[i % 6];
    if (i % 11 == 0) r.access.reason = "mfa_required";
    if (i % 9 == 0) r.access.expires_at = kNow + std::chrono::minutes(i % 120);
    r.browser_url = "https://" + r.address + "/";
    p.names.push_back(r.name);
    p.items.push_back(std::move(r));
    if (i % 29 == 0) p.favorites.insert("r" + std::to_string(i));
    if (i % 31 == 0) p.pending.insert("r" + std::to_string(i));
  }
  return p;
}

std::size_t Evaluate(const Page& p, const std::string& search) {
  return dashboard::ResourcesContent::Evaluate(p.items, search, kNow, p.pending, false, p.favorites)
      .ordered.size();
}

std::size_t SortNames(const std::vector<std::string>& names) {
  auto copy = names;
  std::stable_sort(copy.begin(), copy.end());
  return copy.size();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_resources_page [--runs N]\n");
      return 2;
    }
  }
  std::map<std::string, Page> pages;
  for (const auto& [label, n] : {std::pair{"1k", 1000}, {"10k", 10000}, {"50k", 50000}}) {
    pages.emplace(label, MakePage(n));
  }
  struct Pair {
    std::string name;
    std::function<std::size_t()> measured;
    std::string sort_name;
    std::function<std::size_t()> sort;
  };
  std::vector<Pair> pairs;
  for (const char* label : {"1k", "10k", "50k"}) {
    const Page& p = pages.at(label);
    pairs.push_back({std::string("resources_content_") + label, [&p] { return Evaluate(p, ""); },
                     std::string("codepoint_sort_") + label, [&p] { return SortNames(p.names); }});
    pairs.push_back(
        {std::string("resources_content_search_") + label, [&p] { return Evaluate(p, "zurich"); },
         std::string("codepoint_sort_search_") + label, [&p] { return SortNames(p.names); }});
  }
  std::map<std::string, std::vector<double>> figures;
  std::vector<std::string> order;
  auto add = [&](const std::string& name, double value) {
    if (!figures.contains(name)) order.push_back(name);
    figures[name].push_back(value);
  };
  std::size_t sink = 0;
  for (const auto& p : pairs) sink += p.measured() + p.sort();
  for (int run = 0; run < runs; ++run) {
    for (const auto& p : pairs) {
      double measured = 0, sort = 0;
      if (run % 2 == 0) {
        measured = MeanMs([&] { sink += p.measured(); });
        sort = MeanMs([&] { sink += p.sort(); });
      } else {
        sort = MeanMs([&] { sink += p.sort(); });
        measured = MeanMs([&] { sink += p.measured(); });
      }
      add(p.name + "_ms", measured);
      add(p.sort_name + "_ms", sort);
      add(p.name + "_over_sort", measured / sort);
    }
  }
  if (sink == 0) std::printf("# nothing built\n");
  for (const auto& name : order) {
    const auto& v = figures[name];
    const bool ratio = !name.ends_with("_ms");
    std::printf(ratio ? "%s=%.1f %s" : "%s=%.3f %s", name.c_str(), Median(v), ratio ? "x" : "ms");
    if (runs > 1) {
      std::printf(ratio ? " min=%.1f max=%.1f runs=%d" : " min=%.3f max=%.3f runs=%d",
                  *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                  runs);
    }
    std::printf("\n");
  }
  std::printf("resources_content_1k_target_ms=16 ms\n");
  return 0;
}
