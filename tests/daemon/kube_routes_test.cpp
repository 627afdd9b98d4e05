/*
 * Drives the Kubernetes and SSH configuration routes of a ServeMux in process, without a socket,
 * against fake controllers. Each fixture's Serve builds a Request, looks the route up with Find,
 * runs the mux's checks and then calls the handler, stopping at the first step that yields a
 * reply. A test sets status or fail on the fake before calling Serve, then compares the reply's
 * exact JSON and the requests the fake recorded. The fixture shares its fake with the mux, so a
 * value changed between two calls shows up in the next reply.
 */
#include "daemon/kube_routes.h"

#include <gtest/gtest.h>

#include "daemon/broadcaster.h"
#include "daemon/controllers.h"
#include "daemon/errors.h"
#include "daemon/state_store.h"

namespace corvane::daemon {
namespace {

// Records what the routes ask and answers with what the test sets.
class FakeKube : public KubeConfigController {
 public:
  daemon::KubeConfig KubeConfig() override { return status; }
  std::pair<daemon::KubeConfig, base::Error> SetKubeAutosync(
      const base::Context&, const KubeAutosyncRequest& request) override {
    // Recorded before fail is consulted, so a test can see what arrived even when the answer is an
    // error.
    autosync.push_back(request);
    return {status, fail};
  }
  base::Result<KubeSyncResult> SyncKubeconfig(const base::Context&,
                                              const KubeSyncRequest& request) override {
    syncs.push_back(request);
    if (fail) return fail;
    // Echoing the path lets SyncBodies check the cleaned path in the reply as well as in the
    // recorded request. There "a" comes out as synced, "old" as removed and true as changed; the
    // empty second list has no member in the expected JSON.
    return KubeSyncResult{request.path, {{"a"}, {}, {"old"}, true}};
  }

  daemon::KubeConfig status;
  // A default-constructed Error tests false, so calls succeed until a test assigns one.
  base::Error fail;
  std::vector<KubeAutosyncRequest> autosync;
  std::vector<KubeSyncRequest> syncs;
};

class KubeRoutesTest : public ::testing::Test {
 protected:
  KubeRoutesTest()
      : broadcaster_(std::make_shared<Broadcaster>()),
        store_(std::make_shared<StateStore>(broadcaster_)),
        kube_(std::make_shared<FakeKube>()) {
    ServeMuxOptions o;
    o.kube_config = kube_;
    mux_ = NewServeMux(store_, broadcaster_, o);
  }

  Reply Serve(std::string_view method, std::string_view path, std::string_view body,
              bool known = true) {
    // The uid and gid differ so that swapping them would fail AutosyncBodies. The request keeps
    // just a pointer to this local, which is why the handler has to finish before Serve returns.
    Peer user{1001, 1002, false};
    Request r;
    r.method = method;
    r.path = path;
    r.peer = known ? &user : nullptr;
    r.body = body;
    ServeMux::Match m = mux_->Find(method, path);
    // With no matching route the handler can't run, and Find has already prepared the reply to
    // hand back.
    if (m.route == nullptr) return m.reply;
    // EXPECT is used because ASSERT macros return without a value and can't appear in a function
    // that returns a Reply.
    EXPECT_TRUE(m.route->blocking) << path;
    // A failed check supplies the reply and the handler is skipped, which is how a request can be
    // refused before its body is decoded.
    if (auto failed = mux_->RunChecks(*m.route, r)) return *failed;
    return m.route->handle(r);
  }

