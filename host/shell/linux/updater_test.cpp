// The update installer against a local HTTPS server with a certificate trusted only here; archives
// are signed in the test by the minisign program.
#include "shell/linux/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "shell/minisign.hpp"

namespace zelkin::shell {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes through the stream buffer. A missing or unreadable file yields an
// empty string rather than an error, which `installed()` and the flush test rely on only for files
// that exist.
std::string read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Creates the parent folders first, so a test can place a file deep in a fresh tree such as
// root_/0.1.1/bin in one call. The temporary stream closes at the end of the statement, so the
// bytes are on disk before the next line reads or serves them.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Forks and runs argv[0] as a full path, since execv does no PATH search. The child's output and
// errors go to /dev/null so minisign and openssl stay quiet. Returns the exit status, 127 when the
// exec itself failed, and -1 when the child was killed by a signal.
int run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Encodes with padding in the original alphabet, the form `public_key` and the manifest's
// `signature` use. sodium_base64_ENCODED_LEN counts the closing NUL, so 3 input bytes give a
// length of 5 and the resize leaves the 4 real characters.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// One archive member for `make_archive`. The default mode of 0644 lets plain files be written as
// just a path and content.
struct Entry {
  std::string path;
  std::string content;  // file content, or the link target
  enum { File, Folder, Symlink, Hardlink } type = File;
  int mode = 0644;
};

// A .tar.gz (or another filter) written with libarchive, so that entries GNU tar would rewrite
// ("../", "/") stay as given.
std::string make_archive(const std::vector<Entry>& entries, int (*filter)(archive*) = archive_write_add_filter_gzip) {
  // archive_write_open_memory cannot grow its buffer and fails writes past its end. The buffer is
  // therefore the total content plus 8 MiB, which leaves room for headers and for gzip output that
  // grows slightly on incompressible data.
  std::size_t content = 0;
  for (const Entry& e : entries) content += e.content.size();
  std::vector<char> buffer(content + (8 << 20));
  size_t used = 0;
  archive* a = archive_write_new();
  filter(a);
  // Uses the pax restricted format: ustar headers, with pax extensions only where an entry needs
  // them.
  archive_write_set_format_pax_restricted(a);
  // `used` receives the number of bytes written. It is final only after the close below, which
  // writes the compression trailer.
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case Entry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      // A hard link is a regular-file entry that names its target and carries no data. The
      // installer has to resolve that target itself.
      case Entry::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    archive_write_header(a, entry);
    // Only plain files carry data. Folders, symlinks and hard links are header-only.
    if (e.type == Entry::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  // Copies out just the `used` bytes. The rest of the oversized buffer is dropped.
  return std::string(buffer.data(), used);
}

// The smallest release tree the installer accepts: the program at kProgramInFolder, a version file
// that matches `version`, a "./" entry and a symlink that stays inside the folder. The script
// prints its version, so a test can tell which release `current` leads to by reading it.
std::vector<Entry> good_program(const std::string& version) {
  return {{"./", "", Entry::Folder, 0755},
          {"bin", "", Entry::Folder, 0755},
          {"bin/zelkin-laptop", "#!/bin/sh\necho " + version + "\n", Entry::File, 0755},
          {"share/applications/com.vantorel.zelkin.laptop.desktop", "[Desktop Entry]\n"},
          {kVersionInFolder, version + "\n"},
          {"bin/zelkin", "zelkin-laptop", Entry::Symlink}};
}

// A HTTPS server on 127.0.0.1 serving `www`, with a certificate made for this test.
struct Server {
  // `pid` is the Python server process, `to_server` is the write end of its standard input, and
  // `port` is the port the server reports once it is listening.
  pid_t pid = -1;
  int to_server = -1;
  int port = 0;

  // Runs the HTTPS server script with one pipe as its input and another as its output. The
  // script's first output is the port number, and fscanf blocks until it arrives; if the script
  // dies first, the read hits end of file and the assertion fails. The ASSERTs return early from
  // this void function only; the caller must still check that `port` was set.
  void start(const fs::path& www, const fs::path& cert, const fs::path& key) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    pid = fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(ZELKIN_PYTHON, ZELKIN_PYTHON, ZELKIN_HTTPS_SERVER, www.c_str(), cert.c_str(), key.c_str(), nullptr);
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_server = in[1];
    FILE* reader = fdopen(out[0], "r");
    ASSERT_EQ(std::fscanf(reader, "%d", &port), 1) << "the test HTTPS server did not start";
    std::fclose(reader);
  }
  ~Server() {
    if (to_server >= 0) ::close(to_server);  // the server ends when its input closes
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

// The fixture shares one temp folder, two minisign key pairs, one TLS certificate and one server
// across the whole suite. Only "maker" is trusted, while "other" stands for a wrong signer. gtest
// builds a new fixture object for each test, so `root_`, `restarted_` and `control_` start fresh
// every time.
class Updates : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    // mkdtemp replaces the XXXXXX in this array in place, which is why it is a writable char array
    // and not a literal pointer.
    char name[] = "/tmp/zelkin-updates-XXXXXX";
    dir_ = new fs::path(::mkdtemp(name));
    const fs::path& d = *dir_;
    for (const char* who : {"maker", "other"}) {
      // -G makes a key pair and -W leaves the secret key without a password, so the later signing
      // in `publish` runs without a prompt.
      ASSERT_EQ(run({ZELKIN_MINISIGN, "-G", "-W", "-p", (d / (std::string(who) + ".pub")).string(), "-s",
                     (d / (std::string(who) + ".key")).string()}),
                0)
          << "minisign could not make a key";
    }
    ASSERT_EQ(run({ZELKIN_OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", (d / "tls.key").string(), "-out", (d / "tls.crt").string(), "-days", "2",
                   "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}),
              0);
    // The server and the path live on the heap because they must outlive each test fixture object.
    // TearDownTestSuite is their only owner.
    server_ = new Server;
    server_->start(d / "www", d / "tls.crt", d / "tls.key");
  }
  static void TearDownTestSuite() {
    // Deleting the server closes its input and waits for it to exit. This happens before the
    // folder it serves from is removed.
    delete server_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  // www() is shared by every test, so it is emptied first. A left-over `.status` or manifest from
  // the last test would otherwise change this one. Each test then gets its own root, for example
  // the first gets dir_/home/1/lib/zelkin-laptop, holding version 0.1.1 with the per-user marker
  // and a `current` link to it.
  void SetUp() override {
    fs::remove_all(www());
    fs::create_directories(www());
    root_ = *dir_ / "home" / std::to_string(++counter_) / "lib" / "zelkin-laptop";
    write(root_ / "0.1.1" / kProgramInFolder, "#!/bin/sh\n");
    write(root_ / "0.1.1" / kPerUserMarker, "");
    // owner_all (0700) makes the placeholder script executable. That matters to the tests that
    // later exec it.
    fs::permissions(root_ / "0.1.1" / kProgramInFolder, fs::perms::owner_all);
    // The link target is the bare relative name, so the tests can compare read_symlink against
    // version strings like "0.1.2".
    fs::create_directory_symlink("0.1.1", root_ / "current");
  }

  static fs::path www() { return *dir_ / "www"; }
  // Builds the address at call time, because the port is only known once the server has started.
  std::string address(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(server_->port) + path; }

  UpdateSettings settings() const {
    UpdateSettings s;
    s.endpoint = address("/latest.json");
    // The trusted key is the whole maker.pub file in Base64, matching what
    // `UpdateSettings::public_key` holds.
    s.public_key = base64(read_all(*dir_ / "maker.pub"));
    s.running_version = "0.1.1";
    // The test certificate is trusted only through this field; see
    // WithoutTheTestCertificateTheServerIsNotTrusted.
    s.extra_ca_file = (*dir_ / "tls.crt").string();
    return s;
  }

  // Puts the archive on the server and gives its signature file, made by minisign with the trusted
  // comment a release carries ("zelkin-laptop <version> <file>") unless another is given.
  static std::string publish(const std::string& name, const std::string& archive, const std::string& version,
                             const char* key = "maker", bool legacy = false, std::string comment = "") {
    // By default the signature gets the comment form the installer checks, for example
    // "zelkin-laptop 0.1.2 z.tar.gz" for publish("z.tar.gz", …, "0.1.2").
    if (comment.empty()) comment = "zelkin-laptop " + version + " " + name;
    write(www() / name, archive);
    std::vector<std::string> argv = {ZELKIN_MINISIGN, "-S", "-s", (*dir_ / (std::string(key) + ".key")).string(),
                                     "-m", (www() / name).string(), "-x", (*dir_ / "last.minisig").string(),
                                     "-t", comment};
    // -l makes a legacy signature over the file itself, not over its hash. This is the "Ed" kind
    // in SCOPED_TRACE, against "ED" for the prehashed default.
    if (legacy) argv.push_back("-l");
    // EXPECT, not ASSERT, because an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(run(argv), 0) << "minisign could not sign";
    return read_all(*dir_ / "last.minisig");
  }

  static void offer(const std::string& version, const std::string& url, const std::string& signature_file,
                    const std::string& extra = "") {
    // Writes the manifest. `extra` is spliced in before "platforms" and so must end with a comma.
    // For example, offer("0.1.2", u, s) writes
    // {"version":"0.1.2","platforms":{"linux-x86_64":{"url":"u","signature":"<Base64 of s>"}}}.
    write(www() / "latest.json", R"({"version":")" + version + R"(",)" + extra +
                                      R"("platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":")" +
                                      base64(signature_file) + R"("}}})");
  }

