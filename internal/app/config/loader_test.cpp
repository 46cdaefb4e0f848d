/*
 * Drives the configuration load end to end against real files in throwaway directories, then
 * checks either the filled Config or the kind and text of the failure. Most cases go through Load
 * with an environment built by Env, so the variables of the process running the tests do not leak
 * in; the separate tests of Locate, FindConfigFile, NamedExistingFile and PrintedJSON pin down
 * single steps. Many tests are tables whose rows run under SCOPED_TRACE, which names the failing
 * row. The tests at the end work on the process-wide C, and MustLoad fills it just once per
 * process, so those depend on what ran before them in the same process.
 */
#include "internal/app/config/loader.h"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/config/config.h"

namespace vantrel::app::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Owns one fresh directory for the length of a scope and deletes it with its contents at the end.
// A test must keep the object alive for as long as Load may still read from the directory.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "app_config_XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself and returns a pointer to that same
    // buffer, which is why tmpl is a writable local string and the result is copied into path_
    // before it goes away.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Owner rights are put back first, since a directory without them could not be listed or
    // emptied. Both calls report through ec, so cleaning up never throws out of the destructor.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Creates missing parent directories, so a name such as "sub/keep" also makes "sub", and
  // replaces a file that is already there. Binary mode keeps "\r\n" and odd bytes as given. The
  // temporary stream is closed at the end of its statement, so the content is written out before
  // the path is returned.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// An environment made of the given variables only.