  std::shared_ptr<Broadcaster> broadcaster_;
  std::shared_ptr<StateStore> store_;
  std::shared_ptr<FakeKube> kube_;
  std::shared_ptr<ServeMux> mux_;
};

TEST_F(KubeRoutesTest, ClustersWithTheAutosyncStatus) {
  store_->SetKubernetesClusters(std::vector<Cluster>{{"id1", "Prod", "https://p", "PEM"}});
  kube_->status = {true, "/home/u/.kube/config", {"prod"}, KubeSyncError{"c", "m"}};
  // Clusters come from the store and the remaining members from the controller's status, merged in
  // one object. The comparison is on exact text, so member order and the final newline count too.
  EXPECT_EQ(
      Serve("GET", "/v1/kube/clusters", "").body,
      R"({"clusters":[{"id":"id1","name":"Prod","server":"https://p","ca_certificate":"PEM"}],)"
      R"("autosync":true,"path":"/home/u/.kube/config","skipped":["prod"],)"
      R"("sync_error":{"code":"c","message":"m"}})"
      "\n");
}

TEST_F(KubeRoutesTest, AutosyncBodies) {
  const std::string shape =
      R"({"code":"invalid_request","error":"expected {\"autosync\": true|false, \"path\": \"\u003cabsolute kubeconfig path\u003e\"}","ok":false})"
      "\n";
  struct Case {
    const char* body;
    int status;
    // A null pointer marks a body that must be refused, while "" marks an accepted one whose path
    // must arrive empty.
    const char* path;  // what the controller receives
  };
  // Turning autosync on needs an absolute path. Turning it off drops the path, so "rel" is
  // accepted and arrives as "". Accepted paths are cleaned: "//home//u/./.kube/config/" loses its
  // doubled slashes, the "." element and the trailing slash.
  const Case cases[] = {
      {R"({"autosync":true})", 400, nullptr},
      {R"({"autosync":true,"path":"rel/config"})", 400, nullptr},
      {R"({"path":"/x"})", 400, nullptr},
      {R"({"autosync":null,"path":"/x"})", 400, nullptr},
      {"", 400, nullptr},
      {R"({"autosync":"yes"})", 400, nullptr},
      {R"({"autosync":false,"path":"rel"})", 200, ""},
      {R"({"autosync":true,"path":"//home//u/./.kube/config/"})", 200, "/home/u/.kube/config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Cleared for each case, so the size checks below count this case's calls alone.
    kube_->autosync.clear();
    Reply r = Serve("PUT", "/v1/config/kube", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.path == nullptr) {
      EXPECT_EQ(r.body, shape);
      EXPECT_TRUE(kube_->autosync.empty());
      continue;
    }
    ASSERT_EQ(kube_->autosync.size(), 1u);
    EXPECT_EQ(kube_->autosync[0].path, c.path);
    EXPECT_EQ(kube_->autosync[0].uid, 1001u);
    EXPECT_EQ(kube_->autosync[0].gid, 1002u);
    // False even where the body asked for true, because the reply is built from the status the
    // controller returns and the fake's status stays at its default.
    EXPECT_EQ(r.body, "{\"autosync\":false}\n");
  }
}

TEST_F(KubeRoutesTest, SyncBodies) {
  // Unlike the PUT route, sync accepts an empty body and passes an empty path to the controller.
  Reply empty = Serve("POST", "/v1/kube/sync", "");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"path":"","synced":["a"],"removed":["old"],"changed":true})"
                        "\n");
  ASSERT_EQ(kube_->syncs.size(), 1u);
  EXPECT_EQ(kube_->syncs[0].path, "");
  EXPECT_EQ(Serve("POST", "/v1/kube/sync", R"({"path":"config"})").status, 400);
  EXPECT_EQ(Serve("POST", "/v1/kube/sync", R"({"resource_id":7})").status, 400);
  // The ".." removes "a" and the doubled slash collapses, so "/a/../b//c" arrives as "/b/c".
  // back() picks the newest request, as the list still holds the first one.
  Reply one = Serve("POST", "/v1/kube/sync", R"({"resource_id":"r1","path":"/a/../b//c"})");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(kube_->syncs.back().resource_id, "r1");
  EXPECT_EQ(kube_->syncs.back().path, "/b/c");
  EXPECT_EQ(one.body, R"({"path":"/b/c","synced":["a"],"removed":["old"],"changed":true})"
                      "\n");
}

