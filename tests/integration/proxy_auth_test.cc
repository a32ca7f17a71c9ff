// A proxy that asks who the user is: squid on 127.0.0.1 with Basic or
// Digest credentials checked by its own helpers, CONNECT tunnels to nginx.

#include <sys/stat.h>

#include <set>

#include "tests/integration/harness.h"

namespace {

// Every character a password may need escaped in a URL.
const std::string kUser = "alice", kPassword = "Pw-7:q@z/%x", kRealm = "setup-test";
const std::string kEncoded = "Pw-7%3Aq%40z%2F%25x";

// squid asking one |scheme| of credentials ("basic" or "digest"), on a free
// port; its password files hold hashes only.
struct Squid {
  explicit Squid(const std::string& scheme) {
    chmod(dir.path().c_str(), 0755);  // squid runs as its own user when started as root
    std::string secrets = dir / "users", hashed;
    std::string line = kUser + ":" + kRealm + ":" + kPassword;
    if (scheme == "basic") {
      Proc hash({"sh", "-c", "printf '%s' \"$0\" | openssl passwd -apr1 -stdin", kPassword}, {{"PATH", getenv("PATH")}});
      hashed = kUser + ":" + hash.finish(20).out;
    } else {
      Proc hash({"sh", "-c", "printf '%s' \"$0\" | md5sum", line}, {{"PATH", getenv("PATH")}});
      hashed = kUser + ":" + kRealm + ":" + hash.finish(20).out.substr(0, 32) + "\n";
    }
    writeFile(secrets, hashed);
    std::string helper = scheme == "basic" ? "/usr/lib/squid/basic_ncsa_auth " + secrets
                                           : "/usr/lib/squid/digest_file_auth -c " + secrets;
    port = loopbackPort();
    writeFile(dir / "squid.conf",
              "http_port 127.0.0.1:" + port + "\npid_filename " + dir / "pid" + "\ncache_log " +
                  dir / "cache.log" + "\naccess_log none\ncache deny all\ncache_mem 8 MB\n"
                  "coredump_dir " + dir.path() + "\nshutdown_lifetime 0 seconds\n"
                  "auth_param " + scheme + " program " + helper + "\nauth_param " + scheme +
                  " realm " + kRealm + "\nacl users proxy_auth REQUIRED\n"
                  "http_access allow users\nhttp_access deny all\n");
    squid.reset(new Proc({"squid", "-N", "-f", dir / "squid.conf"}, {{"PATH", getenv("PATH")}}));
    url = "http://127.0.0.1:" + port;
    waitUntil([this] { return shell("curl -s -o /dev/null " + url) == 0 || squid->ended(); }, 20);
  }
  ~Squid() { kill(-squid->pid, SIGTERM), squid->finish(10); }
  std::string withUser(const std::string& password) const {
    return "http://" + kUser + ":" + password + "@127.0.0.1:" + port;
  }
  ScratchDir dir;
  std::string port, url;
  std::unique_ptr<Proc> squid;
};

// Every file below |dir|, read, for the search of a credential.
std::string everyFileBelow(const std::string& dir) {
  std::string all; std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::end(it); ++it)
    if (it->is_regular_file()) all += readFile(it->path()) + "\n";
  return all;
}

}  // namespace

