// A proxy that asks who the user is: squid on 127.0.0.1 with Basic or
// Digest credentials checked by its own helpers, CONNECT tunnels to nginx.

#include <sys/stat.h>

#include <set>

#include "tests/integration/harness.h"

namespace {

// Every character a password may need escaped in a URL.
const std::string kUser = "alice", kPassword = "Pw-7:q@z/%x", kEncoded = "Pw-7%3Aq%40z%2F%25x";

// squid asking for |scheme| ("basic" or "digest") on a free port; its
// password file holds a hash only.
struct Squid {
  explicit Squid(const std::string& scheme) : port(loopbackPort()), url("http://127.0.0.1:" + port) {
    chmod(dir.path().c_str(), 0755);  // squid started by root runs as its own user
    bool basic = scheme == "basic";
    std::string hash = basic ? "printf %s \"$0\" | openssl passwd -apr1 -stdin"
                             : "printf %s \"alice:t:$0\" | md5sum | cut -c1-32";
    std::string hashed = Proc({"sh", "-c", hash, kPassword}, {{"PATH", getenv("PATH")}}).finish(20).out;
    writeFile(dir / "users", kUser + (basic ? ":" : ":t:") + hashed);
    writeFile(dir / "squid.conf", "http_port 127.0.0.1:" + port + "\npid_filename " + dir / "pid" +
              "\ncache_log " + dir / "cache.log" + "\naccess_log none\ncache deny all\n"
              "auth_param " + scheme + " program /usr/lib/squid/" +
              (basic ? "basic_ncsa_auth " : "digest_file_auth -c ") + dir / "users" +
              "\nauth_param " + scheme + " realm t\nacl users proxy_auth REQUIRED\n"
              "http_access allow users\nhttp_access deny all\nshutdown_lifetime 0 seconds\n");
    squid.reset(new Proc({"squid", "-N", "-f", dir / "squid.conf"}, {{"PATH", getenv("PATH")}}));
    waitUntil([this] { return shell("curl -s " + url) == 0 || squid->ended(); }, 20);
  }
  ~Squid() { kill(-squid->pid, SIGTERM), squid->finish(10); }
  std::string with(const std::string& password) const { return "http://alice:" + password + "@127.0.0.1:" + port; }
  ScratchDir dir;
  std::string port, url;
  std::unique_ptr<Proc> squid;
};

std::string everyFileBelow(const std::string& dir) {
  std::string all;
  for (const std::string& path : tree(dir)) all += readFile(dir + "/" + path);
  return all;
}

}  // namespace

// Each row: the squid, https_proxy (none: GNOME's settings name the proxy
// with the user name and password), whether a window (Xvfb) shows the run,
// what is typed into each dialog (user name and password, or Escape), the
// exit status and a line the run says. The URL's credentials pass, Basic
// and Digest alike; without them a terminal run says what to set, a window
// asks (again after a wrong password; Escape cancels as Cancel does). Last,
// the password, raw and as a URL writes it, is searched for in every
// output, log and file the runs and the proxies left.
TEST(ProxyAuth, UrlCredentialsPassWindowAsksTerminalSaysWhatToSet) {
  if (shell("command -v squid && command -v Xvfb && command -v xdotool && ls "
            "/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml") != 0)
    GTEST_SKIP() << "no squid, Xvfb, xdotool or gsettings-desktop-schemas (Debian packages)";
  Proc xvfb({"Xvfb", "-displayfd", "1", "-nolisten", "tcp"}, {{"PATH", getenv("PATH")}});
  ASSERT_TRUE(waitUntil([&] { return has(xvfb.out(), "\n"); }, 20));
  Servers& s = servers();
  s.publish("authed.zip", "authed");
  Squid basic("basic"), digest("digest");
  ScratchDir settings;  // GNOME keeps the password as it is (dconf): not searched below
  fs::create_directories(settings / "glib-2.0/settings");
  writeFile(settings / "glib-2.0/settings/keyfile",
            "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n[system/proxy/https]\nhost='127.0.0.1'\n"
            "port=" + basic.port + "\n[system/proxy/http]\nhost='127.0.0.1'\nport=" + basic.port +
            "\nuse-authentication=true\nauthentication-user='alice'\nauthentication-password='" +
            kPassword + "'\n");
  const std::string asking = " a user name and password (HTTP 407): asking.";
  const struct {
    const Squid& proxy; std::string https_proxy; bool window; std::vector<Strings> typed;
    int status; std::string says;
  } cases[] = {
      {basic, basic.with(kEncoded), false, {}, 0, "Proxy: as the environment says (https_proxy)"},
      {digest, digest.with(kEncoded), false, {}, 0, "Proxy: as the environment says (https_proxy)"},
      {basic, basic.with("wrong"), false, {}, 255, "did not accept the user name and password."},
      {basic, basic.url, false, {}, 255, "Set https_proxy to http://USER:PASSWORD@127.0.0.1:" + basic.port},
      {basic, basic.url, true, {{kUser, kPassword}}, 0, "asks for" + asking},
      {digest, digest.with("wrong"), true, {{kUser, "wrong"}, {kUser, kPassword}}, 0,
       "did not accept the user name and password (HTTP 407): asking."},
      {basic, basic.url, true, {{"Escape"}}, 130, "Cancelled (SIGINT) before the installer started."},
      {basic, "", false, {}, 0, "Proxy: " + basic.url + " (from the desktop's settings)"},
  };
  std::string outputs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.https_proxy + " " + c.says);
    World w; w.download(s.nginxUrl + "authed.zip");
    if (!c.https_proxy.empty()) w.env["https_proxy"] = c.https_proxy;
    else w.env.insert({{"XDG_CONFIG_HOME", settings.path()}, {"GSETTINGS_BACKEND", "keyfile"},
                       {"XDG_CURRENT_DESKTOP", "GNOME"}});
    if (c.window) w.env["DISPLAY"] = ":" + xvfb.out().substr(0, xvfb.out().find('\n'));
    Proc run(w.argv({}), w.env);
    // Each dialog is a window of its own (the refused one may still be
    // mapped), typed into through XTEST once focused.
    std::set<std::string> dialogs;
    for (const Strings& typed : c.typed) {
      std::string dialog;
      EXPECT_TRUE(waitUntil([&] {
        dialog = Proc({"xdotool", "search", "--onlyvisible", "--name", "^Proxy Login$"}, w.env).finish(10).out;
        return !dialog.empty() && dialogs.insert(dialog).second;
      }, 30));
      std::string keys = typed[0] == "Escape" ? "key Escape" : "type '" + typed[0] + "' && xdotool key "
                         "Tab && xdotool type '" + typed[1] + "' && xdotool key Return";
      EXPECT_EQ(shell("export DISPLAY=" + w.env["DISPLAY"] + "; xdotool windowfocus --sync " +
                      dialog.substr(0, dialog.size() - 1) + " && xdotool " + keys), 0);
    }
    Result r = run.finish(60);
    EXPECT_EQ(std::make_tuple(r.status, has(r.err, c.says), w.runs()),
              std::make_tuple(c.status, true, c.status ? Strings{} : Strings{"authed"})) << r.err;
    outputs += r.out + r.err + everyFileBelow(w.root.path());
  }
  outputs += everyFileBelow(basic.dir.path()) + everyFileBelow(digest.dir.path());
  EXPECT_GT(outputs.size(), 1000u);  // the search had something to search
  for (const std::string& secret : {kPassword, kEncoded})
    EXPECT_FALSE(has(outputs, secret)) << "a password was written out";
}