  UpdateOutcome update() {
    // Clears the last restart first, so `restarted_` shows only what this call passed to
    // `restart`.
    restarted_.clear();
    return update_now(settings(), installation(), control_, [this](const fs::path& exe) { restarted_ = exe; });
  }

  Installation installation() const {
    // Mirrors SetUp's layout: a per-user install that runs from 0.1.1 and is started through
    // `current`.
    return {Installation::Kind::PerUser, root_, root_ / "current" / kProgramInFolder, root_ / "0.1.1"};
  }

  // Every name under the installation, with what `current` leads to.
  std::set<std::string> installed() const {
    std::set<std::string> names;
    // The iterator does not descend through the `current` link, so each real entry is listed once.
    // The line added after it records the link's target, so a switch of `current` changes the set
    // even when no file changed.
    for (auto& e : fs::recursive_directory_iterator(root_)) names.insert(fs::relative(e.path(), root_).string());
    names.insert("current -> " + fs::read_symlink(root_ / "current").string());
    return names;
  }

  // Takes a full snapshot before the call, so any leftover temp folder, partial download or moved
  // link after a refused offer shows up as a set difference.
  void expect_failure(const std::string& text_part) {
    auto before = installed();
    UpdateOutcome outcome = update();
    EXPECT_EQ(outcome.kind, UpdateOutcome::Kind::Failed);
    EXPECT_NE(outcome.error.find(text_part), std::string::npos) << outcome.error;
    EXPECT_EQ(installed(), before) << "nothing is installed on a failure";
    EXPECT_TRUE(restarted_.empty());
  }