TEST_F(KubeRoutesTest, NoPeerCredentials) {
  for (const char* path : {"/v1/config/kube", "/v1/kube/sync"}) {
    // Index 4 is the first character after "/v1/": 'c' for config, which takes PUT, and 'k' for
    // kube, which takes POST. The 403 must come first although "{}" lacks the autosync member that
    // PUT requires.
    Reply r = Serve(path[4] == 'c' ? "PUT" : "POST", path, "{}", false);
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("peer_credentials_unavailable"), std::string::npos);
  }
}

TEST_F(KubeRoutesTest, ControllerErrors) {
  struct Case {
    base::Error err;
    int status;
    // Empty means the error has no code of its own, so each route falls back to a different one.
    std::string code;
  };
  // Several entries wrap the known error in another, so the mapping has to look through the chain
  // of causes rather than compare the outer error.
  const Case cases[] = {
      {base::Error::Wrap("x", ErrKubeAutosyncOtherUser), 409, "kube_autosync_other_user"},
      {ErrKubeUnsupportedUser, 403, "kube_unsupported_user"},
      {ErrKubeconfigPathRequired, 400, "kubeconfig_path_required"},
      {base::Error::WithCause("no Kubernetes Cluster with id \"x\"",
                              kubeconfig::ErrNoKubernetesCluster),
       404, "kube_cluster_not_found"},
      {base::Error::Wrap("write", kubeconfig::NewParentMissingError("/home/u/.kube")), 409,
       "kubeconfig_dir_missing"},
      {base::Error::New("disk full"), 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    kube_->fail = c.err;
    Reply put = Serve("PUT", "/v1/config/kube", R"({"autosync":true,"path":"/x"})");
    Reply sync = Serve("POST", "/v1/kube/sync", "");
    EXPECT_EQ(put.status, c.status);
    EXPECT_EQ(sync.status, c.status);
    const std::string put_code = c.code.empty() ? "kube_config_failed" : c.code;
    const std::string sync_code = c.code.empty() ? "kube_sync_failed" : c.code;
    EXPECT_NE(put.body.find("\"code\":\"" + put_code + "\""), std::string::npos) << put.body;
    EXPECT_NE(sync.body.find("\"code\":\"" + sync_code + "\""), std::string::npos) << sync.body;
    // Five characters are enough to show that the text is passed on, and they stop short of the
    // quotes in the cluster message, which JSON would escape. "disk full" is searched for as "disk
    // ".
    EXPECT_NE(sync.body.find(c.err.Message().substr(0, 5)), std::string::npos) << sync.body;
  }
}

class FakeSSH : public SSHConfigController {
 public:
  daemon::SSHConfig SSHConfig() override { return status; }
  std::pair<daemon::SSHConfig, base::Error> SetSSHAutosync(const base::Context&, bool on) override {
    calls.push_back(on);
    // Unlike FakeKube, this fake keeps the value it is given, so the reply to a PUT reflects the
    // request.
    status.autosync = on;
    return {status, fail};
  }

  daemon::SSHConfig status{false, "/root/.ssh/known_hosts"};
  base::Error fail;
  std::vector<bool> calls;
};

class SSHRoutesTest : public ::testing::Test {
 protected:
  SSHRoutesTest()
      : broadcaster_(std::make_shared<Broadcaster>()),
        store_(std::make_shared<StateStore>(broadcaster_)),
        ssh_(std::make_shared<FakeSSH>()) {}

  // Builds a new mux on each call, so one test can compare replies with and without a controller
  // while the store and the fake keep their state.
  Reply Serve(bool with_controller, std::string_view method, std::string_view body,
              bool privileged) {
    ServeMuxOptions o;
    if (with_controller) o.ssh_config = ssh_;
    auto mux = NewServeMux(store_, broadcaster_, o);
    const std::string_view path = method == "GET" ? "/v1/ssh/known-hosts" : "/v1/config/ssh";
    // A privileged caller gets uid 0 and the flag set; otherwise the uid is 1001 and the flag is
    // clear.
    Peer peer{privileged ? 0u : 1001u, 1001, privileged};
    Request r;
    r.method = method;
    r.path = path;
    r.peer = &peer;
    r.body = body;
    ServeMux::Match m = mux->Find(method, path);
    if (m.route == nullptr) return m.reply;
    if (with_controller) EXPECT_TRUE(m.route->blocking) << path;
    if (auto failed = mux->RunChecks(*m.route, r)) return *failed;
    return m.route->handle(r);
  }

  std::shared_ptr<Broadcaster> broadcaster_;
  std::shared_ptr<StateStore> store_;
  std::shared_ptr<FakeSSH> ssh_;
};

TEST_F(SSHRoutesTest, KnownHostsWithAndWithoutARuntime) {
  // Without a controller the GET still answers, with autosync false and no path member.
  EXPECT_EQ(Serve(false, "GET", "", false).body, "{\"authorities\":[],\"autosync\":false}\n");
  store_->SetSSHHostAuthorities(std::vector<Authority>{{"ssh-ed25519 AAAA", {"db.internal"}}});
  ssh_->status.autosync = true;
  EXPECT_EQ(Serve(true, "GET", "", false).body,
            R"({"authorities":[{"public_key":"ssh-ed25519 AAAA","hosts":["db.internal"]}],)"
            R"("autosync":true,"path":"/root/.ssh/known_hosts"})"
            "\n");
}

TEST_F(SSHRoutesTest, PutChecksControllerThenPrivilegeThenBody) {
  struct Case {
    bool controller;
    bool privileged;
    const char* body;
    int status;
    const char* code;  // empty: success
  };
  // The first two rows get 501 whatever the privilege, so a missing controller is reported ahead
  // of it. Rows with a refusal code also require that the controller was not called.
  const Case cases[] = {
      {false, false, R"({"autosync":true})", 501, "not_configured"},
      {false, true, R"({"autosync":true})", 501, "not_configured"},
      {true, false, R"({"autosync":true})", 403, "privileged_peer_required"},
      {true, true, R"({"autosync":null})", 400, "invalid_request"},
      {true, true, R"({})", 400, "invalid_request"},
      {true, true, R"({"autosync":1})", 400, "invalid_request"},
      {true, true, "", 400, "invalid_request"},
      {true, true, R"({"autosync":true})", 200, ""},
      {true, true, R"({"autosync":false})", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ssh_->calls.clear();
    Reply r = Serve(c.controller, "PUT", c.body, c.privileged);
    EXPECT_EQ(r.status, c.status);
    if (*c.code != 0) {
      EXPECT_NE(r.body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos)
          << r.body;
      EXPECT_TRUE(ssh_->calls.empty());
      continue;
    }
    ASSERT_EQ(ssh_->calls.size(), 1u);
    // Indexing a vector<bool> yields a proxy object; the declared bool copies the value out of it.
    const bool on = ssh_->calls[0];
    EXPECT_EQ(r.body, std::string("{\"autosync\":") + (on ? "true" : "false") +
                          ",\"path\":\"/root/.ssh/known_hosts\"}\n");
  }
  // Even with "{}" as the body the answer is 501, since the missing controller is noticed before
  // the body is judged.
  EXPECT_EQ(Serve(false, "PUT", "{}", true).body,
            "{\"code\":\"not_configured\",\"error\":\"ssh config not configured\",\"ok\":false}\n");
  EXPECT_EQ(Serve(true, "PUT", "{}", true).body,
            R"({"code":"invalid_request","error":"expected {\"autosync\": true|false}","ok":false})"
            "\n");
}

TEST_F(SSHRoutesTest, ControllerErrorIs500WithItsText) {
  // The apostrophe is expected unescaped in the JSON, unlike the angle brackets in the kube error
  // text.
  ssh_->fail = base::Error::New("/root/.ssh/known_hosts: it's a symbolic link");
  Reply r = Serve(true, "PUT", R"({"autosync":true})", true);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            R"({"code":"ssh_config_failed","error":"/root/.ssh/known_hosts: it's a symbolic link",)"
            R"("ok":false})"
            "\n");
}

}  // namespace
}  // namespace corvane::daemon
