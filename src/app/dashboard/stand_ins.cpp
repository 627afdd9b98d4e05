// The plain pages the dashboard shows until the real ones exist: each page has its header (and
// search field where it searches), and lists what the state holds for it.

#include <algorithm>
#include <cctype>

#include "app/dashboard/onboarding_view.h"
#include "app/dashboard/pages.h"
#include "app/dashboard/welcome_view.h"
#include "app/state/app_state.h"

namespace corvane::app::dashboard {

namespace {

using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;

// The width of centred explanations, balanced over their lines. (A text with a maximum width
// would cap the width of the stack around it, which then stops being centred.)
constexpr double kTextWidth = 360;

// Case-insensitive substring test on the search text. An empty query matches everything, so
// callers need no separate branch for an unfiltered list. With "DB" as the query, "prod-db-1"
// matches because both sides are lowered before the find.
bool Matches(const std::string& text, const std::string& query) {
  if (query.empty()) return true;
  auto lower = [](std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char holds for non-ASCII bytes on platforms where it is signed. The folding goes
    // byte by byte, so a multi-byte UTF-8 letter is not folded as one character.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  return lower(text).find(lower(query)) != std::string::npos;
}

ui::Node Row(std::string id, std::string title, std::string detail, bool first) {
  // The separator flag is the inverse of first, so a group of rows has lines between its rows and
  // none above the top one.
  return views::RowSeparator(
      views::DashboardRow(
          ui::HStack({ui::Text(std::move(title)).Id(id + ".title").LineLimit(1), ui::Spacer(),
                      ui::Text(std::move(detail))
                          .Font(DashboardType::kMonoCaption)
                          .Foreground(DashboardPalette::kMuted)
                          .LineLimit(1)})
              .Id(id)
              .Spacing(10),
          36),
      !first, 12);
}

// One class serves all tabs: Render picks the entries by tab_, then lays them out the same way.
// Nothing is cached between calls, so the lists and the query are read from the state afresh at
// each Render.
class StandInPage final : public DashboardPage {
 public:
  StandInPage(DashboardTab tab, DashboardPageContext context) : tab_(tab), c_(std::move(context)) {}

  ui::Node Render() override {
    // A tab without search gets an empty query even if search_text holds something. That keeps its
    // list unfiltered, and an empty list then says "Nothing here yet", not "No matches".
    const std::string query = models::DashboardTabHasSearch(tab_) ? c_.search_text.Get() : "";
    std::vector<std::pair<std::string, std::string>> entries;  // title, detail
    auto& s = *c_.state;
    switch (tab_) {
      case DashboardTab::kHome: {
        const auto summary = s.GetStatusSummary();
        entries.push_back({summary.title, summary.detail});
        break;
      }
      case DashboardTab::kResources:
        for (const auto& r : s.resources.Get()) {
          if (Matches(r.name, query) || Matches(r.address, query)) {
            entries.push_back({r.name, r.address});
          }
        }
        break;
      case DashboardTab::kDevices:
        for (const auto& d : s.device_nodes.Get()) {
          // The filter looks at the hostname and the address, while the row's title comes from
          // DisplayName().
          if (Matches(d.hostname, query) || Matches(d.ip_address, query)) {
            // (a device the daemon knows no name of goes by its address)
            const std::string name = d.DisplayName();
            entries.push_back({name.empty() ? d.ip_address : name, d.ip_address});
          }
        }
        break;
      case DashboardTab::kActivity:
        for (const auto& e : s.connections.Get()) {
          const std::string remote = e.remote_addr + ":" + std::to_string(e.remote_port);
          if (Matches(remote, query)) entries.push_back({e.proto, remote});
        }
        break;
    }
    const std::string name(models::DashboardTabName(tab_));
    ui::Node list = ui::Empty();
    if (entries.empty()) {
      // An empty list has two readings: with no query the state holds nothing for this tab, with a
      // query the filter removed everything, and then a button offers to clear it. That button's
      // callback owns a copy of the binding, so it does not refer back to this page object.
      list = query.empty() ? views::EmptyStateView(std::string(models::DashboardTabSymbol(tab_)),
                                                   "Nothing here yet", std::nullopt, std::nullopt,
                                                   nullptr, false, "page.empty")
                           : views::EmptyStateView(
                                 "magnifyingglass", "No matches",
                                 "Nothing matches \u201c" + query + "\u201d.", "Clear Search",
                                 [b = c_.search_text] { b.Set(""); }, false, "page.empty");
    } else {
      std::vector<ui::Node> rows;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        rows.push_back(
            Row("page.row." + std::to_string(i), entries[i].first, entries[i].second, i == 0));
      }
      list = views::ContentGroup(ui::VStack(std::move(rows)).MaxWidth(ui::kInfinity));
    }
    ui::Node content = ui::VStack({std::move(list)})
                           .Alignment(Align::kLeading)
                           .Padding(Edges::All(20))
                           .MaxWidth(ui::kInfinity)
                           .Background(DashboardPalette::kPage);
    ui::Node page = views::KeyboardScrollable(views::DashboardScrollBoundary(
        ui::Scroll("page.scroll", views::PageContentWidth(std::move(content)))));
    std::vector<ui::Node> trailing;
    // The field edits the same search_text binding that the query above is read from. search_state
    // is dereferenced here, so the context must supply it for tabs that search.
    if (models::DashboardTabHasSearch(tab_)) {
      trailing.push_back(views::InlineSearchField(
          "page.search", "Search " + std::string(models::DashboardTabTitle(tab_)), c_.search_text,
          *c_.search_state));
    }
    return views::PageHeader(std::string(models::DashboardTabTitle(tab_)), std::move(page),
                             std::move(trailing))
        .Id("page." + name)
        .Background(DashboardPalette::kPage)
        .MaxWidth(ui::kInfinity)
        .MaxHeight(ui::kInfinity);
  }

 private:
  DashboardTab tab_;
  // A copy of the context, kept for the page's whole life. Its state is dereferenced at each
  // Render and so must be set.
  DashboardPageContext c_;
};

}  // namespace

// Bundles the three factories the dashboard asks for its content. Each call to page or onboarding
// makes a new object owned by the caller, while welcome builds a node directly and keeps no
// object.
DashboardPages StandInPages() {
  DashboardPages pages;
  pages.page = [](DashboardTab tab, const DashboardPageContext& context) {
    return std::make_unique<StandInPage>(tab, context);
  };
  pages.welcome = [](const models::TerminalState& terminal, state::AppState& s) {
    return WelcomeView(terminal, s);
  };
  pages.onboarding = [](const OnboardingContext& context) -> std::unique_ptr<OnboardingScreen> {
    return std::make_unique<OnboardingView>(context);
  };
  return pages;
}

}  // namespace corvane::app::dashboard
