// Every program a user runs, started as a process: --help prints the usage and exits 0; an
// unknown option, or a value it cannot take, is named on one line before the usage and exits 64;
// a file that is missing or cannot be used is named on one line and exits 1; those lines go to
// standard error, with nothing on standard output; no run ends in an uncaught exception. The
// scripts of scripts/ as well: their usage and their usage errors, before any work.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "testing/child_process/child_process.hpp"
#include "testing/direct_demo/temporary_directory.hpp"

namespace tamrel {
namespace {

using namespace std::chrono_literals;

struct BadFile {
  std::vector<std::string> arguments;
  std::string line;  // the one line printed, in full, after "NAME: "
};

// A value the program cannot take: exit 64, the line naming the option, then the usage.
struct UsageMistake {
  std::vector<std::string> arguments;
  std::string line;  // the first line, in full, after "NAME: "
};

struct Program {
  std::string name;
  std::string path;
  std::vector<BadFile> badFiles;
  std::vector<UsageMistake> usageMistakes = {};
};

std::string printed(const ChildRun& run) {
  std::string out;
  for (const std::string& line : run.lines) out += line + "\n";
  for (const std::string& line : run.errorLines) out += "(stderr) " + line + "\n";
  return out;
}

std::string errorText(const ChildRun& run) {
  std::string out;
  for (const std::string& line : run.errorLines) out += line + "\n";
  return out;
}

// The system's cause when `folder` refuses a new entry: /proc does, whatever its permission bits
// say and whoever asks, with a cause that depends on who asks.
std::string refusalOfNewEntryIn(const std::string& folder) {
  std::string probe = folder + "/.tamrel-test.XXXXXX";
  if (::mkdtemp(probe.data()) == nullptr) return std::generic_category().message(errno);
  std::filesystem::remove(probe);
  return "(takes new entries)";
}

// The usage as --help prints it on standard output alone.
ChildRun help(const std::string& program) {
  return runChild("/bin/sh", {"-c", "exec \"$0\" --help 2>/dev/null", program}, 60s);
}

class EveryProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(file("text.txt")) << "not a certificate\n";
    std::ofstream(file("script.json")) << "[1]";
    std::filesystem::create_directory(file("folder"));
    // A link to itself: the system refuses to look at any path through it (ELOOP), as it does
    // at a folder the user may not search.
    std::filesystem::create_symlink("loop", file("loop"));
    std::filesystem::create_symlink("nothing", file("dangling"));
  }
  std::string file(const std::string& name) const { return (directory.path / name).string(); }

