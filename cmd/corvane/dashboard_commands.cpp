/*
 * Turns one line of text into an action on the app's windows, clipboard or notification bus, and
 * passes one line of reply to a callback. A false return means the line was not claimed and no
 * reply was given, so the caller can try other handlers. Window commands run scheduled rendering
 * before replying, so the next command meets the updated content.
 */
#include "dashboard_commands.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "ui/headless.h"

namespace corvane::cmd {

namespace {

using app::models::DashboardTab;

std::string Describe(const DashboardParts& p) {
  auto o = boost::json::parse(p.view->DescribeJson()).as_object();
  o["open"] = p.windows->IsVisible(app::shell::kDashboardWindow);
  o["key"] = p.windows->IsKey(app::shell::kDashboardWindow);
  o["activationPolicy"] = p.windows->ActivationPolicy();
  return boost::json::serialize(o);
}

// "TAB" or "TAB SEARCH": the tab's text as given (the dashboard judges it) and the rest.
std::pair<std::string, std::optional<std::string>> TabAndSearch(const std::string& args) {
  // Only the first space splits: "devices my laptop" gives "devices" and "my laptop". A trailing
  // space gives a search that is present but empty, unlike no search at all.
  const auto sp = args.find(' ');
  if (sp == std::string::npos) return {args, std::nullopt};
  return {args.substr(0, sp), args.substr(sp + 1)};
}

}  // namespace

bool DashboardCommand(const std::string& line, const DashboardParts& p,
                      const std::function<void(std::string)>& answer) {
  if (line == "clipboard") {
    // Serializing as a JSON string escapes line breaks, which keeps the reply on one line.
    answer(p.clipboard ? boost::json::serialize(boost::json::value(p.clipboard->Text())) : "\"\"");
    return true;
  }
  if (line.starts_with("window ")) {
    const std::string rest = line.substr(7);
    const auto sp = rest.find(' ');
    // Without a space sp is npos, so substr takes the whole rest as the name.
    const std::string name = rest.substr(0, sp);
    auto* renderer = p.service ? p.service->Find(name) : nullptr;
    if (!renderer) {
      answer("error window: no window named " + name);
      return true;
    }
    std::string output;
    base::Error err =
        renderer->Execute(sp == std::string::npos ? "dump" : rest.substr(sp + 1), &output);
    p.windows->RenderScheduled();
    answer(err ? "error " + err.Message() : output.empty() ? "ok" : output);
    return true;
  }
  // The space in the prefix leaves a word such as "dashboards" unclaimed.
  if (line != "dashboard" && !line.starts_with("dashboard ")) return false;
  const std::string command = line == "dashboard" ? "" : line.substr(10);
  if (command.empty()) {
    p.windows->RenderScheduled();
    answer(Describe(p));
    return true;
  }
  if (command == "open" || command.starts_with("open ")) {
    std::optional<DashboardTab> tab;
    if (command != "open") {
      // The name is checked before anything opens, so an unknown page changes nothing.
      tab = app::models::DashboardTabFromName(command.substr(5));
      if (!tab) {
        answer("error dashboard open: no page named " + command.substr(5));
        return true;
      }
    }
    p.windows->OpenDashboard(tab);
  } else if (command == "close") {
    p.windows->Close(app::shell::kDashboardWindow);
  } else if (command.starts_with("navigate ") || command.starts_with("navigate-unaddressed ")) {
    const bool addressed = command.starts_with("navigate ");
    // 9 and 21 are the lengths of the two prefixes, trailing space included.
    auto [tab, search] = TabAndSearch(command.substr(addressed ? 9 : 21));
    std::map<std::string, std::string> info{{"tab", tab}};
    if (search) info["search"] = *search;
    // "ok" below means the request was posted, not that the dashboard followed it.
    p.bus->Post(app::models::kDashboardNavigate, addressed ? p.state : nullptr, std::move(info));
  } else {
    answer("error dashboard: open [TAB], close, navigate TAB [SEARCH] or navigate-unaddressed TAB");
    return true;
  }
  p.windows->RenderScheduled();
  answer("ok");
  return true;
}

}  // namespace corvane::cmd
