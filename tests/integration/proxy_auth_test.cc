// A proxy that asks who the user is: squid on 127.0.0.1 with Basic or
// Digest credentials checked by its own helpers, CONNECT tunnels to nginx.

#include <sys/stat.h>

#include <set>

#include "tests/integration/harness.h"

namespace {

// Every character a password may need escaped in a URL.
const std::string kUser = "alice", kPassword = "Pw-7:q@z/%x", kEncoded = "Pw-7%3Aq%40z%2F%25x";

// squid asking for |scheme| ("basic", "digest" or "negotiate", its
// helpers started with |env|) on a free port; a password file holds a hash
// only.
struct Squid {
  explicit Squid(const std::string& scheme, Env env = {{"PATH", getenv("PATH")}})
      : port(loopbackPort()), url("http://localhost:" + port) {
    chmod(dir.path().c_str(), 0755);  // squid started by root runs as its own user
    bool basic = scheme == "basic";
    std::string hash = basic ? "printf %s \"$0\" | openssl passwd -apr1 -stdin"
                             : "printf %s \"alice:t:$0\" | md5sum | cut -c1-32";
    std::string hashed = Proc({"sh", "-c", hash, kPassword}, {{"PATH", getenv("PATH")}}).finish(20).out;
    writeFile(dir / "users", kUser + (basic ? ":" : ":t:") + hashed);
    std::string helper = scheme == "negotiate" ? "negotiate_kerberos_auth -s HTTP/localhost@TEST.LOCAL"
                         : basic ? "basic_ncsa_auth " + dir / "users" : "digest_file_auth -c " + dir / "users";
    writeFile(dir / "squid.conf", "http_port 127.0.0.1:" + port + "\npid_filename " + dir / "pid" +
              "\ncache_log " + dir / "cache.log" + "\naccess_log none\ncache deny all\n"
              "auth_param " + scheme + " program /usr/lib/squid/" + helper +
              (scheme == "negotiate" ? "" : "\nauth_param " + scheme + " realm t") +
              "\nacl users proxy_auth REQUIRED\nhttp_access allow users\nhttp_access deny all\n"
              "shutdown_lifetime 0 seconds\n");
    squid.reset(new Proc({"squid", "-N", "-f", dir / "squid.conf"}, env));
    waitUntil([this] { return shell("curl -s " + url) == 0 || squid->ended(); }, 20);
  }
  ~Squid() { kill(-squid->pid, SIGTERM), squid->finish(10); }
  std::string with(const std::string& password) const { return "http://alice:" + password + "@localhost:" + port; }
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
  Proc xvfb(kXvfb, {{"PATH", getenv("PATH")}});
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
      {basic, basic.url, false, {}, 255, "Set https_proxy to http://USER:PASSWORD@localhost:" + basic.port},
      {basic, basic.url, true, {{kUser, kPassword}}, 0, "asks for" + asking},
      {digest, digest.with("wrong"), true, {{kUser, "wrong"}, {kUser, kPassword}}, 0,
       "did not accept the user name and password (HTTP 407): asking."},
      {basic, basic.url, true, {{"Escape"}}, 130, "Cancelled (SIGINT) before the installer started."},
      {basic, "", false, {}, 0, "Proxy: http://127.0.0.1:" + basic.port + " (from the desktop's settings)"},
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

// Negotiate: a KDC on 127.0.0.1 with a realm of its own, squid checking
// tickets for HTTP/localhost with its keytab; the run goes with the user's
// ticket without asking, and without one fails as a proxy that wants a
// password does.
TEST(ProxyAuth, NegotiateGoesWithTheUsersKerberosTicket) {
  if (shell("command -v squid && command -v krb5kdc && command -v kinit && command -v kadmin.local") != 0)
    GTEST_SKIP() << "no KDC or Kerberos tools (Debian packages krb5-kdc, krb5-admin-server, krb5-user)";
  ScratchDir kdc;
  std::string port = loopbackPort();
  writeFile(kdc / "krb5.conf", "[libdefaults]\ndefault_realm = TEST.LOCAL\ndns_lookup_kdc = false\n"
            "rdns = false\n[realms]\nTEST.LOCAL = {\nkdc = 127.0.0.1:" + port + "\n}\n");
  writeFile(kdc / "kdc.conf", "[kdcdefaults]\nkdc_ports = " + port + "\nkdc_tcp_ports = " + port +
            "\n[realms]\nTEST.LOCAL = {\ndatabase_name = " + kdc / "db" + "\nkey_stash_file = " +
            kdc / "stash" + "\n}\n");
  Env krb = {{"PATH", "/usr/sbin:" + std::string(getenv("PATH"))}, {"KRB5_CONFIG", kdc / "krb5.conf"},
             {"KRB5_KDC_PROFILE", kdc / "kdc.conf"}, {"KRB5_KTNAME", "FILE:" + kdc / "http.keytab"},
             {"KRB5CCNAME", "FILE:" + kdc / "ticket"}};
  ASSERT_EQ(Proc({"sh", "-c", "kdb5_util create -s -r TEST.LOCAL -P master && kadmin.local -q "
                  "\"addprinc -pw $0 alice\" && kadmin.local -q 'addprinc -randkey HTTP/localhost' && "
                  "kadmin.local -q 'ktadd -k " + kdc / "http.keytab" + " HTTP/localhost' && chmod 644 " +
                  kdc / "http.keytab", kPassword}, krb).finish(60).status, 0);
  chmod(kdc.path().c_str(), 0755);
  Proc server({"krb5kdc", "-n"}, krb);
  Squid negotiate("negotiate", krb);
  ASSERT_EQ(Proc({"sh", "-c", "sleep 1; printf '%s\\n' \"$0\" | kinit alice", kPassword}, krb).finish(30).status, 0);
  servers().publish("kerberos.zip", "kerberos");
  for (const std::string ticket : {"ticket", "none"}) {
    World w; w.download(servers().nginxUrl + "kerberos.zip");
    w.env.insert({{"https_proxy", negotiate.url}, {"KRB5_CONFIG", kdc / "krb5.conf"},
                  {"KRB5CCNAME", "FILE:" + kdc / ticket}});
    Result r = w.run({}, 30);
    EXPECT_EQ(std::make_tuple(r.status, has(r.err, "asks for a user name and password")),
              std::make_tuple(ticket == "ticket" ? 0 : 255, ticket != "ticket")) << r.err;
  }
}
