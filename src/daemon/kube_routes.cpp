/*
 * Answers the local API's kubeconfig and SSH known-hosts requests. The two read handlers join a
 * list from the state store with the controller's status, and fall back to a default status when
 * there is no controller. The handlers that act decode the body, validate it, call the controller
 * and turn its result or error into a Reply. The kubeconfig ones take uid and gid from r.peer,
 * never from the body, and dereference it directly, so it must be set before they run.
 */
#include "daemon/kube_routes.h"

#include <optional>
#include <string>

#include "base/json.h"
#include "daemon/body.h"
#include "daemon/controllers.h"
#include "daemon/errors.h"
#include "daemon/state_store.h"
#include "kubeconfig/kubeconfig.h"

namespace corvane::daemon {

namespace {

// The builders here chain writer calls without checking them, so this is where a writer error is
// noticed.
std::string Compact(const base::JsonWriter& w) {
  if (!w.ok()) AbortOnJsonFailure(w.error());
  return w.str();
}

constexpr std::string_view kAutosyncShape =
    R"(expected {"autosync": true|false, "path": "<absolute kubeconfig path>"})";
constexpr std::string_view kSyncShape =
    R"(expected {"resource_id": "<id, optional>", "path": "<absolute kubeconfig path, optional>"})";

constexpr std::string_view kSSHAutosyncShape = R"(expected {"autosync": true|false})";

std::string KubeConfigJson(const KubeConfig& v) {
  base::JsonWriter w;
  w.BeginObject();
  WriteKubeConfigMembers(w, v);
  w.EndObject();
  return Compact(w);
}

}  // namespace

// KubeConfigJson puts these members in an object of their own, while KubeClusters puts them beside
// "clusters". A member added here shows up in both replies and must not clash with that key.
void WriteKubeConfigMembers(base::JsonWriter& w, const KubeConfig& v) {
  w.Member("autosync", v.autosync);
  w.MemberOmitEmpty("path", v.path);
  if (!v.skipped.empty()) w.Key("skipped").Strings(v.skipped);
  if (v.sync_error) {
    w.Key("sync_error")
        .BeginObject()
        .Member("code", v.sync_error->code)
        .Member("message", v.sync_error->message)
        .EndObject();
  }
}

std::string SSHConfigJson(const SSHConfig& v) {
  base::JsonWriter w;
  w.BeginObject().Member("autosync", v.autosync).Member("path", v.path).EndObject();
  return Compact(w);
}

std::string KubeSyncResultJson(const KubeSyncResult& v) {
  base::JsonWriter w;
  w.BeginObject().Member("path", v.path);
  kubeconfig::WriteResultMembers(w, v.result);
  w.EndObject();
  return Compact(w);
}

// Tries the sentinels by identity, then the payload type, and otherwise answers 500 with
// default_code, which lets each route name its own failure: kube_config_failed or
// kube_sync_failed.
Reply WriteKubeError(const base::Error& err, std::string_view default_code) {
  struct Row {
    const base::Error* sentinel;
    int status;
    const char* code;
  };
  static const Row kRows[] = {
      {&ErrKubeAutosyncOtherUser, 409, "kube_autosync_other_user"},
      {&ErrKubeUnsupportedUser, 403, "kube_unsupported_user"},
      {&ErrKubeconfigPathRequired, 400, "kubeconfig_path_required"},
      {&kubeconfig::ErrNoKubernetesCluster, 404, "kube_cluster_not_found"},
  };
  for (const Row& row : kRows) {
    if (err.Is(*row.sentinel)) return WriteError(row.status, row.code, err.Message());
  }
  if (err.As<kubeconfig::ParentMissingError>() != nullptr) {
    return WriteError(409, "kubeconfig_dir_missing", err.Message());
  }
  return WriteError(500, default_code, err.Message());
}

Reply KubeClusters(const StateStore& store, KubeConfigController* controller) {
  const auto clusters = store.KubernetesClusters();
  base::JsonWriter w;
  w.BeginObject().Key("clusters");
  // A store that has no list is answered like one whose list is empty, so the client sees no
  // difference.
  WriteJsonList(w, clusters ? *clusters : std::vector<Cluster>{});
  WriteKubeConfigMembers(w, controller ? controller->KubeConfig() : KubeConfig{});
  w.EndObject();
  return WriteJSON(Compact(w));
}

Reply PutKubeConfig(KubeConfigController& controller, const Request& r) {
  // The optional separates a missing or null "autosync", which is refused, from an explicit false.
  std::optional<bool> autosync;
  std::string path;
  const BodyField fields[] = {BodyField::OptionalBool("autosync", &autosync),
                              BodyField::String("path", &path)};
  // The order matters: autosync is known to hold a value before it is read. An empty body is
  // refused too, since the setting is required. The path counts only when turning autosync on:
  // {"autosync": false, "path": "x"} passes, while the same path with true gets 400.
  if (DecodeBody(r.body, r.body_truncated, fields) || !autosync ||
      (*autosync && (path.empty() || path.front() != '/'))) {
    return WriteError(400, "invalid_request", kAutosyncShape);
  }
  KubeAutosyncRequest req;
  req.on = *autosync;
  // When autosync is turned off, a path sent along with it is dropped.
  req.path = *autosync ? kubeconfig::CleanPath(path) : std::string();
  req.uid = r.peer->uid;
  req.gid = r.peer->gid;
  auto [status, err] = controller.SetKubeAutosync(r.ctx, req);
  // The status that comes back beside an error is not sent; the client gets the error alone.
  if (err) return WriteKubeError(err, "kube_config_failed");
  return WriteJSON(KubeConfigJson(status));
}

Reply PostKubeSync(KubeConfigController& controller, const Request& r) {
  KubeSyncRequest req;
  const BodyField fields[] = {BodyField::String("resource_id", &req.resource_id),
                              BodyField::String("path", &req.path)};
  // Both members are optional, so an empty body is a valid request and leaves both strings empty.
  // The path is then tested by itself: "" passes, "kube/config" gets 400.
  if (base::Error err = DecodeBody(r.body, r.body_truncated, fields);
      (err && !err.Is(ErrEmptyBody)) || (!req.path.empty() && req.path.front() != '/')) {
    return WriteError(400, "invalid_request", kSyncShape);
  }
  // An empty path must reach the controller unchanged, since it stands for the user's default
  // kubeconfig.
  if (!req.path.empty()) req.path = kubeconfig::CleanPath(req.path);
  req.uid = r.peer->uid;
  req.gid = r.peer->gid;
  auto result = controller.SyncKubeconfig(r.ctx, req);
  if (!result.ok()) return WriteKubeError(result.error(), "kube_sync_failed");
  return WriteJSON(KubeSyncResultJson(*result));
}

Reply SSHKnownHosts(const StateStore& store, SSHConfigController* controller) {
  const auto authorities = store.SSHHostAuthorities();
  const SSHConfig status = controller ? controller->SSHConfig() : SSHConfig{};
  base::JsonWriter w;
  w.BeginObject().Key("authorities");
  WriteJsonList(w, authorities ? *authorities : std::vector<Authority>{});
  // An empty path is left out here, whereas SSHConfigJson writes it. Without a controller the
  // reply therefore has "autosync" false and no "path".
  w.Member("autosync", status.autosync).MemberOmitEmpty("path", status.path).EndObject();
  return WriteJSON(Compact(w));
}

Reply PutSSHConfig(SSHConfigController& controller, const Request& r) {
  std::optional<bool> autosync;
  const BodyField fields[] = {BodyField::OptionalBool("autosync", &autosync)};
  if (DecodeBody(r.body, r.body_truncated, fields) || !autosync) {
    return WriteError(400, "invalid_request", kSSHAutosyncShape);
  }
  auto [status, err] = controller.SetSSHAutosync(r.ctx, *autosync);
  // This 500 does not prove that the setting is unchanged: the controller may have saved it and
  // failed only on the file update.
  if (err) return WriteError(500, "ssh_config_failed", err.Message());
  return WriteJSON(SSHConfigJson(status));
}

}  // namespace corvane::daemon