  static fs::path* dir_;
  static Server* server_;
  static int counter_;
  fs::path root_;
  // The path `restart` was given. It stays empty when `restart` was never called.
  fs::path restarted_;
  // Handed to every `update_now` call in the test. Cancelling it, as the quitting test does,
  // affects only that test's fixture.
  UpdateControl control_;
};

fs::path* Updates::dir_ = nullptr;
Server* Updates::server_ = nullptr;
int Updates::counter_ = 0;

TEST_F(Updates, NoContentMeansNoUpdate) {
  // Through this side file the server answers the manifest request with 204, and the installer
  // must read that as no update.
  write(www() / "latest.json.status", "204");
  auto before = installed();
  EXPECT_EQ(update().kind, UpdateOutcome::Kind::NoUpdate);
  EXPECT_EQ(installed(), before);
}

TEST_F(Updates, SameVersionIsNoUpdate) {
  // The offer is valid and signed, but its version equals `running_version`, so the call reports
  // no update and leaves the tree as it was.
  offer("0.1.1", address("/z.tar.gz"), publish("z.tar.gz", make_archive(good_program("0.1.1")), "0.1.1"));
  auto before = installed();
  EXPECT_EQ(update().kind, UpdateOutcome::Kind::NoUpdate);
  EXPECT_EQ(installed(), before);
}

TEST_F(Updates, GoodUpdateSwitchesCurrentKeepsThePreviousAndRestarts) {
  // 0.1.0 sits two steps behind the version being installed. Only the folder `current` led to
  // before the switch is kept, so this one must be gone afterwards.
  write(root_ / "0.1.0" / kProgramInFolder, "old");  // two steps back: removed
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    const std::string version = legacy ? "0.1.3" : "0.1.2";
    offer(version, address("/z.tar.gz"), publish("z.tar.gz", make_archive(good_program(version)), version, "maker", legacy),
          R"("pub_date":"2026-12-01T10:00:00Z","notes":"Faster.",)");
    // Records the old target before updating, to check afterwards that this folder, and not some
    // other one, was kept.
    const std::string previous = fs::read_symlink(root_ / "current").string();
    UpdateOutcome outcome = update();
    ASSERT_EQ(outcome.kind, UpdateOutcome::Kind::Installed) << outcome.error;
    EXPECT_EQ(fs::read_symlink(root_ / "current"), version);
    EXPECT_EQ(read_all(root_ / "current" / kProgramInFolder), "#!/bin/sh\necho " + version + "\n");
    EXPECT_TRUE(fs::exists(root_ / version / kPerUserMarker));
    EXPECT_TRUE(fs::exists(root_ / previous / kProgramInFolder)) << "the previous version is kept";
    EXPECT_FALSE(fs::exists(root_ / "0.1.0"));
    // `restart` receives the path through `current`, not the version folder. A later exec then
    // follows whatever `current` leads to.
    EXPECT_EQ(restarted_, root_ / "current" / kProgramInFolder);
    if (!legacy) {
      // The first install's later call finds the restart already under way.
      EXPECT_EQ(update().kind, UpdateOutcome::Kind::Installed);
      break;
    }
  }
}

