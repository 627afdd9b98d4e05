#pragma once
// The Resources page: every resource shared with the member, as favourites, one group per site
// (offline sites marked) and the background ones, each with its access status and the action
// that makes it usable (sign in, verify with MFA, request access, open in the browser). The
// list is searched by name, address, DNS name and site, walked with the arrow keys and Return,
// and each row has a context menu (copy, favourite, kubeconfig sync). The outcome of a
// kubeconfig sync stays in a notice bar at the bottom until it is dismissed or replaced.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/dashboard/pages.h"
#include "app/display/resources.h"
#include "app/task.h"

namespace corvane::app::dashboard {

class AccessRequestSheet;

// What one row shows; the page computes every flag and supplies every action.
struct ResourceRowProps {
  const daemon::ResourceItem* item = nullptr;
  display::ResourceRowStatus status;
  bool site_offline = false;
  bool copied = false;
  bool authenticating = false;
  bool request_goes_to_console = false;
  bool ungrouped = false;
  bool shows_site = false;
  bool highlighted = false;
  bool connected = false;
  std::function<void()> on_cancel;
  std::function<void()> on_open_in_browser;
  std::function<void()> on_copy;
  std::function<void()> on_primary_action;
  std::function<void()> on_select;
};
// One row (id "page.row." + the resource's id); the caller adds fill and context menu.
ui::Node ResourceRow(const ResourceRowProps& p);

// The page's content for one evaluation: the resources the search keeps (unknown access left
// out), their statuses (computed once, looked up by id), the sections and the rows top to
// bottom.
struct ResourcesContent {
  std::vector<daemon::ResourceItem> filtered;
  std::map<std::string, display::ResourceRowStatus> statuses;
  display::ResourceDisplay::Sections sections;
  std::vector<daemon::ResourceItem> ordered;

  static ResourcesContent Evaluate(const std::vector<daemon::ResourceItem>& resources,
                                   const std::string& search, TimePoint now,
                                   const std::set<std::string>& pending,
                                   std::optional<bool> mfa_enrolled,
                                   const std::set<std::string>& favorites);
};

class ResourcesView final : public DashboardPage {
 public:
  explicit ResourcesView(DashboardPageContext context);
  ~ResourcesView() override;
  ui::Node Render() override;

 private:
  using Item = daemon::ResourceItem;
  using Status = display::ResourceRowStatus;

  bool CanUseResources() const;
  ResourcesContent Content() const;
  std::function<void()> Guard(std::function<void(ResourcesView&)> f);

  // Row actions.
  void Perform(const std::optional<display::ResourceRowAction>& action, const Item& item);
  std::optional<std::string> BrowserURL(const Item& item, const Status& status) const;
  void Copy(const std::string& text, const std::string& id);
  void ToggleFavorite(const Item& item);
  void SyncKubeconfig(const Item& item);
  std::vector<ui::MenuItem> ContextMenu(const Item& item, const Status& status,
                                        const std::string& row_id);
  void Open(const std::string& url);
  void OpenConsole();
  void OpenRequest(const Item& item);

  bool HandleKey(ui::Key key);
  bool ActivateSelection(const ResourcesContent& content);

  ui::Node List(const ResourcesContent& content);
  ui::Node Group(const std::string& id, const std::string& title, bool offline,
                 const std::vector<Item>& items, const ResourcesContent& content, bool ungrouped,
                 bool shows_site, std::function<bool(const Item&)> site_offline);
  ui::Node Row(const Item& item, const Status& status, bool site_offline, bool ungrouped,
               bool shows_site, bool first);
  ui::Node EmptyState();
  ui::Node NoticeBar(const display::KubeconfigSync::Notice& notice);

  DashboardPageContext c_;
  bool took_initial_focus_ = false;
  Tracked<std::optional<std::string>> selected_id_;
  Tracked<std::optional<std::string>> copied_id_;
  Tracked<std::optional<display::KubeconfigSync::Notice>> kube_notice_;
  Tracked<std::optional<Item>> requesting_;
  Tracked<bool> list_focused_{false};
  Tracked<TimePoint> minute_;
  MainTask minute_task_;
  std::unique_ptr<AccessRequestSheet> sheet_;
  std::shared_ptr<ResourcesView*> alive_;
};

}  // namespace corvane::app::dashboard