LoadEnv Env(std::map<std::string, std::string> vars, std::string cwd = {}) {
  LoadEnv env;
  // The closure owns its map, so the lookup stays valid after Env has returned. An unset name
  // gives nullopt and a name set to "" gives an empty string, which lets the loader's handling of
  // the two be tested apart.
  env.lookup = [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.cwd = std::move(cwd);
  return env;
}

// The outcome of one load. The config is worth checking only after failure has been found false,
// as the tests do with ASSERT_FALSE.
struct Loaded {
  LoadFailure failure;
  Config config;
};

// Writes the content under file_name, whose extension picks the parser, and loads it by its full
// path. The directory is gone once this returns, so what a test checks has to be in the returned
// failure and config.
Loaded LoadText(const std::string& file_name, const std::string& content, std::map<std::string, std::string> vars = {}) {
  TempDir dir;
  std::string path = dir.Write(file_name, content);
  Loaded out;
  out.failure = Load({path}, Env(std::move(vars)), &out.config);
  return out;
}

// The four files spell the same settings with different letter case, in keys and in table names
// alike, and must give the same Config. A new key belongs in all four, because a single set of
// expectations is applied to each.
TEST(LoadTest, KeysMatchWithoutLetterCaseInEveryFormat) {
  struct Case {
    const char* file;
    const char* content;
  };
  const Case cases[] = {
      {"c.json",
       R"({"runmode":"debug","PRINTCONFIG":true,"FlowTypeName":"approve","LOG":{"level":5,"Format":"json"},
           "zeebe":{"GATEWAYADDRESS":"127.0.0.1:26500","useplaintextconnection":true},
           "Redis":{"addrs":["a:1","b:2"],"PassWord":"pw","poolsize":7},"api":{"TIMEOUT":30,"host":"h:1"}})"},
      {"c.yaml",
       "RUNMODE: debug\nprintconfig: true\nflowtypename: approve\nlog:\n  LEVEL: 5\n  format: json\n"
       "Zeebe:\n  GatewayAddress: 127.0.0.1:26500\n  UsePlaintextConnection: true\n"
       "REDIS:\n  Addrs: [a:1, b:2]\n  password: pw\n  PoolSize: 7\nApi:\n  timeout: 30\n  Host: h:1\n"},
      {"c.yml",
       "runMode: debug\nPrintConfig: true\nFLOWTYPENAME: approve\nLog: {level: 5, FORMAT: json}\n"
       "zeebe: {gatewayaddress: '127.0.0.1:26500', usePlaintextConnection: true}\n"
       "redis: {ADDRS: ['a:1', 'b:2'], Password: pw, POOLSIZE: 7}\nAPI: {Timeout: 30, HOST: 'h:1'}\n"},
      {"c.toml",
       "RunMode = \"debug\"\nprintconfig = true\nFlowtypename = \"approve\"\n[LOG]\nLevel = 5\nformat = \"json\"\n"
       "[zeebe]\nGATEWAYADDRESS = \"127.0.0.1:26500\"\nUsePlainTextConnection = true\n"
       "[Redis]\naddrs = [\"a:1\", \"b:2\"]\nPASSWORD = \"pw\"\npoolSize = 7\n[api]\ntimeout = 30\nhost = \"h:1\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Loaded got = LoadText(c.file, c.content);
    ASSERT_FALSE(got.failure) << FailureText(got.failure);
    EXPECT_EQ(got.config.RunMode, "debug");
    EXPECT_TRUE(got.config.PrintConfig);
    EXPECT_EQ(got.config.FlowTypeName, "approve");
    EXPECT_EQ(got.config.Log.Level, 5);
    EXPECT_EQ(got.config.Log.Format, "json");
    EXPECT_EQ(got.config.Zeebe.GatewayAddress, "127.0.0.1:26500");
    EXPECT_TRUE(got.config.Zeebe.UsePlaintextConnection);
    // Addrs is an optional list, so this comparison also requires that it is set: an absent list
    // does not equal even an empty vector.
    EXPECT_EQ(got.config.Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_EQ(got.config.Redis.Password, "pw");
    EXPECT_EQ(got.config.Redis.PoolSize, 7);
    EXPECT_EQ(got.config.API.Timeout, 30);
    EXPECT_EQ(got.config.API.Host, "h:1");
    // None of the files mentions HookLevels, and an absent list has to stay unset instead of
    // turning into an empty one.
    EXPECT_FALSE(got.config.Log.HookLevels.has_value());
  }
}

// A variable's name is the key's path in upper case with the dots kept, so Log.Level is overridden
// by LOG.LEVEL. The override needs the key to be in the file. The YAML below therefore leaves out
// FlowTypeName, Redis.PoolSize and API.Host on purpose; adding one of them would break the "not
// consulted" row.
TEST(LoadTest, EnvironmentOverridesKeysTheFileHolds) {
  const std::string yaml =
      "RunMode: file\nLog:\n  Level: 2\n  Output: stderr\nRedis:\n  Addrs: [file:1]\n  Password: filepw\n"
      "Zeebe:\n  UsePlaintextConnection: false\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*check)(const Config&);
  };
  const Case cases[] = {
      {"text override", {{"RUNMODE", "release"}}, [](const Config& c) { EXPECT_EQ(c.RunMode, "release"); }},
      {"nested key by dotted upper-case path", {{"LOG.LEVEL", "6"}}, [](const Config& c) { EXPECT_EQ(c.Log.Level, 6); }},
      {"comma list splits", {{"REDIS.ADDRS", "x:1,y:2,z:3"}},
       [](const Config& c) { EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"x:1", "y:2", "z:3"})); }},
      {"boolean from text", {{"ZEEBE.USEPLAINTEXTCONNECTION", "true"}},
       [](const Config& c) { EXPECT_TRUE(c.Zeebe.UsePlaintextConnection); }},
      {"empty variable ignored", {{"REDIS.PASSWORD", ""}, {"RUNMODE", ""}},
       [](const Config& c) {
         // An empty variable counts as not set, so it cannot be used to blank out a value from the
         // file.
         EXPECT_EQ(c.Redis.Password, "filepw");
         EXPECT_EQ(c.RunMode, "file");
       }},
      {"key the file lacks is not consulted", {{"FLOWTYPENAME", "env"}, {"REDIS.POOLSIZE", "9"}, {"API.HOST", "h"}},
       [](const Config& c) {
         // All three variables are set, yet the fields keep their zero values, because the file
         // holds none of these keys.
         EXPECT_EQ(c.FlowTypeName, "");
         EXPECT_EQ(c.Redis.PoolSize, 0);
         EXPECT_EQ(c.API.Host, "");
       }},
      {"lower-case variable name does not count", {{"log.level", "6"}, {"Log.Level", "6"}},
       [](const Config& c) { EXPECT_EQ(c.Log.Level, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded got = LoadText("c.yaml", yaml, c.vars);
    ASSERT_FALSE(got.failure) << FailureText(got.failure);
    c.check(got.config);
  }
}

// The credential systemd hands over (LoadCredential=redis-password:...) replaces the
// password the file and the environment gave; an absent or empty one leaves theirs.
TEST(LoadTest, RedisPasswordCredentialWinsOverFileAndEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> credential;  // the file's content; nullopt: no file
    std::map<std::string, std::string> vars;
    const char* yaml;
    std::string want;
  };
  const char* kFilePassword = "Redis: {Addrs: [a:1], Password: filepw}\n";
  // At most one line end is removed, either "\n" or "\r\n": "credpw\r\n\r\n" loses its last two
  // bytes and keeps "credpw\r\n". A "\r" goes only together with the "\n" after it, so "credpw\r"
  // stays whole. The emptiness test comes after the trimming, which is why "\r\n" alone falls back
  // to the file's password.
  const Case cases[] = {
      {"no credential: the file's", std::nullopt, {}, kFilePassword, "filepw"},
      {"no credential: the environment's", std::nullopt, {{"REDIS.PASSWORD", "envpw"}}, kFilePassword, "envpw"},
      {"credential over the file", "credpw", {}, kFilePassword, "credpw"},
      {"credential over the environment", "credpw", {{"REDIS.PASSWORD", "envpw"}}, kFilePassword, "credpw"},
      {"credential where the file has no password key", "credpw", {}, "Redis: {Addrs: [a:1]}\n", "credpw"},
      {"one trailing newline removed", "credpw\n", {}, kFilePassword, "credpw"},
      {"only one newline removed", "credpw\n\n", {}, kFilePassword, "credpw\n"},
      {"a CR LF line end removed", "credpw\r\n", {}, kFilePassword, "credpw"},
      {"only one CR LF removed", "credpw\r\n\r\n", {}, kFilePassword, "credpw\r\n"},
      {"a CR alone kept", "credpw\r", {}, kFilePassword, "credpw\r"},
      {"CR LF only: the file's", "\r\n", {}, kFilePassword, "filepw"},
      {"any other byte kept", " a b$c\"d'e\\f\r\t", {}, kFilePassword, " a b$c\"d'e\\f\r\t"},
      {"empty credential: the environment's", "", {{"REDIS.PASSWORD", "envpw"}}, kFilePassword, "envpw"},
      {"newline only: the file's", "\n", {}, kFilePassword, "filepw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Write("c.yaml", c.yaml);
    std::string creds = dir.path() + "/credentials";
    // The directory is made in every row, so the rows without a credential test a missing file in
    // an existing directory, not a missing directory.
    fs::create_directory(creds);
    if (c.credential) dir.Write("credentials/redis-password", *c.credential);
    std::map<std::string, std::string> vars = c.vars;
    // The directory is named through the same lookup as the overrides, so the test needs no change
    // to the process environment.
    vars["CREDENTIALS_DIRECTORY"] = creds;
    Config cfg;
    LoadFailure f = Load({path}, Env(vars), &cfg);
    ASSERT_FALSE(f) << FailureText(f);
    EXPECT_EQ(cfg.Redis.Password, c.want);
    // The printed configuration masks whatever password won.
    auto printed = PrintedJSON(cfg);
    ASSERT_FALSE(printed.err);
    EXPECT_THAT(printed.value, HasSubstr("\"Password\": \"******\""));
    // Looking for the password in the whole output also catches a leak outside the Password field.
    // This works as long as no wanted password is a piece of text that the output contains anyway.
    EXPECT_EQ(printed.value.find(c.want), std::string::npos);
  }
}

// systemd may hand a credential over as a symbolic link to the file.
TEST(LoadTest, RedisPasswordCredentialMayBeASymbolicLink) {
  TempDir dir;
  std::string path = dir.Write("c.yaml", "Redis: {Password: filepw}\n");
  // The target lies outside the credentials directory, so the password can be reached there only
  // by following the link.
  const std::string target = dir.Write("stored-password", "credpw\n");
  fs::create_directory(dir.path() + "/credentials");
  fs::create_symlink(target, dir.path() + "/credentials/redis-password");
  Config cfg;
  LoadFailure f = Load({path}, Env({{"CREDENTIALS_DIRECTORY", dir.path() + "/credentials"}}), &cfg);
  ASSERT_FALSE(f) << FailureText(f);
  EXPECT_EQ(cfg.Redis.Password, "credpw");
}

// The credential file sits in the directory that is passed as working directory. If an unset or
// empty CREDENTIALS_DIRECTORY turned into a relative path, "credpw" would be picked up and the
// check would fail. The third row shows that a named directory which does not exist counts as
// having no credential, not as a failure.
TEST(LoadTest, RedisPasswordCredentialIsReadOnlyFromTheNamedDirectory) {
  TempDir dir;
  std::string path = dir.Write("c.yaml", "Redis: {Password: filepw}\n");
  dir.Write("redis-password", "credpw");
  // The working directory holds a credential file, but only CREDENTIALS_DIRECTORY is looked in.
  for (const auto& vars : std::vector<std::map<std::string, std::string>>{
           {}, {{"CREDENTIALS_DIRECTORY", ""}}, {{"CREDENTIALS_DIRECTORY", dir.path() + "/none"}}}) {
    Config cfg;
    LoadFailure f = Load({path}, Env(vars, dir.path()), &cfg);
    ASSERT_FALSE(f) << FailureText(f);
    EXPECT_EQ(cfg.Redis.Password, "filepw");
  }
}

// A credential that is there but cannot be read stops the load: falling back to another
// password would only show up later as a refused AUTH, far from its cause. Nothing in its
// place may hold the start either: a FIFO without a writer is refused at once.
TEST(LoadTest, UnreadableRedisPasswordCredentialIsAFileFailure) {
  // The text is 12 + 70000 = 70012 bytes long, above the limit of 65536 that the message names.
  // Its readable start lets the test check that no part of the content reaches the failure text.
  const std::string secret = "never-shown-" + std::string(70000, 's');
  struct Case {
    const char* name;
    // A std::function is needed here because the last row's lambda captures secret.
    std::function<void(const std::string& cred_path)> make;
    // The "{}" stands for the credential's path, which is known only once the row's temporary
    // directory exists.
    const char* want;
  };
  const Case cases[] = {
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, "open {}: not a regular file"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "open {}: not a regular file"},
      {"a symbolic link to a FIFO",
       [](const std::string& p) {
         ASSERT_EQ(::mkfifo((p + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(p + ".fifo", p);
       },
       "open {}: not a regular file"},
      {"a symbolic link to a device", [](const std::string& p) { fs::create_symlink("/dev/null", p); },
       "open {}: not a regular file"},
      {"a dangling symbolic link", [](const std::string& p) { fs::create_symlink(p + ".gone", p); },
       "open {}: no such file or directory (a dangling symbolic link)"},
      {"a symbolic link loop", [](const std::string& p) { fs::create_symlink(p, p); },
       "open {}: too many levels of symbolic links"},
      {"larger than a password", [&](const std::string& p) { std::ofstream(p, std::ios::binary) << secret; },
       "read {}: file larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Write("c.yaml", "Redis: {Password: filepw}\n");
    const std::string cred = dir.path() + "/redis-password";
    c.make(cred);
    Config cfg;
    // The load runs on its own thread so that a blocking open shows up as a test failure after ten
    // seconds instead of stalling the whole run.
    auto loading = std::async(std::launch::async, [&] { return Load({path}, Env({{"CREDENTIALS_DIRECTORY", dir.path()}}), &cfg); });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the load hangs";
      // A writer lets an open(2) blocked on a FIFO go on, so the test ends.
      const int writer = ::open(cred.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // A non-blocking open for writing fails at once when nobody has the FIFO open for reading,
      // and fails on a directory too, so there may be no descriptor to close.
      if (writer >= 0) ::close(writer);
    }
    // get() waits for the thread to finish. It has to come before the end of the loop body, since
    // the thread writes cfg and reads files under dir.
    LoadFailure f = loading.get();
    EXPECT_EQ(f.kind, FailureKind::kFile);
    std::string want = c.want;
    want.replace(want.find("{}"), 2, cred);
    // There are two spaces after the colon: the prefix ends in one, and another separates it from
    // the message.
    EXPECT_EQ(FailureText(f), "Fatal error config file:  credential redis-password: " + want);
    EXPECT_EQ(FailureText(f).find("never-shown"), std::string::npos);
  }
}

// A file without read permission is a failure even though the configuration file offers a
// password. Root is not held back by permission bits, so under root the load would succeed and the
// test is skipped.
TEST(LoadTest, RedisPasswordCredentialWithoutReadPermissionIsAFileFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  std::string path = dir.Write("c.yaml", "Redis: {Password: filepw}\n");
  std::string cred = dir.Write("redis-password", "credpw");
  // Deleting a file needs rights on its directory, not on the file, so TempDir can still clean up.
  fs::permissions(cred, fs::perms::none);
  Config cfg;
  LoadFailure f = Load({path}, Env({{"CREDENTIALS_DIRECTORY", dir.path()}}), &cfg);
  EXPECT_EQ(f.kind, FailureKind::kFile);
  EXPECT_THAT(f.err.message(), HasSubstr("open " + cred + ": permission denied"));
}

// The file's own level, 1, would decode well, so the failure comes from the override "loud". The
// message names the field by its path in Config, Log.Level, not by the variable's upper-case name.
TEST(LoadTest, EnvironmentValueThatDoesNotConvertIsADecodeFailure) {
  Loaded got = LoadText("c.json", R"({"Log":{"Level":1}})", {{"LOG.LEVEL", "loud"}});
  EXPECT_EQ(got.failure.kind, FailureKind::kDecode);
  EXPECT_THAT(got.failure.err.message(), HasSubstr("Log.Level"));
}

TEST(LoadTest, ProcessEnvironmentIsTheDefaultLookup) {
  ASSERT_EQ(::setenv("RUNMODE", "from-env", 1), 0);
  TempDir dir;
  std::string path = dir.Write("c.yaml", "RunMode: file\n");
  Config cfg;
  // A LoadEnv without a lookup makes Load read the process environment. The variable is removed
  // before the result is asserted, because a failing ASSERT returns early and would leave RUNMODE
  // set for later tests.
  LoadFailure failure = Load({path}, LoadEnv{}, &cfg);
  ::unsetenv("RUNMODE");
  ASSERT_FALSE(failure) << FailureText(failure);
  EXPECT_EQ(cfg.RunMode, "from-env");
}

// Values of another type are converted where a sensible reading exists. The counterpart is
// ValuesThatDoNotFitAreDecodeFailures, which marks where the leniency ends; moving a value across
// that border means changing both tables.
TEST(LoadTest, LenientConversions) {
  struct Case {
    const char* yaml;
    void (*check)(const Config&);
  };
  // Some results are easy to get wrong. A boolean put into a text field becomes "1" or "0", not
  // "true" or "false". Quoted numbers follow their prefix, so '0b101' is 5, '0o17' is 15 and '010'
  // is octal, giving 8. A fraction is cut, not rounded, so 4.9 becomes 4. For Addrs, an empty
  // string gives an empty list, while a key without a value leaves the list unset.
  const Case cases[] = {
      {"RunMode: 12", [](const Config& c) { EXPECT_EQ(c.RunMode, "12"); }},
      {"RunMode: 1.5", [](const Config& c) { EXPECT_EQ(c.RunMode, "1.5"); }},
      {"RunMode: true", [](const Config& c) { EXPECT_EQ(c.RunMode, "1"); }},
      {"RunMode: false", [](const Config& c) { EXPECT_EQ(c.RunMode, "0"); }},
      {"RunMode: '007'", [](const Config& c) { EXPECT_EQ(c.RunMode, "007"); }},
      {"Log: {Level: '0x1f'}", [](const Config& c) { EXPECT_EQ(c.Log.Level, 31); }},
      {"Log: {Level: '0o17'}", [](const Config& c) { EXPECT_EQ(c.Log.Level, 15); }},
      {"Log: {Level: '0b101'}", [](const Config& c) { EXPECT_EQ(c.Log.Level, 5); }},
      {"Log: {Level: '010'}", [](const Config& c) { EXPECT_EQ(c.Log.Level, 8); }},
      {"Log: {Level: '-3'}", [](const Config& c) { EXPECT_EQ(c.Log.Level, -3); }},
      {"Log: {Level: 4.9}", [](const Config& c) { EXPECT_EQ(c.Log.Level, 4); }},
      {"Log: {Level: true}", [](const Config& c) { EXPECT_EQ(c.Log.Level, 1); }},
      {"Log: {Level: 0x10}", [](const Config& c) { EXPECT_EQ(c.Log.Level, 16); }},
      {"PrintConfig: 2", [](const Config& c) { EXPECT_TRUE(c.PrintConfig); }},
      {"PrintConfig: 0", [](const Config& c) { EXPECT_FALSE(c.PrintConfig); }},
      {"PrintConfig: 't'", [](const Config& c) { EXPECT_TRUE(c.PrintConfig); }},
      {"PrintConfig: 'TRUE'", [](const Config& c) { EXPECT_TRUE(c.PrintConfig); }},
      {"PrintConfig: 'True'", [](const Config& c) { EXPECT_TRUE(c.PrintConfig); }},
      {"PrintConfig: 'F'", [](const Config& c) { EXPECT_FALSE(c.PrintConfig); }},
      {"Redis: {Addrs: 'a:1,b:2'}",
       [](const Config& c) { EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"})); }},
      {"Redis: {Addrs: ''}", [](const Config& c) { EXPECT_EQ(c.Redis.Addrs, std::vector<std::string>{}); }},
      {"Redis: {Addrs: 'solo:1'}", [](const Config& c) { EXPECT_EQ(c.Redis.Addrs, std::vector<std::string>{"solo:1"}); }},
      {"Redis: {Addrs: 6379}", [](const Config& c) { EXPECT_EQ(c.Redis.Addrs, std::vector<std::string>{"6379"}); }},
      {"Redis: {Addrs: }", [](const Config& c) { EXPECT_FALSE(c.Redis.Addrs.has_value()); }},
      {"Redis: {Password: }", [](const Config& c) { EXPECT_EQ(c.Redis.Password, ""); }},
      {"Unknown: {Deep: [1, 2]}\nRunMode: x", [](const Config& c) { EXPECT_EQ(c.RunMode, "x"); }},
      {"# only a comment", [](const Config& c) { EXPECT_EQ(c.Log.Level, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Loaded got = LoadText("c.yaml", c.yaml);
    ASSERT_FALSE(got.failure) << FailureText(got.failure);
    c.check(got.config);
  }
}

TEST(LoadTest, ValuesThatDoNotFitAreDecodeFailures) {
  struct Case {
    const char* file;
    const char* content;
    // The path of the field that the message must contain. An empty string is found in any text,
    // so those rows check just the failure kind and the prefix of the line.
    const char* field;
  };
  // These rows sit next to accepted ones: 4.9 is cut to an integer but 1.5e300 lies outside the
  // range of one, and 't' or 'TRUE' is a boolean but 'yes' is not. A single number can become a
  // one-element address list, but a list inside the list cannot become an address.
  const Case cases[] = {
      {"c.yaml", "Log: text", ""},
      {"c.yaml", "Log: {Level: abc}", "Log.Level"},
      {"c.yaml", "Log: {Level: 1.5e300}", "Log.Level"},
      {"c.yaml", "PrintConfig: 'yes'", "PrintConfig"},
      {"c.json", R"({"Redis":{"PoolSize":[1]}})", "Redis.PoolSize"},
      {"c.json", R"({"Zeebe":[]})", ""},
      {"c.toml", "RunMode = [1, 2]", "RunMode"},
      {"c.toml", "[Redis]\nAddrs = [[\"a\"]]", "Redis.Addrs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Loaded got = LoadText(c.file, c.content);
    EXPECT_EQ(got.failure.kind, FailureKind::kDecode) << FailureText(got.failure);
    EXPECT_THAT(got.failure.err.message(), HasSubstr(c.field));
    EXPECT_THAT(FailureText(got.failure), StartsWith("unable to decode into struct:  "));
  }
}

// The last path supplies name and format here, and the backslash in it is an ordinary character,
// not a separator. The directories are made absolute against /srv/run and cleaned, so
// "../up/.json" gives /srv/up. "conf" and "./conf" both give /srv/run/conf, which is listed once,
// and the last path has no directory part and adds none.
TEST(LocateTest, SplitsPathsIntoNameFormatAndDirectories) {
  auto loc = Locate({"conf/app.prod.yaml", "/etc/vantrel/v.json", "./conf/x.toml", "../up/.json", "a\\b.yml"}, "/srv/run");
  ASSERT_FALSE(loc.err) << loc.err.message();
  EXPECT_EQ(loc.value.name, "a\\b");
  EXPECT_EQ(loc.value.format, "yml");
  EXPECT_EQ(loc.value.dirs, (std::vector<std::string>{"/srv/run/conf", "/etc/vantrel", "/srv/up"}));
}

// In "dir.d/config" the dot belongs to the directory, so it does not count as an extension.
TEST(LocateTest, FileNameWithoutDotIsRefused) {
  for (const char* p : {"config", "./conf/config", "dir.d/config"}) {
    SCOPED_TRACE(p);
    Config cfg;
    LoadFailure f = Load({p}, Env({}, "/"), &cfg);
    EXPECT_EQ(f.kind, FailureKind::kFile);
    EXPECT_THAT(FailureText(f), StartsWith("Fatal error config file:  "));
  }
}

TEST(FindConfigFileTest, SearchOrderAndNotFoundText) {
  TempDir a, b;
  struct Case {
    const char* name;
    std::vector<std::string> files_a, files_b;
    std::vector<std::string> paths;
    std::string want;  // file found (relative to a or b), or the error text
  };
  const std::string da = a.path(), db = b.path();
  // The search uses the path's directory and its name without extension, so asking for c.yaml
  // finds c.json first. Directory order outranks extension order: a/c.toml wins over b/c.json. In
  // "c.json/x" the extra file serves to create a directory called c.json. A path without a
  // directory part adds nothing to search, which gives the empty "[]".
  const Case cases[] = {
      {"json before yaml", {"c.yaml", "c.json"}, {}, {da + "/c.yaml"}, "a/c.json"},
      {"yml when alone", {"c.yml", "c.ini"}, {}, {da + "/c.yaml"}, "a/c.yml"},
      {"bare name last", {"c"}, {}, {da + "/c.toml"}, "a/c"},
      {"directories in order", {}, {"c.toml"}, {da + "/c.json", db + "/c.json"}, "b/c.toml"},
      {"first directory wins", {"c.toml"}, {"c.json"}, {da + "/c.json", db + "/c.json"}, "a/c.toml"},
      {"directory named like the file is skipped", {"c.json/x"}, {}, {da + "/c.json"},
       "Config File \"c\" Not Found in \"[" + da + "]\""},
      {"not found lists directories", {}, {}, {da + "/c.yaml", db + "/c.yaml"},
       "Config File \"c\" Not Found in \"[" + da + " " + db + "]\""},
      {"no directory at all", {"c.yaml"}, {}, {"c.yaml"}, "Config File \"c\" Not Found in \"[]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Both directories are shared by all rows, so files left by the row before would change what
    // the search finds.
    for (const auto& e : fs::directory_iterator(da)) fs::remove_all(e.path(), ec);
    for (const auto& e : fs::directory_iterator(db)) fs::remove_all(e.path(), ec);
    for (const auto& f : c.files_a) a.Write(f, "{}");
    for (const auto& f : c.files_b) b.Write(f, "{}");
    auto loc = Locate(c.paths, "/");
    ASSERT_FALSE(loc.err);
    auto found = FindConfigFile(loc.value);
    // A want that starts with "a/" or "b/" is a file to be found; anything else is the exact error
    // text. The error texts start with "Config File", so the two cannot be mixed up.
    if (c.want.rfind("a/", 0) == 0 || c.want.rfind("b/", 0) == 0) {
      ASSERT_FALSE(found.err) << found.err.message();
      // The letter picks the directory and the rest is appended: "a/c.json" becomes da followed by
      // "/c.json".
      EXPECT_EQ(found.value, (c.want[0] == 'a' ? da : db) + c.want.substr(1));
    } else {
      ASSERT_TRUE(found.err);
      EXPECT_EQ(found.err.message(), c.want);
    }
  }
}

TEST(LoadTest, DotSlashPathReadsFromTheWorkingDirectory) {
  TempDir dir;
  dir.Write("c.yaml", "RunMode: here\n");
  Config cfg;
  // The working directory comes from the LoadEnv, not from the process, so the test can run from
  // anywhere.
  LoadFailure f = Load({"./c.yaml"}, Env({}, dir.path()), &cfg);
  ASSERT_FALSE(f) << FailureText(f);
  EXPECT_EQ(cfg.RunMode, "here");
}

// A path that names an existing file reads that file, in the format of its extension, and a
// relative one is taken from the working directory. Only a path naming no file falls back to
// the search by name, with its format still from the path.
TEST(LoadTest, TheNamedFileIsReadInTheFormatOfItsExtension) {
  TempDir dir;
  dir.Write("vantrel.yaml", "RunMode: yaml-file\n");
  dir.Write("vantrel.json", R"({"RunMode": "json-file"})");
  dir.Write("vantrel.ini", "RunMode=ini-file\n");
  dir.Write("yamlish.json", "RunMode: yaml-text\n");
  // This file is here so that the directory "sub" exists and the paths through "sub/.." can be
  // resolved.
  dir.Write("sub/keep", "");
  mkdir((dir.path() + "/adir.yaml").c_str(), 0755);
  const std::string d = dir.path();
  struct Case {
    std::string path;
    std::string want;  // RunMode, or a part of the failure's text
  };
  // The rows with a bare file name show the difference between the two ways of finding a file:
  // "vantrel.yaml" is read because it exists in the working directory, whereas "missing.yaml"
  // falls through to a search that has no directory to look in.
  const Case cases[] = {
      {d + "/vantrel.yaml", "yaml-file"},
      {d + "/vantrel.json", "json-file"},
      {"vantrel.yaml", "yaml-file"},
      {"vantrel.json", "json-file"},
      {"./vantrel.yaml", "yaml-file"},
      {"sub/../vantrel.yaml", "yaml-file"},
      {d + "/sub/../vantrel.yaml", "yaml-file"},
      // Named and present, but in a format the loader does not read.
      {"vantrel.ini", "Unsupported Config Type \"ini\""},
      // The extension decides, not the content.
      {"yamlish.json", "While parsing config"},
      // No such file: the directory search finds vantrel.json and reads it as YAML.
      {"./vantrel.yml", "json-file"},
      {"missing.yaml", "Config File \"missing\" Not Found in \"[]\""},
      // A directory is no file: the search runs and finds nothing named adir.
      {"adir.yaml", "Config File \"adir\" Not Found in \"[]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Config cfg;
    LoadFailure f = Load({c.path}, Env({}, d), &cfg);
    // A space in want marks a failure text, so an expected RunMode in this table must not contain
    // one.
    if (c.want.find(' ') == std::string::npos) {
      ASSERT_FALSE(f) << FailureText(f);
      EXPECT_EQ(cfg.RunMode, c.want);
    } else {
      EXPECT_EQ(f.kind, FailureKind::kFile);
      EXPECT_THAT(f.err.message(), HasSubstr(c.want));
    }
  }

  // A path naming no file, in a format outside the three, is refused once the search found
  // a file, before it is read.
  for (const char* path : {"./vantrel.xyz", "./vantrel.hcl"}) {
    SCOPED_TRACE(path);
    Config cfg;
    LoadFailure f = Load({path}, Env({}, d), &cfg);
    EXPECT_EQ(f.kind, FailureKind::kFile);
    EXPECT_THAT(f.err.message(), HasSubstr("Unsupported Config Type"));
  }
}

// The paths are tried in order and the first that names a regular file with an extension is taken.
// The returned path is absolute and cleaned, so the "/./" in the second lookup is gone.
TEST(NamedExistingFileTest, OnlyExistingFilesWithAnExtension) {
  TempDir dir;
  dir.Write("c.yaml", "");
  dir.Write("noext", "");
  dir.Write("dot.", "");
  const std::string d = dir.path();
  auto got = NamedExistingFile({"c.yaml"}, d);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, d + "/c.yaml");
  EXPECT_EQ(got->format, "yaml");
  got = NamedExistingFile({"missing.json", d + "/./c.yaml"}, "/");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, d + "/c.yaml");
  // One path for each reason to refuse: no extension, an empty extension after the final dot, no
  // such file, and a directory.
  EXPECT_FALSE(NamedExistingFile({"noext", "dot.", "missing.yaml", "."}, d));
}

TEST(LoadTest, BadFilesEndAsFileFailures) {
  struct Case {
    const char* name;
    const char* file;
    std::string content;
  };
  // A parser that recursed once per level without a limit could use up its stack on 100000 levels
  // and end the process. The deep inputs check that such nesting comes back as an ordinary
  // failure.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_json_objects;
  for (int i = 0; i < 100000; ++i) deep_json_objects += "{\"a\":";
  deep_json_objects += "1" + std::string(100000, '}');
  std::string deep_yaml_block;
  // Each level is indented one space further, so the size grows with the square of the depth: 3000
  // levels take about 4.5 MB, while 100000 would take about 5 GB.
  for (int i = 0; i < 3000; ++i) deep_yaml_block += std::string(i, ' ') + "a:\n";
  // This builds a key of 100001 parts, used bare, as a table header and, with its first part put
  // in quotes, as a quoted key.
  std::string dotted = "a";
  for (int i = 0; i < 100000; ++i) dotted += ".a";
  std::string deep_inline = "a = ";
  for (int i = 0; i < 100000; ++i) deep_inline += "{a=";
  deep_inline += "1" + std::string(100000, '}');
  std::string garbage;
  // The bytes look random but are the same in each run, so a failure can be repeated. As 7919 is
  // odd, any 256 bytes in a row hold every byte value once, among them NUL and bytes that are not
  // valid UTF-8 on their own.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919 + 13) % 256);
  // An empty file is refused in YAML too, whereas LenientConversions accepts a YAML file holding
  // just a comment. Documents that parse but are not a table of keys at the top, such as a lone
  // scalar or an array, are file failures and not decode failures.
  const Case cases[] = {
      {"empty json", "c.json", ""},
      {"empty yaml", "c.yaml", ""},
      {"blank toml", "c.toml", " \n\t\n"},
      {"garbage json", "c.json", garbage},
      {"garbage yaml", "c.yaml", garbage},
      {"garbage toml", "c.toml", garbage},
      {"malformed json", "c.json", "{\"RunMode\": "},
      {"malformed yaml", "c.yaml", "RunMode: [unclosed\n"},
      {"malformed toml", "c.toml", "RunMode = \n"},
      {"yaml scalar document", "c.yaml", "just text\n"},
      {"json array document", "c.json", "[1, 2]"},
      {"deep json arrays", "c.json", deep},
      {"deep json objects", "c.json", deep_json_objects},
      {"deep yaml flow", "c.yaml", deep},
      {"deep yaml blocks", "c.yaml", deep_yaml_block},
      {"deep toml arrays", "c.toml", "a = " + deep},
      {"deep toml dotted key", "c.toml", dotted + " = 1\n"},
      {"deep toml table header", "c.toml", "[" + dotted + "]\n"},
      {"deep toml quoted keys", "c.toml", "\"a\"" + std::string(dotted.begin() + 1, dotted.end()) + " = 1\n"},
      {"deep toml inline tables", "c.toml", deep_inline + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded got = LoadText(c.file, c.content);
    EXPECT_EQ(got.failure.kind, FailureKind::kFile);
    EXPECT_THAT(FailureText(got.failure), StartsWith("Fatal error config file:  "));
    // Parser messages may span lines, but a failure has to fit on one log line.
    EXPECT_EQ(FailureText(got.failure).find('\n'), std::string::npos);
  }
}

TEST(LoadTest, UnreadableFileIsAFileFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  std::string path = dir.Write("c.yaml", "RunMode: x\n");
  // Without any permission bits the file still exists and is still found, so it is the opening
  // that fails, and the message has to say so instead of reporting the file as not found.
  fs::permissions(path, fs::perms::none);
  Config cfg;
  LoadFailure f = Load({path}, Env({}), &cfg);
  EXPECT_EQ(f.kind, FailureKind::kFile);
  EXPECT_THAT(f.err.message(), HasSubstr("permission denied"));
}

TEST(LoadTest, OversizedFileIsRefusedUnparsed) {
  TempDir dir;
  // Valid YAML: only the size refuses it.
  std::string big = "RunMode: big\nPadding:\n";
  while (big.size() <= (50u << 20)) big += "  - x\n";
  std::string path = dir.Write("c.yaml", big);
  // The counterpart that must load: 1048536 filler bytes and 26 others make 1048562, just under 1
  // MiB. The refused file is a little over 50 MiB, so the test holds for a limit anywhere between
  // the two.
  std::string fits = dir.Write("d.yaml", "RunMode: fits\nPadding: \"" + std::string((1u << 20) - 40, 'x') + "\"\n");
  big.clear();
  Config cfg;
  LoadFailure f = Load({path}, Env({}), &cfg);
  EXPECT_EQ(f.kind, FailureKind::kFile);
  EXPECT_THAT(f.err.message(), HasSubstr("larger than"));
  f = Load({fits}, Env({}), &cfg);
  ASSERT_FALSE(f) << FailureText(f);
  EXPECT_EQ(cfg.RunMode, "fits");
}

TEST(PrintedJSONTest, WritesEveryFieldInOrderWithThePasswordMasked) {
  Config c;
  c.RunMode = "debug";
  c.PrintConfig = true;
  c.FlowTypeName = "approve";
  c.Log.Level = 5;
  c.Log.Format = "json";
  c.Log.Output = "file";
  c.Log.OutputFile = "/var/log/<v>&.log";
  c.Zeebe.GatewayAddress = "zb:26500";
  c.Redis.Addrs = std::vector<std::string>{"a:1", "b:2"};
  c.Redis.Password = "secret";
  c.Redis.PoolSize = 10;
  auto got = PrintedJSON(c);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value, R"({
 "RunMode": "debug",
 "PrintConfig": true,
 "FlowTypeName": "approve",
 "Log": {
  "Level": 5,
  "Format": "json",
  "Output": "file",
  "OutputFile": "/var/log/\u003cv\u003e\u0026.log",
  "EnableHook": false,
  "HookLevels": null,
  "Hook": "",
  "HookMaxThread": 0,
  "HookMaxBuffer": 0
 },
 "Zeebe": {
  "GatewayAddress": "zb:26500",
  "UsePlaintextConnection": false
 },
 "Redis": {
  "Type": "",
  "Addrs": [
   "a:1",
   "b:2"
  ],
  "Password": "******",
  "PoolSize": 10
 },
 "API": {
  "Schema": "",
  "Host": "",
  "Timeout": 0
 }
})");
  EXPECT_EQ(got.value.find("secret"), std::string::npos);
  EXPECT_EQ(c.Redis.Password, "secret");  // the record itself keeps the password

  // An empty password is printed as "" and not as the mask, so the output shows whether a password
  // is set at all. An empty list prints as [], unlike the null of an unset one.
  c.Redis.Password.clear();
  c.Redis.Addrs = std::vector<std::string>{};
  got = PrintedJSON(c);
  ASSERT_FALSE(got.err);
  EXPECT_THAT(got.value, HasSubstr("\"Addrs\": [],\n  \"Password\": \"\","));
}

TEST(PrintWithJSONTest, PrintsOnlyWhenAsked) {
  // C is shared by the whole process and may hold what another test loaded, so it is reset before
  // use and again at the end.
  C = Config{};
  C.RunMode = "x";
  ::testing::internal::CaptureStdout();
  PrintWithJSON();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  C.PrintConfig = true;
  ::testing::internal::CaptureStdout();
  PrintWithJSON();
  std::string out = ::testing::internal::GetCapturedStdout();
  // The printed text is that of PrintedJSON plus one newline, so the password mask applies here as
  // well.
  EXPECT_EQ(out, PrintedJSON(C).value + "\n");
  C = Config{};
}

TEST(MustLoadDeathTest, FailuresWriteOneDatedLineAndExitWithOne) {
  // In this style the child process starts the test program afresh and runs this test from its
  // beginning. Each MustLoad call below therefore meets a process in which nothing was loaded yet,
  // and the test process itself never loads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  std::string bad = dir.Write("bad.yaml", "Log: {Level: abc}\n");
  // The leading ^ and the \n$ that closes both patterns tie the match to the ends of the error
  // output, so text printed before the date fails the test.
  const char* kDate = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  // The bare name gives the search no directory, hence the empty brackets. The process's real
  // working directory is used here, so it must not contain a c.yaml.
  EXPECT_EXIT(MustLoad({"c.yaml"}), ::testing::ExitedWithCode(1),
              std::string(kDate) + "Fatal error config file:  Config File \"c\" Not Found in \"\\[\\]\"\n$");
  EXPECT_EXIT(MustLoad({bad}), ::testing::ExitedWithCode(1),
              std::string(kDate) + "unable to decode into struct:  .*Log\\.Level.*\n$");
}

// MustLoad does its work once per process, so this has to stay the one test that calls it outside
// a death test; an earlier call would use up the single run and leave C without these values.
TEST(MustLoadTest, RunsOnce) {
  TempDir dir;
  std::string first = dir.Write("first.yaml", "RunMode: first\nRedis: {Addrs: [a:1]}\n");
  ASSERT_EQ(::setenv("RUNMODE", "env-first", 1), 0);
  MustLoad({first});
  EXPECT_EQ(C.RunMode, "env-first");
  // A second call reads neither the file nor the environment, and does not fail on a missing file.
  ASSERT_EQ(::setenv("RUNMODE", "env-second", 1), 0);
  dir.Write("first.yaml", "RunMode: changed\n");
  MustLoad({first});
  // Were the load run again, this call would end the whole test process with exit code 1, as the
  // death test shows.
  MustLoad({"missing.yaml"});
  ::unsetenv("RUNMODE");
  EXPECT_EQ(C.RunMode, "env-first");
  EXPECT_EQ(C.Redis.Addrs, std::vector<std::string>{"a:1"});
}

}  // namespace
}  // namespace vantrel::app::config