TEST_F(Updates, RefusedOffers) {
  const std::string good = make_archive(good_program("0.1.2"));
  // Offers the good program with more entries in its archive.
  auto good_program_with = [](std::vector<Entry> extra) {
    // Captures `extra` by value, because the returned function runs long after this call has
    // returned.
    return [extra](Updates& t) {
      auto entries = good_program("0.1.2");
      entries.insert(entries.end(), extra.begin(), extra.end());
      offer("0.1.2", t.address("/z.tar.gz"), publish("z.tar.gz", make_archive(entries), "0.1.2"));
    };
  };
  struct Case {
    const char* name;
    std::function<void(Updates&)> serve;
    const char* error_part;
  };
  // Each case fills an emptied www with one bad offer and names a part of the error text it must
  // produce. expect_failure then checks that nothing under the root changed and that nothing
  // restarted.
  const Case cases[] = {
      {"signed with another key",
       [&](Updates& t) { offer("0.1.2", t.address("/z.tar.gz"), publish("z.tar.gz", good, "0.1.2", "other")); },
       "signed with another key"},
      {"a flipped byte in the archive",
       [&](Updates& t) {
         // Signs the good archive first and then serves a copy with one bit flipped in its middle
         // byte. The signature is genuine, so only the content check can catch it.
         std::string signature = publish("z.tar.gz", good, "0.1.2");
         std::string changed = good;
         changed[changed.size() / 2] ^= 0x01;
         write(www() / "z.tar.gz", changed);
         offer("0.1.2", t.address("/z.tar.gz"), signature);
       },
       "does not match its contents"},
      {"a swapped trusted comment",
       [&](Updates& t) {
         std::string signature = publish("z.tar.gz", good, "0.1.2");
         // 19 is the length of "zelkin-laptop 0.1.2". The trusted comment is covered by minisign's
         // global signature, so editing it without signing again must fail the check.
         signature.replace(signature.find("zelkin-laptop 0.1.2"), 19, "zelkin-laptop 0.1.3");
         offer("0.1.2", t.address("/z.tar.gz"), signature);
       },
       "trusted comment"},
      {"the platform missing",
       [&](Updates&) {
         // A valid manifest that offers only another platform. The error must name the one that is
         // missing.
         write(www() / "latest.json", R"({"version":"0.1.2","platforms":{"darwin-aarch64":{"url":"https://x","signature":"x"}}})");
       },
       "linux-x86_64"},
      {"a bad pub_date",
       [&](Updates& t) {
         // The date is not in the RFC 3339 form the good offers use, so the manifest is refused.
         offer("0.1.2", t.address("/z.tar.gz"), publish("z.tar.gz", good, "0.1.2"), R"("pub_date":"13/12/2026",)");
       },
       "invalid value for `pub_date`: "},
      {"an http download address",
       [&](Updates& t) {
         // The manifest points at plain http. The address is refused from its scheme.
         offer("0.1.2", "http://127.0.0.1:" + std::to_string(t.server_->port) + "/z.tar.gz", publish("z.tar.gz", good, "0.1.2"));
       },
       "not an https address"},
      {"a redirect to http",
       [&](Updates& t) {
         // The comment names moved.tar.gz, the file the manifest's URL ends in. With that, only
         // the redirect to plain http can make the fetch fail.
         std::string signature = publish("z.tar.gz", good, "0.1.2", "maker", false, "zelkin-laptop 0.1.2 moved.tar.gz");
         // This side file makes the server redirect requests for moved.tar.gz to the given http
         // address.
         write(www() / "moved.tar.gz.redirect", "http://127.0.0.1:" + std::to_string(t.server_->port) + "/z.tar.gz");
         offer("0.1.2", t.address("/moved.tar.gz"), signature);
       },
       "could not be fetched"},
      {"a server error", [&](Updates&) { write(www() / "latest.json.status", "500"); }, "status 500"},
      {"a manifest over the size limit",
       [&](Updates&) { write(www() / "latest.json", std::string(2 << 20, ' ')); }, "larger than"},
      {"a download that is missing",
       [&](Updates& t) {
         // The signature is for z.tar.gz, but the URL names a file the server does not have, so
         // the 404 comes before any signature check.
         offer("0.1.2", t.address("/gone.tar.gz"), publish("z.tar.gz", good, "0.1.2"));
       },
       "status 404"},
      {"an entry with ../", good_program_with({{"../../escaped", "x"}}), "outside its folder: ../../escaped"},
      {"an absolute path", good_program_with({{dir_->string() + "/absolute", "x"}}), "outside its folder"},
      {"a link pointing outside", good_program_with({{"share/out", "../../../../escaped", Entry::Symlink}}),
       "link outside its folder"},
      {"a link out through another link",
       good_program_with({{"here", ".", Entry::Symlink}, {"up", "here/..", Entry::Symlink}}), "link outside its folder"},
      {"a hard link to a file outside", good_program_with({{"share/passwd", "/etc/passwd", Entry::Hardlink}}),
       "link outside its folder"},
      {"an archive without the program",
       [&](Updates& t) {
         // A signed archive with no program at kProgramInFolder.
         offer("0.1.2", t.address("/z.tar.gz"), publish("z.tar.gz", make_archive({{"README", "hi"}}), "0.1.2"));
       },
       "does not hold the program"},
      {"not an archive",
       [&](Updates& t) { offer("0.1.2", t.address("/z.tar.gz"), publish("z.tar.gz", "just text", "0.1.2")); },
       "cannot be read"},
      {"an old archive offered as newer",
       [&](Updates& t) {
         // A genuine signed 0.1.0 release replayed under a 0.1.2 manifest. The trusted comment
         // binds version and file name, so the error quotes the comment the signature was really
         // made for.
         offer("0.1.2", t.address("/z-0.1.0.tar.gz"),
               publish("z-0.1.0.tar.gz", make_archive(good_program("0.1.0")), "0.1.0"));
       },
       "signature is for \"zelkin-laptop 0.1.0 z-0.1.0.tar.gz\""},
      {"a comment naming another file",
       [&](Updates& t) {
         offer("0.1.2", t.address("/z.tar.gz"),
               publish("z.tar.gz", good, "0.1.2", "maker", false, "zelkin-laptop 0.1.2 zelkin-laptop-0.1.2.deb"));
       },
       "not for \"zelkin-laptop 0.1.2 z.tar.gz\""},
      {"a comment for another version",
       [&](Updates& t) {
         offer("0.1.2", t.address("/z.tar.gz"),
               publish("z.tar.gz", good, "0.1.2", "maker", false, "zelkin-laptop 0.1.3 z.tar.gz"));
       },
       "not for \"zelkin-laptop 0.1.2 z.tar.gz\""},
      {"a comment of minisign's default form",
       [&](Updates& t) {
         // minisign's default comment form. It names the file but no release, so it is not taken
         // as a release comment.
         offer("0.1.2", t.address("/z.tar.gz"),
               publish("z.tar.gz", good, "0.1.2", "maker", false, "timestamp:1 file:z.tar.gz"));
       },
       "signature is for"},
      {"a version file that names another version",
       [&](Updates& t) {
         // The manifest says 0.1.2 but the version file inside says 0.1.3. The archive must agree
         // with what was offered.
         auto entries = good_program("0.1.2");
         for (Entry& e : entries)
           if (e.path == kVersionInFolder) e.content = "0.1.3\n";
         offer("0.1.2", t.address("/z.tar.gz"), publish("z.tar.gz", make_archive(entries), "0.1.2"));
       },
       "holds version \"0.1.3\""},
      {"no version file",
       [&](Updates& t) {
         auto entries = good_program("0.1.2");
         std::erase_if(entries, [](const Entry& e) { return e.path == kVersionInFolder; });
         offer("0.1.2", t.address("/z.tar.gz"), publish("z.tar.gz", make_archive(entries), "0.1.2"));
       },
       "no version file"},
      {"a bzip2 archive",
       [&](Updates& t) {
         // A correctly signed tar under bzip2 is still refused as unreadable.
         offer("0.1.2", t.address("/z.tar.bz2"),
               publish("z.tar.bz2", make_archive(good_program("0.1.2"), archive_write_add_filter_bzip2), "0.1.2"));
       },
       "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // www is cleared again for each case, because the cases share one fixture and a side file such
    // as latest.json.status would carry over.
    fs::remove_all(www());
    fs::create_directories(www());
    c.serve(*this);
    expect_failure(c.error_part);
    // None of the escaping entries may have been written anywhere near the test folders, whatever
    // error was reported.
    EXPECT_FALSE(fs::exists(dir_->parent_path() / "escaped"));
    EXPECT_FALSE(fs::exists(*dir_ / "escaped"));
    EXPECT_FALSE(fs::exists(*dir_ / "absolute"));
  }
}

// The System and BuildTree kinds must refuse with a hint at how they are updated. Their `restart`
// fails the test if it is ever called.
TEST_F(Updates, InstallsThatDoNotUpdateThemselvesSaySo) {
  struct {
    Installation::Kind kind;
    const char* error_part;
  } cases[] = {{Installation::Kind::System, "package manager"}, {Installation::Kind::BuildTree, "build folder"}};
  for (const auto& c : cases) {
    UpdateOutcome outcome = update_now(settings(), {c.kind, {}, "/usr/bin/zelkin-laptop", {}}, control_, [](const fs::path&) {
      ADD_FAILURE() << "no restart";
    });
    EXPECT_EQ(outcome.kind, UpdateOutcome::Kind::Failed);
    EXPECT_NE(outcome.error.find(c.error_part), std::string::npos) << outcome.error;
  }
  UpdateSettings unconfigured = settings();
  // An empty endpoint gives one fixed message, checked in full.
  unconfigured.endpoint.clear();
  EXPECT_EQ(update_now(unconfigured, {Installation::Kind::PerUser, root_, {}, {}}, control_, [](const fs::path&) {}).error,
            "updates are not configured in this build");
}

// A fully valid offer. Only the trust of the server's certificate is taken away.
TEST_F(Updates, WithoutTheTestCertificateTheServerIsNotTrusted) {
  offer("0.1.2", address("/z.tar.gz"), publish("z.tar.gz", make_archive(good_program("0.1.2")), "0.1.2"));
  UpdateSettings s = settings();
  // Without the extra certificate only the system's trust store is used, and the self-signed test
  // certificate is not in it.
  s.extra_ca_file.clear();
  UpdateOutcome outcome = update_now(s, installation(), control_, [](const fs::path&) {});
  EXPECT_EQ(outcome.kind, UpdateOutcome::Kind::Failed);
  EXPECT_NE(outcome.error.find("could not be fetched"), std::string::npos) << outcome.error;
}

TEST_F(Updates, AVersionInstalledWhileRunningIsRestartedIntoWithoutADownload) {
  // Sets up the state an earlier install leaves behind: 0.1.2 is present and `current` already
  // leads to it.
  write(root_ / "0.1.2" / kProgramInFolder, "#!/bin/sh\n");
  write(root_ / "0.1.2" / kPerUserMarker, "");
  fs::remove(root_ / "current");
  fs::create_directory_symlink("0.1.2", root_ / "current");
  // Nothing to download: a download would fail with 404.
  offer("0.1.2", address("/gone.tar.gz"), publish("z.tar.gz", make_archive(good_program("0.1.2")), "0.1.2"));
  auto before = installed();
  UpdateOutcome outcome = update();
  EXPECT_EQ(outcome.kind, UpdateOutcome::Kind::Installed) << outcome.error;
  EXPECT_EQ(restarted_, root_ / "current" / kProgramInFolder);
  EXPECT_EQ(installed(), before);
}

TEST_F(Updates, WhatAnInterruptedUpdateLeftIsRemoved) {
  // Leftovers an interrupted update can leave: an unpacked folder, an old folder being removed, a
  // partial download and a spare link, each with a temporary prefix.
  write(root_ / ".incoming-1-2-3" / kProgramInFolder, "half");
  write(root_ / ".stale-4-5-6" / "bin" / "old", "old");
  write(root_ / ".download-7-8-9", "part of an archive");
  fs::create_directory_symlink("0.1.1", root_ / ".current-1-1-1");
  write(www() / "latest.json.status", "204");
  // Even a call that finds no update removes them.
  EXPECT_EQ(update().kind, UpdateOutcome::Kind::NoUpdate);
  // Only SetUp's tree remains afterwards, with `current` still on 0.1.1.
  EXPECT_EQ(installed(), (std::set<std::string>{"0.1.1", "0.1.1/bin", "0.1.1/" + std::string(kProgramInFolder),
                                                "0.1.1/" + std::string(kPerUserMarker), "current -> 0.1.1"}));
}

// Quitting stops a download that would otherwise hold the program's end, and a second call while
// one downloads is refused at once.
TEST_F(Updates, OneCallAtATimeAndQuittingStopsTheDownload) {
  // This side file makes the server stall on slow.tar.gz, so the download stays open until it is
  // cancelled.
  write(www() / "slow.tar.gz.stall", "");
  offer("0.1.2", address("/slow.tar.gz"), publish("z.tar.gz", make_archive(good_program("0.1.2")), "0.1.2"));
  auto before = installed();
  UpdateOutcome first;
  // The first call runs on its own thread, so the test can act while that call waits on the
  // download.
  std::thread downloading([&] { first = update_now(settings(), installation(), control_, [](const fs::path&) {}); });
  bool downloading_seen = false;
  // Polls for up to 200 × 50 ms = 10 s. A `.download-` file in the root shows that the transfer
  // has started writing to disk.
  for (int i = 0; i < 200 && !downloading_seen; ++i) {
    for (auto& e : fs::directory_iterator(root_))
      downloading_seen |= e.path().filename().string().rfind(".download-", 0) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(downloading_seen);
  // Uses the same `control_` while the first call is still running, and must be refused at once
  // with this exact text.
  UpdateOutcome second = update_now(settings(), installation(), control_, [](const fs::path&) {});
  EXPECT_EQ(second.error, "an update is already under way");
  // Cancelling ends the stalled transfer. The join then waits until the first call has cleaned up.
  control_.cancel();
  downloading.join();
  EXPECT_EQ(first.kind, UpdateOutcome::Kind::Failed);
  EXPECT_EQ(first.error, "the update was stopped: the program is ending");
  // The partial download must be gone and `current` unchanged.
  EXPECT_EQ(installed(), before) << "no download left behind";
}

TEST_F(Updates, QuittingDuringAnInstallKeepsCurrent) {
  UpdateControl quitting;
  // The control is already cancelled before the install starts, so install_archive must stop and
  // report this without touching the tree.
  quitting.cancel();
  const std::string archive = make_archive(good_program("0.1.2"));
  auto before = installed();
  EXPECT_EQ(install_archive(root_, "0.1.2", archive.data(), archive.size(), &quitting),
            std::optional<std::string>("the update was stopped: the program is ending"));
  EXPECT_EQ(installed(), before);
}

// The download goes to a file: with the heap bounded well below the archive's size, it still installs.
TEST_F(Updates, TheDownloadIsNotHeldInMemory) {
  // Fills 40 MiB with generator output four bytes at a time. Random bytes do not compress, so the
  // gzip archive stays near 40 MiB.
  std::string big(40 << 20, '\0');
  std::mt19937 random(11);
  for (std::size_t i = 0; i < big.size(); i += 4) {
    const std::uint32_t r = random();
    std::memcpy(&big[i], &r, 4);
  }
  auto entries = good_program("0.1.2");
  entries.push_back({"share/big", big});
  offer("0.1.2", address("/z.tar.gz"), publish("z.tar.gz", make_archive(entries), "0.1.2"));
  // Drops this buffer before the fork. The archive has already been written to www by `publish`.
  big.clear();
  big.shrink_to_fit();
  // The memory limit is set in a child process, so the test process itself keeps its normal heap.
  pid_t pid = fork();
  if (pid == 0) {
    // VmData is read in kB. For example, 100000 kB gives a limit of 102400000 + 25165824 =
    // 127565824 bytes: room for transfer buffers, too little to hold a 40 MiB archive as well.
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long data_kb = 0;
    while (std::getline(status, line))
      if (line.rfind("VmData:", 0) == 0) data_kb = std::stoul(line.substr(7));
    // Room for the transfer's buffers and a thread's stack, not for the archive.
    const rlim_t limit = (data_kb << 10) + (24 << 20);
    rlimit bound{limit, limit};
    // Exit code 77 means the limit could not be set. The parent turns that into a failed ASSERT
    // instead of a false pass.
    if (data_kb == 0 || ::setrlimit(RLIMIT_DATA, &bound) != 0) _exit(77);
    UpdateOutcome outcome = update();
    if (outcome.kind != UpdateOutcome::Kind::Installed) std::fprintf(stderr, "update: %s\n", outcome.error.c_str());
    // _exit skips destructors and exit handlers in the forked copy, so it does not run the test
    // framework's ending code a second time.
    _exit(outcome.kind == UpdateOutcome::Kind::Installed ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 77) << "the data limit could not be set";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The large file must have been unpacked in full, 40 MiB = 41943040 bytes.
  EXPECT_EQ(fs::file_size(root_ / "0.1.2" / "share" / "big"), std::uintmax_t{40} << 20);
}

// A version that cannot be started: `current` goes back, the version that ran starts with the
// same arguments, and the failed one is not installed again.
TEST_F(Updates, AVersionThatDoesNotStartGivesWayToThePrevious) {
  const fs::path started = root_ / "started";
  // The running version's script writes its arguments to `started`. This shows both that it was
  // the one exec'd and which arguments it got.
  write(root_ / "0.1.1" / kProgramInFolder, "#!/bin/sh\necho \"0.1.1 $*\" > '" + started.string() + "'\n");
  auto broken = good_program("0.1.2");
  for (Entry& e : broken)
    if (e.path == kProgramInFolder) e.content = std::string("\x7f" "ELF but not a program", 22);
  const std::string archive = make_archive(broken);
  // Installs directly, with no download, so `current` leads to the broken 0.1.2.
  ASSERT_EQ(install_archive(root_, "0.1.2", archive.data(), archive.size()), std::nullopt);
  ASSERT_EQ(fs::read_symlink(root_ / "current"), "0.1.2");
  // exec_installed replaces the process, so it runs in a child. The child exits 1 only if nothing
  // could be started; exit 0 comes from 0.1.1's script.
  pid_t pid = fork();
  if (pid == 0) {
    std::string why = exec_installed(installation(), {"--hidden"});
    std::fprintf(stderr, "%s\n", why.c_str());
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_all(started), "0.1.1 --hidden\n");
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.1.1");
  // The failed version is noted at the root in kDidNotStart, one line.
  EXPECT_EQ(read_all(root_ / kDidNotStart), "0.1.2\n");

  // The same signed archive offered again must now be refused by name.
  offer("0.1.2", address("/z.tar.gz"), publish("z.tar.gz", archive, "0.1.2"));
  expect_failure("version 0.1.2 could not be started here");
}

TEST_F(Updates, FindsWhereTheProgramWasInstalled) {
  // A real path inside a folder with the marker is a per-user install. Its paths come back
  // canonical, because /tmp may itself be a link.
  auto per_user = find_installation(root_ / "0.1.1" / kProgramInFolder);
  EXPECT_EQ(per_user.kind, Installation::Kind::PerUser);
  EXPECT_EQ(per_user.executable, fs::canonical(root_) / "current" / kProgramInFolder);
  EXPECT_EQ(per_user.running_folder, fs::canonical(root_) / "0.1.1");
  fs::remove(root_ / "0.1.1" / kPerUserMarker);
  // Without the marker, the same copy counts as a system install.
  EXPECT_EQ(find_installation(root_ / "0.1.1" / kProgramInFolder).kind, Installation::Kind::System);
  // A CMakeCache.txt in the folder marks a build tree.
  write(root_ / "0.1.1" / "CMakeCache.txt", "");
  EXPECT_EQ(find_installation(root_ / "0.1.1" / kProgramInFolder).kind, Installation::Kind::BuildTree);
}

// A disk that fills up while unpacking: a 1 MiB file system (a private mount, so only as root).
TEST(InstallArchive, FullDiskLeavesTheRunningVersionAlone) {
  // 3 MiB of random bytes, which cannot shrink into a 1 MiB disk however they are compressed.
  std::string big(3 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : big) c = static_cast<char>(random());  // does not compress below the disk's size
  auto entries = good_program("0.1.2");
  entries.push_back({"share/big", big});
  const std::string archive = make_archive(entries);
  char name[] = "/tmp/zelkin-full-XXXXXX";
  const fs::path mount_point = ::mkdtemp(name);
  pid_t pid = fork();
  if (pid == 0) {
    // A private mount namespace keeps the 1 MiB tmpfs invisible outside this child. Any failure,
    // usually from not running as root, exits 77 so the parent can skip.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) {
      _exit(77);
    }
    const fs::path root = mount_point / "zelkin-laptop";
    write(root / "0.1.1" / kProgramInFolder, "#!/bin/sh\n");
    write(root / "0.1.1" / kPerUserMarker, "");
    fs::create_directory_symlink("0.1.1", root / "current");
    // Unpacking must run out of space partway and report it.
    auto problem = install_archive(root, "0.1.2", archive.data(), archive.size());
    bool untouched = fs::read_symlink(root / "current") == "0.1.1" &&
                     read_all(root / "0.1.1" / kProgramInFolder) == "#!/bin/sh\n";
    std::size_t entries_left = 0;
    // Counts what is left besides `current`. Exactly one entry, 0.1.1, means the partly written
    // folder was removed.
    for (auto& e : fs::directory_iterator(root)) entries_left += e.path().filename() != "current" ? 1 : 0;
    bool ok = problem && problem->find("could not be written") != std::string::npos && untouched && entries_left == 1;
    if (!ok) {
      std::fprintf(stderr, "install: %s; untouched %d; entries left %zu\n", problem ? problem->c_str() : "done",
                   untouched, entries_left);
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The tmpfs mount lived only in the child's namespace, which ended with the child, so only the
  // empty folder is left to remove.
  fs::remove_all(mount_point);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mounts here (needs root)";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the failed install must say so, keep `current` and the running version, and leave nothing behind";
}

// After a power cut `current` must never lead to files still only in memory: every file and folder
// of the new version reaches the disk before `current` switches, and the switch itself after.
// Seen from outside, by strace's record of the install's system calls.
TEST(InstallArchive, TheNewVersionIsOnDiskBeforeCurrentSwitches) {
  // An empty value or a CMake "-NOTFOUND" value means strace was not found, so the test skips.
  if (std::string(ZELKIN_STRACE).empty() || std::string(ZELKIN_STRACE).find("NOTFOUND") != std::string::npos) {
    GTEST_SKIP() << "strace is not installed";
  }
  char name[] = "/tmp/zelkin-flush-XXXXXX";
  const fs::path dir = ::mkdtemp(name);
  const fs::path root = dir / "zelkin-laptop";
  write(root / "0.1.1" / kProgramInFolder, "#!/bin/sh\n");
  fs::create_directory_symlink("0.1.1", root / "current");
  const std::string archive = make_archive(good_program("0.1.2"));
  // The child blocks on this pipe until strace has attached. Without that, early flushes could
  // happen before the trace begins.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    ::close(go[1]);
    char byte;
    // If the parent closes the pipe without writing, the child exits 2 without installing.
    if (::read(go[0], &byte, 1) != 1) _exit(2);
    _exit(install_archive(root, "0.1.2", archive.data(), archive.size()) ? 1 : 0);
  }
  ::close(go[0]);
  const fs::path trace = dir / "trace";
  pid_t tracer = fork();
  // -y prints the path behind each file descriptor, and the filter keeps only flush and rename
  // calls. The tracer ends on its own when the traced child exits.
  if (tracer == 0) {
    const std::string pid = std::to_string(child);
    ::execl(ZELKIN_STRACE, ZELKIN_STRACE, "-qq", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o",
            trace.c_str(), "-p", pid.c_str(), nullptr);
    _exit(127);
  }
  // Goes on once strace holds the child.
  bool traced = false;
  // Polls the child's TracerPid for up to 400 × 25 ms = 10 s, until strace has taken hold of it.
  for (int i = 0; i < 400 && !traced; ++i) {
    std::ifstream status("/proc/" + std::to_string(child) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("TracerPid:", 0) == 0) traced = std::stoi(line.substr(10)) != 0;
    if (!traced) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Releases the child to install.
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  int status = 0;
  waitpid(child, &status, 0);
  waitpid(tracer, nullptr, 0);
  ASSERT_TRUE(traced) << "strace did not attach";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Each line names its path through -y: fsync(5</…/.incoming-…/bin/zelkin-laptop>), rename("…", "…/current").
  std::vector<std::string> lines;
  {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // Gives the index of the first trace line that matches, or -1 if none does.
  auto line_of = [&](auto matches) -> std::ptrdiff_t {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (matches(lines[i])) return static_cast<std::ptrdiff_t>(i);
    return -1;
  };
  const std::string real_root = fs::canonical(root).string();
  // The switch is the first rename onto the canonical root's `current`. Paths are compared in
  // canonical form, the form the trace shows.
  const std::ptrdiff_t switched = line_of([&](const std::string& l) {
    return l.find("rename") == 0 && l.find("\"" + real_root + "/current\"") != std::string::npos;
  });
  ASSERT_GE(switched, 0) << "no switch of current seen";
  // Every file and folder of the new version, except links, must have been flushed while still
  // under its `.incoming-` name. Each of those flushes must come before the switch line.
  for (const auto& entry : fs::recursive_directory_iterator(root / "0.1.2")) {
    if (entry.is_symlink()) continue;
    const std::string inside = fs::relative(entry.path(), root / "0.1.2").string();
    SCOPED_TRACE(inside);
    const std::ptrdiff_t flushed = line_of([&](const std::string& l) {
      return l.find("fsync(") == 0 && l.find("/.incoming-") != std::string::npos &&
             l.find("/" + inside + ">") != std::string::npos;
    });
    EXPECT_GE(flushed, 0);
    EXPECT_LT(flushed, switched);
  }
  // Finds the last flush of the root folder itself. It must come after the rename, so that the new
  // link is on disk too.
  std::ptrdiff_t last_root_flush = -1;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find("fsync(") == 0 && lines[i].find("<" + real_root + ">") != std::string::npos)
      last_root_flush = static_cast<std::ptrdiff_t>(i);
  EXPECT_GT(last_root_flush, switched) << "the switch itself is flushed";
  fs::remove_all(dir);
}

TEST(Minisign, MalformedInputs) {
  std::vector<std::uint8_t> bytes = {1, 2, 3};
  // A key that is not Base64 is reported as a bad compiled-in key, before the signature is looked
  // at.
  EXPECT_EQ(minisign_problem("not base64!", "", bytes), "the compiled-in update public key is not a minisign public key");
  // A real key's form with a well-formed but unrelated signature file.
  const std::string key = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMApSV1FBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQo=";
  // With a key of valid form, a signature that is not Base64 and Base64 that is not a signature
  // file each get their own message.
  EXPECT_EQ(minisign_problem(key, "%%%", bytes), "the update signature is not Base64");
  EXPECT_EQ(minisign_problem(key, "aGVsbG8=", bytes), "the update signature is not a minisign signature file");
}

}  // namespace
}  // namespace zelkin::shell