  std::vector<Program> programs() const {
    const std::string missing = file("missing");
    const std::string text = file("text.txt");
    const std::string folder = file("folder");
    const std::string looped = file("loop") + "/x";
    const std::string cannotRead = ": cannot be read: No such file or directory";
    // A path through a file: the cause is the system's, not a guess that nothing is there.
    const std::string underFile = text + "/x";
    const std::string notFolder = "Not a directory";
    const std::string loop = "Too many levels of symbolic links";
    // A link to nothing is in the way of a folder of its name.
    const std::string dangling = file("dangling");
    const std::string procRefuses = "cannot be written: " + refusalOfNewEntryIn("/proc");
    const std::string device(32, 'a');
    const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 bytes
    const std::string hostNeeds =
        "--host needs a name of letters, digits, hyphens and dots that ends with "
        ".labtunnel.example, not ";
    const std::string deviceNeeds = "--device needs 32 lower-case hexadecimal digits, not ";
    const std::string publicNeeds =
        "--public needs an X25519 public key, 32 bytes in standard Base64, not ";
    std::vector<BadFile> doublesFolders = {
        {{"--dir", text}, "--dir " + text + ": is not a folder"},
        {{"--dir", "/proc/x"}, "--dir /proc/x: cannot be made: No such file or directory"},
        {{"--dir", looped}, "--dir " + looped + ": cannot be made: " + loop},
        {{"--dir", "/proc"}, "--dir /proc: " + procRefuses}};
    if (::geteuid() != 0) {
      // Root may write anywhere: these only where the test runs as a user.
      std::filesystem::permissions(
          file("folder"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
      doublesFolders.push_back(
          {{"--dir", folder + "/x"}, "--dir " + folder + "/x: cannot be made: Permission denied"});
      doublesFolders.push_back(
          {{"--dir", folder}, "--dir " + folder + ": cannot be written: Permission denied"});
    }
    return {
        {"tamrel-host-app",
         TAMREL_HOST_APP,
         {{{"--ca-file", missing, "request", "session"}, "--ca-file " + missing + cannotRead},
          {{"--keychain", missing, "--ca-file", text, "request", "session"},
           "--ca-file " + text + ": holds no PEM certificate"},
          {{"--keychain", text, "request", "session"},
           "--keychain " + text + ": cannot be the keychain folder: Not a directory"}},
         // A route, a label or a group is sent as given or refused, never repaired into
         // another; "--bogus" after it ends a run that took it.
         {{{"request", "se\xFFssion", "--bogus"},
           "an argument needs UTF-8 text, not \"se\uFFFDssion\""},
          {{"--access-group", "group\xC3", "--bogus"},
           "--access-group needs UTF-8 text, not \"group\uFFFD\""},
          {{"--connect-to", "a:b:8443", "--bogus"},
           "--connect-to needs HOST:PORT with a host name of letters, digits, hyphens and dots, "
           "not \"a:b:8443\""},
          {{"--access-group", "a\nb", "--bogus"},
           "--access-group needs text without control characters, not \"a\\x0Ab\""},
          {{"--access-group", "a\u2028b", "--bogus"},
           "--access-group needs text without control characters, not \"a\\u2028b\""},
          // An empty value or argument names nothing: a usage error, whatever it is for.
          {{"--keychain", "", "request", "session"}, "--keychain needs a folder, not \"\""},
          {{"--ca-file", "", "request", "session"}, "--ca-file needs a file name, not \"\""},
          {{"--access-group", "", "request", "session"},
           "--access-group needs an access group, not \"\""},
          {{"request", ""}, "request needs a route, not \"\""},
          {{"request", "session", ""}, "request needs a method, not \"\""},
          {{"provision", ""}, "provision needs a label, not \"\""}}},
        {"TamrelShare",
         TAMREL_SHARE,
         {{{"--file", missing}, "--file " + missing + cannotRead},
          // The line is one line of text: a byte that is not UTF-8 is U+FFFD, a control a space.
          {{"--file", missing + "\xFF"}, "--file " + missing + "\uFFFD" + cannotRead},
          {{"--file", missing + "\u0085\u009B[2J"}, "--file " + missing + "  [2J" + cannotRead},
          {{"--file", underFile}, "--file " + underFile + ": cannot be read: " + notFolder},
          {{"--file-url", underFile}, "--file-url " + underFile + ": cannot be read: " + notFolder},
          {{"--text", "x", "--typed-file", "public.plain-text", directory.path.string()},
           "--typed-file " + directory.path.string() + ": is not a regular file"},
          {{"--file-url", looped}, "--file-url " + looped + ": cannot be read: " + loop}},
         {{{"--typed-file", "public.\xFF", text, "--bogus"},
           "--typed-file needs UTF-8 text, not \"public.\uFFFD\""},
          {{"--file-url", "", "--bogus"}, "--file-url needs a file name, not \"\""},
          {{"--file", ""}, "--file needs a file name, not \"\""},
          {{"--typed-file", "", text, "--bogus"}, "--typed-file needs a type identifier, not \"\""},
          {{"--typed-file", "public.plain-text", ""}, "--typed-file needs a file name, not \"\""},
          {{"--text", "", "--bogus"}, "--text needs text, not \"\""},
          {{"--url", "", "--bogus"}, "--url needs a URL, not \"\""},
          {{"--text", "x", "--demo", ""}, "--demo needs a folder, not \"\""}}},
        {"TamrelBroadcast",
         TAMREL_BROADCAST,
         {{{"--images", missing}, "--images " + missing + cannotRead},
          {{"--images", text}, "--images " + text + ": cannot be read: " + notFolder},
          {{"--images", folder}, "--images " + folder + ": holds no JPEG or PNG picture"},
          {{"--keychain", missing, "--demo"},
           "--keychain " + missing + ": no such folder (the host app makes it when it pairs)"},
          {{"--keychain", underFile, "--demo"},
           "--keychain " + underFile + ": cannot be used: " + notFolder}},
         {{{"--orientation", "9"}, "--orientation needs a whole number from 1 to 8, not \"9\""},
          {{"--orientation", "0"}, "--orientation needs a whole number from 1 to 8, not \"0\""},
          {{"--orientation", "8", "--bogus"}, "unknown option --bogus"},
          {{"--images", "", "--bogus"}, "--images needs a folder, not \"\""},
          {{"--ca-file", ""}, "--ca-file needs a file name, not \"\""},
          {{"--card", ""}, "--card needs WIDTHxHEIGHT, each from 1 to 8192, not \"\""}}},
        {"TamrelLocalAutomation",
         TAMREL_LOCAL_AUTOMATION,
         {{{"--socket", file("socket"), "--ca-file", missing}, "--ca-file " + missing + cannotRead},
          {{"--socket", file("socket"), "--ca-file", text},
           "--ca-file " + text + ": holds no PEM certificate"},
          {{"--socket", missing + "/tunnel.sock"},
           "--socket " + missing + "/tunnel.sock: cannot be written: No such file or directory"},
          {{"--socket", underFile + "/tunnel.sock"},
           "--socket " + underFile + "/tunnel.sock: cannot be written: " + notFolder},
          {{"--socket", folder}, "--socket " + folder + ": is a folder, not a file"}},
         // The device's name, checked as the kernel checks it, before any device is made.
         {{{"--interface", std::string(100000, 'a')},
           "--interface \"aaaaaaaaaaaaaaa...\" is longer than 15 bytes"},
          {{"--interface", "\xFF\xFE"},
           "--interface \"\\xFF\\xFE\" holds byte 0xFF, not printable ASCII"},
          {{"--interface", "tun\n0"},
           "--interface \"tun\\x0A0\" holds byte 0x0A, not printable ASCII"},
          {{"--interface", "tun/0"}, "--interface \"tun/0\" holds \"/\""},
          {{"--interface", "tun:0"}, "--interface \"tun:0\" holds \":\""},
          {{"--interface", "tun 0"}, "--interface \"tun 0\" holds a space"},
          {{"--interface", ".."}, "--interface \"..\" is \".\" or \"..\""},
          {{"--interface", ""}, "--interface needs a device name, not \"\""},
          {{"--socket", ""}, "--socket needs a path, not \"\""},
          {{"--socket", file("socket"), "--ca-file", ""}, "--ca-file needs a file name, not \"\""},
          {{"--interface", "tun%s"}, "--interface \"tun%s\" holds \"%\" other than one \"%d\""},
          {{"--interface", "tun%d%d"}, "--interface \"tun%d%d\" holds \"%\" other than one \"%d\""},
          {{"--interface", "tamrel%d", "--bogus"}, "unknown option --bogus"},
          {{"--interface", std::string(15, 'a'), "--bogus"}, "unknown option --bogus"},
          {{"--socket", std::string(97, 's')},
           "--socket needs a path of at most 96 bytes, not one of 97"}}},
        {"tamrel-tunnel-app",
         TAMREL_TUNNEL_APP,
         {{{"--socket", missing, "status"},
           "--socket " + missing + ": Connect to the tunnel at " + missing +
               ": No such file or directory"}},
         {{{"--socket", "", "status"}, "--socket needs a path, not \"\""}}},
        {"tamrel-tunnel-demo",
         TAMREL_TUNNEL_DEMO,
         {{{missing}, missing + ": cannot be run: No such file or directory"},
          {{folder}, folder + ": is a folder, not a program"},
          {{text}, text + ": cannot be run: Permission denied"},
          {{underFile}, underFile + ": cannot be run: " + notFolder}},
         {{{""}, "the program needs a path, not \"\""}}},
        {"tamrel-palette-gallery",
         TAMREL_PALETTE_GALLERY,
         {{{missing + "/palettes.png"},
           missing + "/palettes.png: cannot be written: No such file or directory"},
          {{text + "/palettes.png"}, text + "/palettes.png: cannot be written: " + notFolder},
          {{"/proc/palettes.png"}, "/proc/palettes.png: " + procRefuses}},
         {{{""}, "OUTPUT.png needs a file name, not \"\""}}},
        {"tamrel-activity-host",
         TAMREL_ACTIVITY_HOST,
         {{{missing, file("out")}, "SCRIPT " + missing + cannotRead},
          {{file("script.json"), file("out")},
           "SCRIPT " + file("script.json") + ": is not a JSON object"},
          {{"--demo", looped}, "OUTPUT-DIR " + looped + ": cannot be made: " + loop}},
         {{{"", file("out")}, "SCRIPT.json needs a file name, not \"\""},
          {{"--demo", ""}, "OUTPUT-DIR needs a folder, not \"\""}}},
        {"TamrelWidgets",
         TAMREL_WIDGETS,
         {{{"--keychain", missing, "--demo", file("widgets")},
           "--keychain " + missing + ": no such folder (the host app makes it when it pairs)"},
          {{"--ca-file", missing, "--demo", file("widgets")}, "--ca-file " + missing + cannotRead},
          // Every place it writes to, checked before it draws.
          {{"--sheet", folder}, "--sheet " + folder + ": is a folder, not a file"},
          {{"--sheet", missing + "/sheet.png"},
           "--sheet " + missing + "/sheet.png: cannot be written: No such file or directory"},
          {{"--sheet", underFile + "/sheet.png"},
           "--sheet " + underFile + "/sheet.png: cannot be written: " + notFolder},
          {{"--out", text}, "--out " + text + ": is not a folder"},
          {{"--demo", looped}, "--demo " + looped + ": cannot be made: " + loop}},
         // A locale ICU does not have is refused as an unknown time zone is.
         {{{"--locale", "zz_QQ"},
           "--locale: The locale \"zz_QQ\" is not known: ICU has no language \"zz\"."},
          {{"--locale", "en_QQ"},
           "--locale: The locale \"en_QQ\" is not known: there is no region \"QQ\"."},
          {{"--locale", "\xFF\xFE"},
           "--locale: The locale \"\uFFFD\uFFFD\" holds byte 0xFF, which is not ASCII."},
          {{"--locale", "en_US.ISO-8859-1"},
           "--locale: The locale \"en_US.ISO-8859-1\" asks for the codeset \"ISO-8859-1\": only "
           "UTF-8 is supported."},
          {{"--locale", "en_GB_bogusvariant123"},
           "--locale: The locale \"en_GB_bogusvariant123\" is not known: there is no variant "
           "\"BOGUSVARIANT123\" (a variant is 5 to 8 letters and digits, or a digit and 3 of "
           "them)."},
          // Every part as given, not only what ICU keeps of it.
          {{"--locale", "en_GB_e_bogusvariant123"},
           "--locale: The locale \"en_GB_e_bogusvariant123\" is not known: there is no variant "
           "\"E\" (a variant is 5 to 8 letters and digits, or a digit and 3 of them)."},
          {{"--locale", "en_GB_x_bogusvariant123"},
           "--locale: The locale \"en_GB_x_bogusvariant123\" is not known: there is no variant "
           "\"X\" (a variant is 5 to 8 letters and digits, or a digit and 3 of them)."},
          {{"--locale", "de_DE_1901_e_x"},
           "--locale: The locale \"de_DE_1901_e_x\" is not known: there is no variant \"E\" (a "
           "variant is 5 to 8 letters and digits, or a digit and 3 of them)."},
          {{"--locale", "ne_e_DroBroBBBB;B"},
           "--locale: The locale \"ne_e_DroBroBBBB;B\" holds \";\" outside the keywords after "
           "\"@\"."},
          {{"--locale", "en_000"},
           "--locale: The locale \"en_000\" is not known: there is no region \"000\"."},
          {{"--locale", "es_409"},
           "--locale: The locale \"es_409\" is not known: there is no region \"409\"."},
          {{"--locale", "en_999"},
           "--locale: The locale \"en_999\" is not known: there is no region \"999\"."},
          {{"--locale", "en_"}, "--locale: The locale \"en_\" has an empty part after \"en\"."},
          {{"--locale", "en_@hours=h23"},
           "--locale: The locale \"en_@hours=h23\" has an empty part after \"en\"."},
          {{"--locale", "en@shaw"},
           "--locale: The locale \"en@shaw\" is not known: ICU has no \"en\" in the script "
           "\"Shaw\"."},
          {{"--locale", "en_001", "--bogus"}, "unknown option --bogus"},
          {{"--locale", "es_419", "--bogus"}, "unknown option --bogus"},
          {{"--locale", "de_DE_1901", "--bogus"}, "unknown option --bogus"},
          {{"--locale", "en_GB", "--bogus"}, "unknown option --bogus"},
          {{"--locale", "sr_RS@latin", "--bogus"}, "unknown option --bogus"},
          {{"--locale", "fr_US", "--bogus"}, "unknown option --bogus"},
          {{"--locale", "en-GB", "--bogus"}, "unknown option --bogus"},
          // What the environment's LANG holds is taken as it stands.
          {{"--locale", "en_US.UTF-8", "--bogus"}, "unknown option --bogus"},
          {{"--locale", "de_DE.utf8@euro", "--bogus"}, "unknown option --bogus"},
          {{"--locale", "C", "--bogus"}, "unknown option --bogus"},
          {{"--locale", "POSIX", "--bogus"}, "unknown option --bogus"},
          {{"--locale", "C.UTF-8", "--bogus"}, "unknown option --bogus"},
          {{"--time-zone", "Europe/\xFF"}, "--time-zone needs UTF-8 text, not \"Europe/\uFFFD\""},
          {{"--time-zone", "UTC\x7F"},
           "--time-zone needs text without control characters, not \"UTC\\x7F\""},
          {{"--time-zone", "Europe/\u0085Berlin"},
           "--time-zone needs text without control characters, not \"Europe/\\u0085Berlin\""},
          {{"--demo", ""}, "--demo needs a folder, not \"\""},
          {{"--out", "", "--bogus"}, "--out needs a folder, not \"\""},
          {{"--ca-file", "", "--demo", file("widgets")}, "--ca-file needs a file name, not \"\""},
          {{"--locale", ""}, "--locale needs a locale, not \"\""}}},
        {"tamrel-demo",
         TAMREL_DEMO,
         {{{"--pictures", text}, "--pictures " + text + ": is not a folder"},
          {{"--pictures", looped}, "--pictures " + looped + ": cannot be made: " + loop},
          {{"--pictures", "/proc"}, "--pictures /proc: " + procRefuses},
          {{"--pictures", dangling}, "--pictures " + dangling + ": cannot be made: File exists"},
          {{"--pictures", dangling + "/x"},
           "--pictures " + dangling + "/x: cannot be made: File exists"}},
         {{{"--pictures", ""}, "--pictures needs a folder, not \"\""}}},
        {"tamrel-lab-server",
         TAMREL_LAB_SERVER,
         {{{"--ca-out", missing + "/ca.pem"},
           "--ca-out " + missing + "/ca.pem: cannot be written: No such file or directory"}},
         // Its host, as the tunnel will check it in the lab server's URL.
         {{{"--host", "lab 1.labtunnel.example"}, hostNeeds + "\"lab 1.labtunnel.example\""},
          {{"--host", "lab-1.labtunnel.example:8443"},
           hostNeeds + "\"lab-1.labtunnel.example:8443\""},
          {{"--host", "lab.example.com"}, hostNeeds + "\"lab.example.com\""},
          {{"--host", ".labtunnel.example"}, hostNeeds + "\".labtunnel.example\""},
          {{"--host", "lab-1.labtunnel.example", "--bogus"}, "unknown option --bogus"},
          {{"--host", ""}, hostNeeds + "\"\""},
          {{"--ca-out", ""}, "--ca-out needs a file name, not \"\""}}},
        {"tamrel-extension-doubles",
         TAMREL_EXTENSION_DOUBLES,
         doublesFolders,
         {{{"--dir", ""}, "--dir needs a folder, not \"\""}}},
        {"tamrel-service-double",
         TAMREL_SERVICE_DOUBLE,
         {{{"--ca-out", missing + "/ca.pem"},
           "--ca-out " + missing + "/ca.pem: cannot be written: No such file or directory"}},
         // The device's identifier and keys, as its usage asks for them.
         {{{"--device", "00", "--token", "t", "--public", "x"}, deviceNeeds + "\"00\""},
          {{"--device", std::string(32, 'A'), "--token", "t", "--public", key},
           deviceNeeds + "\"" + std::string(32, 'A') + "\""},
          {{"--device", device, "--token", "t", "--public", "x"}, publicNeeds + "\"x\""},
          {{"--device", device, "--token", "t", "--public", "AAAAAAAAAAAAAAAAAAAAAA=="},
           publicNeeds + "\"AAAAAAAAAAAAAAAAAAAAAA==\""},
          {{"--device", device, "--token", "t", "--public", key.substr(0, 43)},
           publicNeeds + "\"" + key.substr(0, 43) + "\""},
          {{"--device", device, "--token", "t", "--public", key, "--psk", "x"},
           "--psk needs a pre-shared key in standard Base64, not \"x\""},
          {{"--device", device, "--token", "", "--public", key}, "--token needs a token, not \"\""},
          {{"--ca-out", "", "--bogus"}, "--ca-out needs a file name, not \"\""},
          {{"--device", device, "--token", "t", "--public", key, "--account", "", "--bogus"},
           "--account needs an account, not \"\""},
          // The token and account travel in headers and JSON: taken as given or refused.
          {{"--device", device, "--token", "t\xFF", "--public", key, "--bogus"},
           "--token needs UTF-8 text, not \"t\uFFFD\""},
          {{"--device", device, "--token", "t\r\nX: 1", "--public", key, "--bogus"},
           "--token needs text without control characters, not \"t\\x0D\\x0AX: 1\""},
          {{"--device", device, "--token", "t\u009B[2J", "--public", key, "--bogus"},
           "--token needs text without control characters, not \"t\\u009B[2J\""},
          {{"--device", device, "--token", "t", "--public", key, "--account", "\xE9t\xE9",
            "--bogus"},
           "--account needs UTF-8 text, not \"\uFFFDt\uFFFD\""},
          {{"--device", device, "--token", "t"},
           "--device, --token and --public go together: --public is missing"},
          {{"--public", key}, "--device, --token and --public go together: --device is missing"},
          {{"--device", device, "--token", "t", "--public", key, "--psk", key, "--bogus"},
           "unknown option --bogus"}}},
    };
  }

  TemporaryDirectory directory;
};

TEST_F(EveryProgram, FollowsTheCommandLineConvention) {
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.name);
    const std::string usage = "usage: " + program.name;

    ChildRun asked = help(program.path);
    EXPECT_EQ(asked.exitCode, 0) << printed(asked);
    EXPECT_TRUE(!asked.lines.empty() && asked.lines[0].starts_with(usage)) << printed(asked);

    std::vector<UsageMistake> mistakes = program.usageMistakes;
    mistakes.insert(mistakes.begin(), {{"--bogus"}, "unknown option --bogus"});
    for (const UsageMistake& mistake : mistakes) {
      SCOPED_TRACE(mistake.line);
      ChildRun run = runChildApart(program.path, mistake.arguments, 120s);
      EXPECT_EQ(run.exitCode, 64) << printed(run);
      EXPECT_TRUE(run.lines.empty()) << printed(run);
      // Every row is tried, also after one that failed.
      if (run.errorLines.size() < 2) {
        ADD_FAILURE() << "not a line and the usage on standard error:\n" << printed(run);
        continue;
      }
      EXPECT_EQ(run.errorLines[0], program.name + ": " + mistake.line);
      EXPECT_TRUE(run.errorLines[1].starts_with(usage)) << printed(run);
    }

    for (const BadFile& bad : program.badFiles) {
      SCOPED_TRACE(bad.line);
      ChildRun run = runChildApart(program.path, bad.arguments, 120s);
      EXPECT_EQ(run.exitCode, 1) << printed(run);
      EXPECT_TRUE(run.lines.empty()) << printed(run);
      EXPECT_EQ(errorText(run), program.name + ": " + bad.line + "\n");
    }
  }
  // Nothing was made where a folder was missing.
  EXPECT_FALSE(std::filesystem::exists(file("missing")));
}

