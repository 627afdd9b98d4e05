/*
 * Gathers the lines an AppLog writes into a vector that tests search by substring, with one mutex
 * guarding both appending and searching.
 */
#pragma once
// The application log's lines, as a test reads them: "... level=ERROR category=... msg=event ...".

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/clock.h"
#include "app/log.h"

namespace corvane::app::update {

struct CapturedLog {
  LogStore store{MonotonicClock()};
  std::mutex mu;
  std::vector<std::string> lines;
  // Declared after the store, mutex and vector it uses, so it is built last and destroyed first.
  AppLog log{store, MonotonicClock(), LogLevel::kDebug, [this](std::string_view line) {
               std::lock_guard lock(mu);
               lines.emplace_back(line);
             }};
  std::vector<std::string> With(std::string_view text) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

}  // namespace corvane::app::update