// Each row: the scheme squid asks, the proxy's URL in https_proxy, whether a
// window (Xvfb) shows the run, what a person types into the dialog (each
// entry one dialog: user name, password; "Escape" presses Escape), then the
// exit status and a line the run must say. The URL's credentials are used,
// Basic and Digest alike; without them a terminal run says what to set, a
// window asks (again after a wrong password; Escape cancels as Cancel
// does). Last, the password is searched for, raw and as the URL writes it,
// in every output, log and file the runs and the proxy left.
TEST(ProxyAuth, UrlCredentialsPassWindowAsksTerminalSaysWhatToSet) {
  if (shell("command -v squid && test -x /usr/lib/squid/digest_file_auth") != 0)
    GTEST_SKIP() << "no squid (Debian package squid)";
  bool display = shell("command -v Xvfb && command -v xdotool") == 0;
  std::unique_ptr<Proc> xvfb;
  if (display) {
    xvfb.reset(new Proc({"Xvfb", "-displayfd", "1", "-nolisten", "tcp"}, {{"PATH", getenv("PATH")}}));
    display = waitUntil([&] { return has(xvfb->out(), "\n"); }, 20);
  }
  Servers& s = servers();
  s.publish("authed.zip", "authed");
  Squid basic("basic"), digest("digest");
  using Typed = std::vector<Strings>;
  const struct Case {
    const Squid& proxy; std::string https_proxy; bool window; Typed typed; int status; std::string says;
    bool gnome = false;  // GNOME's settings name the proxy, with the user name and password
  } cases[] = {
      {basic, basic.withUser(kEncoded), false, {}, 0, "Proxy: as the environment says (https_proxy)"},
      {digest, digest.withUser(kEncoded), false, {}, 0, "Proxy: as the environment says (https_proxy)"},
      {basic, basic.withUser("wrong"), false, {}, 255, "did not accept the user name and password."},
      {basic, basic.url, false, {}, 255, "Set https_proxy to http://USER:PASSWORD@127.0.0.1:" + basic.port},
      {basic, basic.url, true, {{kUser, kPassword}}, 0, "asks for a user name and password (HTTP 407): asking."},
      {digest, digest.withUser("wrong"), true, {{kUser, "wrong"}, {kUser, kPassword}}, 0,
       "did not accept the user name and password (HTTP 407): asking."},
      {basic, basic.url, true, {{"Escape"}}, 130, "Cancelled (SIGINT) before the installer started."},
      {basic, "", false, {}, 0, "Proxy: " + basic.url + " (from the desktop's settings)", true},
  };
  // GNOME keeps the password in its settings as they are (dconf); GIO reads
  // them here from a keyfile outside the directories searched below.
  ScratchDir settings;
  fs::create_directories(settings / "glib-2.0/settings");
  writeFile(settings / "glib-2.0/settings/keyfile",
            "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n[system/proxy/https]\n"
            "host='127.0.0.1'\nport=" + basic.port + "\n[system/proxy/http]\nhost='127.0.0.1'\n"
            "port=" + basic.port + "\nuse-authentication=true\nauthentication-user='" + kUser +
            "'\nauthentication-password='" + kPassword + "'\n");
  std::string outputs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.https_proxy + " " + c.says);
    if (c.window && !display) {
      ADD_FAILURE() << "no Xvfb or xdotool (Debian packages xvfb, xdotool): the dialog is not tried";
      continue;
    }
    if (c.gnome && shell("ls /usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml "
                         "/usr/lib/*/gio/modules/libgiognomeproxy.so") != 0) {
      ADD_FAILURE() << "no gsettings-desktop-schemas or glib-networking: GNOME's settings not tried";
      continue;
    }
    World w; w.download(s.nginxUrl + "authed.zip");
    if (!c.gnome) w.env["https_proxy"] = c.https_proxy;
    if (c.gnome)
      w.env.insert({{"XDG_CONFIG_HOME", settings.path()}, {"GSETTINGS_BACKEND", "keyfile"},
                    {"XDG_CURRENT_DESKTOP", "GNOME"}});
    if (c.window) w.env["DISPLAY"] = ":" + xvfb->out().substr(0, xvfb->out().find('\n'));
    Proc run(w.argv({}), w.env);
    // Typed through XTEST into the focused dialog, as a keyboard types.
    // Each dialog is a window of its own: the one refused may still be
    // mapped when the next is searched for.
    std::set<std::string> dialogs;
    for (const Strings& typed : c.typed) {
      std::string dialog;
      EXPECT_TRUE(waitUntil([&] {
        dialog = Proc({"xdotool", "search", "--onlyvisible", "--name", "^Proxy Login$"}, w.env)
                     .finish(10).out;
        return !dialog.empty() && !dialogs.count(dialog);
      }, 30));
      dialogs.insert(dialog);
      dialog.pop_back();
      EXPECT_EQ(Proc({"xdotool", "windowfocus", "--sync", dialog}, w.env).finish(30).status, 0);
      // One command each: "type" takes every word after it as text.
      std::vector<Strings> keys = {{"key", "Escape"}};
      if (typed[0] != "Escape")
        keys = {{"type", typed[0]}, {"key", "Tab"}, {"type", typed[1]}, {"key", "Return"}};
      for (Strings& key : keys) {
        key.insert(key.begin(), "xdotool");
        EXPECT_EQ(Proc(key, w.env).finish(30).status, 0);
      }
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