// The host app's failures go to standard error as every program's do, standard output keeping
// only what it did: a request without a pairing, and an invitation link that is not one.
TEST_F(EveryProgram, TheHostAppFailsOnStandardErrorAlone) {
  struct Failure {
    std::vector<std::string> command;
    std::string line;
  };
  for (const Failure& failure : std::vector<Failure>{
           {{"request", "session"}, "request failed: Sign in to Tamrel first."},
           {{"accept-invitation", "tamrel://pair#eyJleHBpcmVzIjoxfQ"},  // {"expires":1}
            "accept-invitation failed: This invitation has expired or is invalid."},
       }) {
    SCOPED_TRACE(failure.line);
    std::vector<std::string> arguments = {"--keychain", file("keychain")};
    arguments.insert(arguments.end(), failure.command.begin(), failure.command.end());
    ChildRun run = runChildApart(TAMREL_HOST_APP, arguments, 60s);
    EXPECT_EQ(run.exitCode, 1) << printed(run);
    EXPECT_TRUE(run.lines.empty()) << printed(run);
    EXPECT_EQ(errorText(run), "tamrel-host-app: " + failure.line + "\n");
  }
}

// A program given to the tunnel demo that is not the tunnel is named as given; the lab double is
// the build's own, wherever the program lies. Needs a network namespace (root), like the demo.
TEST_F(EveryProgram, TheTunnelDemoNamesTheProgramItWasGiven) {
  ChildRun run = runChildApart(TAMREL_TUNNEL_DEMO, {"/bin/true"}, 120s);
  if (run.exitCode == 0 && !run.lines.empty() && run.lines[0].starts_with("tunnel demo skipped"))
    GTEST_SKIP() << run.lines[0];
  EXPECT_EQ(run.exitCode, 1) << printed(run);
  EXPECT_EQ(errorText(run),
            "tamrel-tunnel-demo: /bin/true: exited at start (status 0), before the tunnel's "
            "status answered\n");
}

