/*
 * Builds the resource rows for the panel and the dashboard, and the banner for a resource that
 * asks for a new sign-in. Each function reads the app state at the moment of the call and returns
 * finished nodes; button handlers call back into the same state, and the outcome shows at the next
 * build. The attention rows and the banner take their challenge and its button from the same
 * helpers, so both offer the same action. Handlers hold plain pointers to the state and the URL
 * opener, so both must outlive the nodes.
 */
#include "app/menubar/resource_rows.h"

#include "app/display/resources.h"
#include "app/state/app_state.h"
#include "app/url_opener.h"
#include "app/views/kit.h"

namespace corvane::app::menubar {

namespace {

using display::ResourceDisplay;
using display::ResourceRowIndicator;
using display::ResourceRowStatus;
using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;

// While an account switch is pending this is false even if the connection itself is up, so
// favourite rows are dimmed and disabled for that time.
bool Connected(const state::AppState& s) {
  return s.connection.Get().IsConnected() && !s.account_switch.Get().has_value();
}

// The pending challenge with the sign-in it asks for; none unless both are known.
struct Pending {
  daemon::ResourceAuthenticationChallenge challenge;
  display::ResourceReauthentication kind;
};
std::optional<Pending> PendingChallenge(const state::AppState& s) {
  const auto& challenge = s.resource_authentication_challenge.Get();
  const auto kind = s.GetResourceReauthentication();
  // Both values are copied into the result, so callers can go on using it after the state changes.
  // With only one of them known, neither a row nor a banner appears.
  if (!challenge || !kind) return std::nullopt;
  return Pending{*challenge, *kind};
}

// The challenge's action: Cancel while the browser sign-in runs, else the sign-in it asks for.
ui::Node ChallengeAction(std::string id, state::AppState& s, const Pending& p) {
  // The lambdas capture this pointer, not a share in the state's ownership.
  auto* state = &s;
  if (s.resource_reauthentication_in_flight.Get()) {
    return views::PillButton(
        std::move(id) + ".cancel", "Cancel", [state] { state->CancelResourceReauthentication(); },
        views::PillButtonStyle::Ghost());
  }
  // The resource id and the kind are copied from the challenge on display, so a click starts the
  // sign-in the user saw, even if the state has since moved to another challenge. The ".action"
  // and ".cancel" suffixes give the two buttons separate ids.
  return views::PillButton(std::move(id) + ".action",
                           std::string(display::ReauthenticationTitle(p.kind)),
                           [state, rid = p.challenge.resource_id, kind = p.kind] {
                             state->StartResourceReauthentication(rid, kind);
                           });
}

ui::Node AttentionRow(std::string id, std::string title, std::string detail, ui::Node action,
                      bool panel) {
  // The child ids are made from id before the Id call further down the chain moves it away. Keep
  // that move last.
  return ui::HStack({ui::VStack({ui::Text(std::move(title))
                                     .Id(id + ".title")
                                     .Font(DashboardType::kBodyEmphasis)
                                     .Foreground(DashboardPalette::kText)
                                     .LineLimit(1),
                                 ui::Text(std::move(detail))
                                     .Id(id + ".detail")
                                     .Font(DashboardType::kCaption)
                                     .Foreground(DashboardPalette::kMuted)
                                     .LineLimit(panel ? 2 : 0)})
                         .Alignment(Align::kLeading)
                         .Spacing(2),
                     ui::Spacer(), std::move(action)})
      .Id(std::move(id))
      .Spacing(8)
      .Padding({6, panel ? 10.0 : 12.0, 6, panel ? 10.0 : 12.0})
      .MinHeight(panel ? 40 : 44)
      .MaxWidth(ui::kInfinity);
}

}  // namespace

ui::Node FavoriteResourceRow(const daemon::ResourceItem& item, state::AppState& s, TimePoint now,
                             bool panel, std::function<void()> show_resource, UrlOpener* opener) {
  // The same favourite may be drawn in the panel and on the dashboard; the two prefixes keep its
  // ids apart.
  const std::string id = (panel ? "panel.favorite." : "favorite.") + item.id;
  const bool connected = Connected(s);
  const auto status = display::RowStatus(
      item, now, s.pending_resource_requests.Get().contains(item.id), s.mfa_enrolled.Get());
  const bool site_offline = display::IsSiteOffline(item);
  std::optional<std::string> open_url;
  // A browser address is looked up only for a resource that is ready on a site that is online. A
  // missing status counts as not ready, so the click then leads to show_resource.
  if (status && status->Indicator() == ResourceRowIndicator::kReady && !site_offline) {
    open_url = display::BrowserOpenURL(item);
  }
  // A missing status alone doesn't dim the row; being disconnected or having an offline site does,
  // whatever the status says.
  const bool dimmed = !connected || site_offline || (status && status->IsDimmed());

  std::vector<ui::Node> label;
  if (!panel) {
    label.push_back(ui::Symbol(std::string(display::SymbolName(item)))
                        .Foreground(DashboardPalette::kMuted)
                        .Frame(20, std::nullopt)
                        .AccessibilityHidden());
  }
  std::vector<ui::Node> lines;
  lines.push_back(ui::Text(item.name)
                      .Id(id + ".title")
                      .Font(panel || dimmed ? DashboardType::kBody : DashboardType::kBodyEmphasis)
                      .Foreground(dimmed ? DashboardPalette::kMuted : DashboardPalette::kText)
                      .LineLimit(1));
  if (!panel) {
    const auto alias = display::DetailAlias(item);
    lines.push_back(ui::Text(alias ? *alias : item.address)
                        .Id(id + ".detail")
                        .Font(DashboardType::kCaption)
                        .Foreground(DashboardPalette::kMuted)
                        .LineLimit(1));
  }
  label.push_back(ui::VStack(std::move(lines)).Alignment(Align::kLeading).Spacing(2));
  label.push_back(ui::Spacer());
  // Without a connection no note is shown at all. With one, an offline site takes precedence over
  // the status note, so a row carries at most one: an urgent note on an offline site gives way to
  // "Offline".
  if (connected) {
    const auto note = status ? status->GetNote() : std::nullopt;
    if (site_offline) {
      label.push_back(ui::Text("Offline")
                          .Id(id + ".note")
                          .Font(DashboardType::kBodyEmphasis)
                          .Foreground(DashboardPalette::kRed)
                          .LineLimit(1));
    } else if (note) {
      label.push_back(
          ui::Text(note->text)
              .Id(id + ".note")
              .Font(note->urgent ? DashboardType::kBodyEmphasis : DashboardType::kBody)
              .Foreground(note->urgent ? DashboardPalette::kAmber : DashboardPalette::kMuted)
              .LineLimit(1));
    }
  }
  std::function<void()> action;
  // A null opener is allowed: the row then falls back to show_resource even when an address was
  // found.
  if (open_url && opener != nullptr) {
    action = [opener, url = *open_url] { static_cast<void>(opener->Open(url)); };
  } else {
    action = std::move(show_resource);
  }
  ui::MenuItem remove;
  remove.id = id + ".remove";
  remove.title = "Remove from Favorites";
  // The handler calls a toggle, so the title fits only while the item is a favourite. The id is
  // copied because item belongs to the caller and may be gone by the time of the click.
  remove.action = [state = &s, rid = item.id] { state->ToggleFavoriteResource(rid); };
  ui::Node row = views::RowButton(id,
                                  {ui::HStack(std::move(label))
                                       .Spacing(8)
                                       .Padding(Edges::Horizontal(panel ? 10 : 12))
                                       .MinHeight(panel ? 28 : 44)
                                       .MaxWidth(ui::kInfinity)},
                                  std::move(action), views::RowButtonStyle{false, true})
                     .Disabled(!connected)
                     .ContextMenu({std::move(remove)});
  if (!panel && item.site) row.tooltip = *item.site;
  if (connected && open_url) row.a11y_hint = "Opens in browser";
  return row;
}

std::vector<ui::Node> ResourceAttentionRows(state::AppState& s, TimePoint now, bool panel,
                                            std::function<void()> open_resources) {
  const std::string prefix = panel ? "panel.attention." : "attention.";
  std::vector<ui::Node> rows;
  // The challenge goes in first, so it stands above the expiring resources.
  if (const auto p = PendingChallenge(s)) {
    std::string detail;
    // During the browser sign-in the waiting text replaces the note. If the kind has no note,
    // detail stays empty and the row is still added.
    if (s.resource_reauthentication_in_flight.Get()) {
      detail = "Waiting for your browser…";
    } else if (auto note = ResourceRowStatus::NeedsAuthentication(p->kind).GetNote()) {
      detail = note->text;
    }
    rows.push_back(AttentionRow(prefix + "challenge", p->challenge.resource_name, detail,
                                ChallengeAction(prefix + "challenge", s, *p), panel));
  }
  const auto expiring = ResourceDisplay::ExpiringSoon(s.resources.Get(), now);
  for (const auto& r : expiring) {
    const std::string id = prefix + "expiring." + r.id;
    std::string title, detail;
    if (panel) {
      title = r.name;
      // The expiry is dereferenced without a test, so ExpiringSoon must return only resources that
      // have one. "Access " is 7 characters long, hence the loop's start at index 7: "Access Ends
      // in 5m" becomes "Access ends in 5m" with its own capital kept.
      detail = "Access " + ResourceDisplay::GetEndsIn(*r.access.expires_at, now).text;
      // The texts are ASCII ("Ends in 5m"): lower case as a whole.
      for (std::size_t k = 7; k < detail.size(); ++k) {
        if (detail[k] >= 'A' && detail[k] <= 'Z')
          detail[k] = static_cast<char>(detail[k] - 'A' + 'a');
      }
    } else {
      title = ResourceDisplay::ExpiryHeadline(r, now);
      detail = "Request access again after it ends, or ask an admin to extend it.";
    }
    // open_resources is passed as a copy, not moved, since each expiring row needs it for its own
    // button.
    ui::Node row =
        AttentionRow(id, std::move(title), std::move(detail),
                     views::PillButton(id + ".show", panel ? "Details" : "Show Resources",
                                       open_resources, views::PillButtonStyle::Ghost()),
                     panel);
    // On the dashboard a rule separates it from the row above, if any.
    const bool above = !rows.empty();
    // The challenge row counts as a row above: with it, even the first expiring resource gets a
    // rule; without it, only the second and later ones do. Panel rows are added as they are.
    rows.push_back(panel ? std::move(row) : views::RowSeparator(std::move(row), above, 12));
  }
  return rows;
}

std::optional<ui::Node> ResourceAuthenticationBanner(state::AppState& s) {
  const auto p = PendingChallenge(s);
  if (!p) return std::nullopt;
  // When no sign-in is running, the banner uses the detail text for the kind, where the attention
  // row uses the status note.
  const std::string detail = s.resource_reauthentication_in_flight.Get()
                                 ? "Waiting for your browser…"
                                 : std::string(display::ReauthenticationDetail(p->kind));
  // The ids here are fixed and not derived from the resource, so a tree should hold one banner at
  // most. The text column takes all the spare width, which puts the button at the far end without
  // a spacer.
  ui::Node content =
      ui::HStack({ui::Symbol("lock.rotation")
                      .Font(ui::Font::System(14))
                      .Foreground(DashboardPalette::kAmber)
                      .AccessibilityHidden(),
                  ui::VStack({ui::Text("\u201c" + p->challenge.resource_name +
                                       "\u201d needs re-authentication")
                                  .Id("banner.title")
                                  .Font(DashboardType::kBodyEmphasis)
                                  .Foreground(DashboardPalette::kText)
                                  .LineLimit(1),
                              // (one line beside the button; the whole text is its tooltip)
                              ui::Text(detail)
                                  .Id("banner.detail")
                                  .Font(DashboardType::kCaption)
                                  .Foreground(DashboardPalette::kMuted)
                                  .LineLimit(1)
                                  .Tooltip(detail)})
                      .Alignment(Align::kLeading)
                      .Spacing(2)
                      .MaxWidth(ui::kInfinity)
                      .FrameAlignment(Align::kLeading),
                  ChallengeAction("banner", s, *p)})
          .Spacing(8)
          .Padding(Edges::Vertical(6));
  return ui::VStack({views::ContentGroup(views::DashboardRow(std::move(content), 44))})
      .Id("banner")
      .Padding({4, 20, 8, 20})
      .MaxWidth(ui::kInfinity);
}

}  // namespace corvane::app::menubar