// The scripts refuse a command line before they install, build or run anything: each of these
// ends at once, so none of them starts the work a mistaken argument would have started. Every
// script is started with TAMREL_SCRIPT_CHECK set, which stops it once it has taken its arguments:
// a command line it accepts is reported as accepted (status 78) instead of starting an install,
// a build and the suite inside this test, whether the row expects it to be accepted or not.
TEST(EveryScript, PrintsItsUsageAndRefusesAMistakeBeforeAnyWork) {
  const char* root = std::getenv("TAMREL_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "TAMREL_SOURCE_DIR is set by the test's CTest entry";
  TemporaryDirectory directory;
  const std::string text = (directory.path / "text.txt").string();
  const std::string folder = (directory.path / "folder").string();
  const std::string missing = (directory.path / "missing").string();
  const std::string looped = (directory.path / "loop").string() + "/x";
  const std::string spec = (directory.path / "resources.json").string();
  std::ofstream(text) << "text\n";
  std::ofstream(spec) << "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{}]}\n";
  std::filesystem::create_directory(folder);
  std::filesystem::create_symlink("loop", directory.path / "loop");
  const std::string dangling = (directory.path / "dangling").string();
  std::filesystem::create_symlink("nothing", dangling);
  const std::string procRefuses = "cannot be written: " + refusalOfNewEntryIn("/proc");
  struct Mistake {
    std::vector<std::string> arguments;
    std::string line;  // after "scripts/NAME.sh: "
  };
  struct Script {
    std::string name;
    std::vector<Mistake> mistakes;
    // Command lines it takes: with TAMREL_SCRIPT_CHECK it says so and stops before any work.
    std::vector<std::vector<std::string>> accepted = {};
  };
  const std::string jobs = "-j needs a whole number from 1 to 2147483647, not ";
  const std::vector<Script> scripts = {
      {"scripts/build.sh",
       {{{"--bogus"}, "unknown option --bogus"},
        {{"nosuch"}, "unknown preset nosuch"},
        {{"release", "-x"}, "unknown option -x"},
        // A target ninja would not know, refused before the install and the configure.
        {{"asan", "nosuch"}, "unknown target nosuch for the asan preset"},
        {{"asan", "tests_hosts", "bench-api"}, "unknown target bench-api for the asan preset"},
        {{"release", "tests_hosts"}, "unknown target tests_hosts for the release preset"},
        // An empty preset names none, not the default.
        {{"", "tests_hosts"}, "unknown preset \"\""}},
       {{"asan", "tests_hosts", "TamrelWidgets"}, {"release", "bench-api"}, {}}},
      {"scripts/demo.sh",
       {{{"--bogus"}, "unknown option --bogus"},
        {{"--pictures"}, "--pictures needs a value"},
        {{"--pictures", "out", "more"}, "unexpected argument more"},
        // The pictures' folder, checked as the demo will make it, before the build.
        {{"--pictures", text + "/x"}, "--pictures " + text + "/x: cannot be made: Not a directory"},
        {{"--pictures", text}, "--pictures " + text + ": is not a folder"},
        {{"--pictures", looped},
         "--pictures " + looped + ": cannot be made: Too many levels of symbolic links"},
        {{"--pictures", "/proc/x"},
         "--pictures /proc/x: cannot be made: No such file or directory"},
        {{"--pictures", ""}, "--pictures needs a folder, not \"\""},
        // A folder that is there but takes no new entry, whatever its permission bits say.
        {{"--pictures", "/proc"}, "--pictures /proc: " + procRefuses},
        // A link to nothing is in the way of the folder of its name, and of any below it.
        {{"--pictures", dangling}, "--pictures " + dangling + ": cannot be made: File exists"},
        {{"--pictures", dangling + "/x"},
         "--pictures " + dangling + "/x: cannot be made: File exists"}},
       {{"--pictures", missing + "/deeper"}, {"--pictures", folder}}},
      {"scripts/bench.sh",
       {{{"--bogus"}, "unknown option --bogus"},
        {{"bench-api", "bench-nosuch"}, "unknown program bench-nosuch"},
        // Its OPTIONs go to the programs, which read them only once the release build is done.
        {{"bench-api", "--", "--benchmark_repitions=3"},
         "the programs take Google Benchmark's flags (--benchmark_NAME=VALUE), not "
         "--benchmark_repitions=3"},
        {{"--", "--benchmark_repetitions=3"},
         "bench-broadcast-memory takes no OPTION: name the programs to run with "
         "--benchmark_repetitions=3"}},
       {{"bench-api", "--", "--benchmark_repetitions=3"}}},
      {"scripts/fuzz.sh",
       {{{}, "needs a TARGET"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"nosuch"}, "unknown target nosuch"},
        {{"../corpus"}, "unknown target ../corpus"},
        {{"base64", "many"}, "RUNS must be a number of executions, not many"},
        {{"base64", "100", "corpus"}, "libFuzzer flags are -NAME=VALUE, not corpus"},
        {{"base64", ""}, "RUNS must be a number of executions, not \"\""},
        // libFuzzer reads an int: a count past it, even past 64 bits, would wrap around.
        {{"base64", "2147483648"}, "RUNS must be at most 2147483647 executions, not 2147483648"},
        {{"base64", "18446744073709551617"},
         "RUNS must be at most 2147483647 executions, not 18446744073709551617"}},
       {{"base64", "100", "-max_len=64"}, {"base64", "2147483647"}}},
      {"scripts/install-deps.sh",
       {{{"--bogus"}, "unknown option --bogus"}, {{"extra"}, "unexpected argument extra"}},
       {std::vector<std::string>{}}},
      // Its arguments go to ctest: ctest's options of a test run, each value checked as ctest
      // reads it, before any work.
      {"scripts/test.sh",
       {{{"--bogus"}, "unknown option --bogus"},
        {{"stray"}, "unexpected argument stray"},
        {{"-R"}, "-R needs a value (a regular expression)"},
        {{"-j", "x"}, jobs + "\"x\""},
        {{"-j0"}, jobs + "\"0\""},
        {{"--parallel", "2147483648"},
         "--parallel needs a whole number from 1 to 2147483647, not \"2147483648\""},
        // Past 64 bits, where the shell's arithmetic would wrap it around to 1.
        {{"-j", "18446744073709551617"}, jobs + "\"18446744073709551617\""},
        {{"--timeout", "soon"}, "--timeout needs a number from 0 to 999999999, not \"soon\""},
        {{"--repeat", "forever"},
         "--repeat needs until-fail:N, until-pass:N or after-timeout:N with N from 1 to "
         "2147483647, not \"forever\""},
        {{"--repeat", "until-fail:99999999999"},
         "--repeat needs until-fail:N, until-pass:N or after-timeout:N with N from 1 to "
         "2147483647, not \"until-fail:99999999999\""},
        {{"--repeat-until-fail", "99999999999999999999"},
         "--repeat-until-fail needs a whole number from 1 to 2147483647, not "
         "\"99999999999999999999\""},
        {{"--repeat-until-fail", "0"},
         "--repeat-until-fail needs a whole number from 1 to 2147483647, not \"0\""},
        {{"--repeat-until-fail", "3", "--repeat", "until-pass:2"},
         "--repeat and --repeat-until-fail do not go together: ctest repeats the tests one way"},
        {{"--tests-regex=api"},
         "--tests-regex takes its value as the next argument (--tests-regex api): ctest ignores "
         "--tests-regex=api"},
        {{"-R", "api[", "-j", "2"},
         "-R needs a regular expression, not \"api[\", which ctest cannot compile: Unmatched []"},
        {{"-LE", "(threads"},
         "-LE needs a regular expression, not \"(threads\", which ctest cannot compile: "
         "Unmatched parentheses"},
        // Compiled by ctest itself: these are the shell's regular expressions, not ctest's, and
        // ctest would drop them and run every test or none.
        {{"-R", "a**"},
         "-R needs a regular expression, not \"a**\", which ctest cannot compile: Nested *?+"},
        {{"-R", "api", "-E", "(a*)*"},
         "-E needs a regular expression, not \"(a*)*\", which ctest cannot compile: *+ operand "
         "could be empty"},
        {{"--tests-regex", "a++"},
         "--tests-regex needs a regular expression, not \"a++\", which ctest cannot compile: "
         "Nested *?+"},
        {{"-L", "threads", "--label-exclude", "slow**"},
         "--label-exclude needs a regular expression, not \"slow**\", which ctest cannot compile: "
         "Nested *?+"},
        {{"-FA", "a\\"},
         "-FA needs a regular expression, not \"a\\\", which ctest cannot compile: Trailing "
         "backslash"},
        // An empty one chooses nothing, and ctest would run every test.
        {{"-E", ""}, "-E needs a regular expression, not \"\""},
        {{"-I", "x"}, "-I needs START,END,STRIDE,TEST... or a file that can be read, not \"x\""},
        {{"-I", ",,,"},
         "-I needs START,END,STRIDE,TEST... or a file that can be read, not \",,,\""},
        {{"--stop-time", "soon"},
         "--stop-time needs a time of day, HH:MM[:SS] [+HHMM|-HHMM|UTC], not \"soon\""},
        {{"--stop-time", "24:00"},
         "--stop-time needs a time of day, HH:MM[:SS] [+HHMM|-HHMM|UTC], not \"24:00\""},
        {{"-C", "Release"},
         "-C needs Debug, the configuration the suite is built in, not \"Release\""},
        {{"-O", text + "/x.log"}, "-O " + text + "/x.log: cannot be written: Not a directory"},
        {{"--output-log", missing + "/x.log"},
         "--output-log " + missing + "/x.log: cannot be written: No such file or directory"},
        {{"--output-junit", folder}, "--output-junit " + folder + ": is a folder, not a file"},
        {{"--output-junit", ""}, "--output-junit needs a file, not \"\""},
        {{"--resource-spec-file", ""}, "--resource-spec-file needs a file, not \"\""},
        {{"--resource-spec-file", missing},
         "--resource-spec-file " + missing + ": cannot be read: No such file or directory"},
        {{"--resource-spec-file", folder},
         "--resource-spec-file " + folder + ": is not a regular file"},
        {{"--resource-spec-file", text},
         "--resource-spec-file " + text + ": does not hold a JSON object"},
        {{"--max-width", "99999"},
         "--max-width needs a whole number from 0 to 10000, not \"99999\""},
        {{"--show-only=yaml"}, "--show-only= needs human or json-v1, not \"yaml\""},
        {{"-R", "api", "--dashboard", "Experimental"},
         "ctest's --dashboard is not for a run of the test suite"},
        {{"--preset", "tsan"}, "ctest's --preset is not for a run of the test suite"}},
       {{"-R", "^api$", "-j", "4", "--repeat", "until-fail:3", "--output-on-failure"},
        {"-j8", "--repeat-until-fail", "2147483647", "--schedule-random"},
        {"-I", "1,5,,2", "-C", "debug", "--stop-time", "23:59:30 +0100", "-O",
         folder + "/ctest.log", "--output-junit", folder + "/junit.xml"},
        {"-I", text, "--resource-spec-file", spec, "--timeout", "1.5", "--show-only=json-v1"},
        // ctest's own dialect, which the shell's refuses.
        {"-R", "a{2", "-E", "^(api|core)$", "-L", "thr+eads", "-LE", "[a-z]?x*"}}},
  };
  // Started through env(1): the setting reaches the script alone, not this test's process.
  const auto runScript = [](const std::string& path, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"TAMREL_SCRIPT_CHECK=arguments", path};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runChild("/usr/bin/env", command, 60s);
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    const std::string path = std::string(root) + "/" + script.name;
    const std::string usage = "usage: " + script.name;
    ChildRun asked = help(path);
    EXPECT_EQ(asked.exitCode, 0) << printed(asked);
    EXPECT_TRUE(!asked.lines.empty() && asked.lines[0].starts_with(usage)) << printed(asked);
    for (const Mistake& mistake : script.mistakes) {
      SCOPED_TRACE(mistake.line);
      ChildRun run = runScript(path, mistake.arguments);
      EXPECT_EQ(run.exitCode, 64) << printed(run);
      if (run.lines.size() < 2) {
        ADD_FAILURE() << "not a line and the usage:\n" << printed(run);
        continue;
      }
      EXPECT_EQ(run.lines[0], script.name + ": " + mistake.line);
      EXPECT_TRUE(run.lines[1].starts_with(usage)) << printed(run);
    }
    for (const std::vector<std::string>& arguments : script.accepted) {
      SCOPED_TRACE(::testing::PrintToString(arguments));
      ChildRun run = runScript(path, arguments);
      EXPECT_EQ(run.exitCode, 78) << printed(run);
      EXPECT_EQ(printed(run), script.name +
                                  ": arguments accepted; stopped before any work "
                                  "(TAMREL_SCRIPT_CHECK is set)\n");
    }
  }
  // Nothing was made for a folder that was only checked.
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
}  // namespace tamrel
