/*
 * Runs the whole update against a loopback server and a throwaway installation under the temporary
 * folder. A test publishes files, signs and releases a manifest that lists them, runs the command
 * and then looks at the disk: publish() must come before release(), since it returns the manifest
 * lines that release() signs. The first test starts the real Updater as a separate process; others
 * stop at a refusal and check that nothing was written where it should not be. The last part
 * points addresses at a listening port to show that refused schemes never open a connection.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "minisign_fixture.h"
#include "update_server.h"
#include "mavo/desktop/selfupdate.h"

namespace mavo::desktop {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;

// A file that does not exist reads as an empty string, so a waiting loop may call this before the
// file is there.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_all(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random name keeps test processes that run at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("mavo-selfupdate-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(install() / "lib");
    fs::create_directories(root_ / "tmp");
    // The installed program is a script that writes its version to root_/ran, which lets a test
    // see which program was started.
    write_all(install() / "Mavo", "#!/bin/sh\necho v1 > '" + (root_ / "ran").string() + "'\n");
    // A file made through ofstream has no execute bit, so the script could not be started without
    // this.
    fs::permissions(install() / "Mavo", fs::perms::owner_all);
    write_all(install() / "lib/data.txt", "same");
    fs::copy_file(MAVO_UPDATER_PROGRAM, install() / "Updater");
    http_ = *core::HttpClient::build({});
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form ignores a failed removal. The throwing form would turn leftover files
    // into a failed test.
    fs::remove_all(root_, ec);
  }
  fs::path install() const { return root_ / "install"; }

  // A fresh copy is built on each call, so a test can change one field, such as the endpoint,
  // without affecting later calls. The pid is that of the test process itself, which the Updater
  // is told about.
  UpdateSettings settings() const {
    UpdateSettings s;
    s.endpoint = server_.url("/latest.json");
    s.public_key = signer_.public_key_text();
    s.installed_version = "0.0.30";
    s.executable = install() / "Mavo";
    s.pid = static_cast<uint32_t>(::getpid());
    s.temp_dir = root_ / "tmp";
    return s;
  }

  // Publishes one file of the build under /f/NAME and returns its manifest line.
  std::string publish(const std::string& path, const std::string& body, std::optional<uint64_t> size = {},
                      std::optional<std::string> digest = {}) {
    // The counter gives each body its own address, so one path can be published twice in a test
    // without replacing the earlier body. The size and digest overrides change the manifest line
    // only, never what the server sends.
    std::string url_path = "/f/" + std::to_string(files_++);
    server_.put(url_path, body);
    return "file " + path + " " + digest.value_or(sha256_hex(bytes_of(body))) + " " +
           std::to_string(size.value_or(body.size())) + " " + server_.url(url_path) + "\n";
  }
  // Replaces the current release. The default signature covers the manifest text alone, not
  // latest.json, so a test can pair a valid manifest with a differing version there.
  void release(const std::string& version, const std::string& manifest, std::optional<std::string> sig = {}) {
    server_.put("/manifest.txt", manifest);
    nlohmann::json latest = {{"version", version},
                             {"portable",
                              {{"linux-x86_64",
                                {{"manifest", server_.url("/manifest.txt")},
                                 {"manifestSignature", sig.value_or(signer_.sign(bytes_of(manifest)))}}}}}};
    server_.put("/latest.json", latest.dump());
  }

  CommandResult run(boost::asio::awaitable<CommandResult> task) {
    boost::asio::io_context io;
    // "not run" remains if the task never finishes, and an exception becomes "threw". Either way
    // the test sees a failed result with a reason.
    CommandResult out = std::unexpected("not run");
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, CommandResult r) {
      out = e ? CommandResult(std::unexpected("threw")) : std::move(r);
    });
    // Returns once the context has no work left, which is after the completion handler has set
    // out.
    io.run();
    return out;
  }
  CommandResult update() {
    return run(apply_portable_update(settings(), http_, [this](uint64_t d, uint64_t t) {
      progress_.push_back({d, t});
    }));
  }
  std::vector<fs::path> listing(const fs::path& dir) const {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir));
    // Directory order is unspecified. Sorting makes listings comparable and puts a folder ahead of
    // its contents.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  test::UpdateServer server_;
  test::TestSigner signer_{7};
  std::shared_ptr<core::HttpClient> http_;
  std::vector<std::pair<uint64_t, uint64_t>> progress_;
  int files_ = 0;
};

TEST_F(SelfUpdate, TheUpdaterReplacesTheProgramAndStartsIt) {
  std::string v2 = "#!/bin/sh\necho v2 > '" + (root_ / "ran").string() + "'\n";
  // Two of the four files, lib/data.txt and Updater, equal what is installed and should not be
  // downloaded again. The doubled slash in "modules//new.txt" must end up as a plain
  // modules/new.txt.
  std::string manifest = "version v0.0.31\n" + publish("Mavo", v2) + publish("lib/data.txt", "same") +
                         publish("Updater", read_all(install() / "Updater")) + publish("modules//new.txt", "0123456789");
  release("v0.0.31", manifest);

  auto r = update();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);
  // The total counts just the two files that changed: the new script and the ten bytes of new.txt.
  // Progress is reported once at zero and once after each of them, in manifest order.
  uint64_t total = v2.size() + 10;
  EXPECT_EQ(progress_, (std::vector<std::pair<uint64_t, uint64_t>>{{0, total}, {v2.size(), total}, {total, total}}));

  // The copy that runs lives alone in a private folder.
  auto tmp = listing(root_ / "tmp");
  // The two entries are the folder and the single file in it, so nothing else lies beside the
  // running copy.
  ASSERT_EQ(tmp.size(), 2u);
  auto folder = root_ / "tmp" / tmp[0];
  EXPECT_TRUE(tmp[0].string().starts_with("mavo-updater-"));
  // Masking with perms::all leaves out bits that may differ between systems; the rest must be
  // exactly read, write and execute for the owner.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(tmp[1].filename(), "mavo-updater-" + std::to_string(::getpid()));

  // The Updater waits for us (at most its short wait), moves the files and starts v2.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The Updater works in its own process after the command has returned, so the result has to be
  // polled for. Both conditions are needed: the new script may already have run while the staging
  // folder is still being removed, and the checks below need both to be done.
  while (std::chrono::steady_clock::now() < deadline &&
         (read_all(root_ / "ran") != "v2\n" || fs::exists(install() / kStagingFolder)))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_all(root_ / "ran"), "v2\n");
  EXPECT_EQ(read_all(install() / "Mavo"), v2);
  EXPECT_EQ(read_all(install() / "modules/new.txt"), "0123456789");
  EXPECT_FALSE(fs::exists(install() / kStagingFolder));
  EXPECT_FALSE(fs::exists(install() / "update-error.txt"));
}

TEST_F(SelfUpdate, PlanNamesEveryStagedFileWhenNoUpdaterIsThere) {
  // Without an Updater the command fails at its last step, after staging and planning. That leaves
  // the plan on disk for the test to read.
  fs::remove(install() / "Updater");
  release("0.1", "version 0.1\n" + publish("modules/a.so", "abc"));
  auto r = update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Updater отсутствует — скачайте свежий портатив один раз");
  auto staging = install() / kStagingFolder;
  // The plan starts with the process to wait for and the program to start, followed by a "mv" line
  // for each file with a tab between source and target. All paths are absolute.
  EXPECT_EQ(read_all(staging / kPlanFile), "pid " + std::to_string(::getpid()) + "\nexe " +
                                               (install() / "Mavo").string() + "\nmv " +
                                               (staging / "modules/a.so").string() + "\t" +
                                               (install() / "modules/a.so").string() + "\n");
  EXPECT_EQ(read_all(staging / "modules/a.so"), "abc");
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST_F(SelfUpdate, RefusalsLeaveTheInstallationUntouched) {
  fs::create_directories(root_ / "outside");
  // This link sits inside the installation but leads out of it. A path such as "linked/x" looks
  // harmless as text, so it takes a look at the disk to refuse it.
  fs::create_directory_symlink(root_ / "outside", install() / "linked");
  test::TestSigner other(8);
  struct Case {
    const char* name;
    std::string version, manifest;
    std::optional<std::string> signature;
    std::string error;
  };
  // One valid line is shared by several cases, so each is refused for its own reason and not for a
  // bad file entry. In the path cases it comes first: a single bad path further down refuses the
  // whole manifest.
  auto line = publish("Mavo", "new");
  std::vector<Case> cases = {
      {"not newer", "0.0.30.0", "version 0.0.30.0\n" + line, {}, "уже установлена актуальная версия (0.0.30)"},
      {"no version", "", "version \n" + line, {}, "уже установлена актуальная версия (0.0.30)"},
      {"forged", "0.1", "version 0.1\n" + line, signer_.sign(bytes_of("version 0.1\n")), "подпись не сошлась — отклонено"},
      {"wrong key", "0.1", "version 0.1\n" + line, other.sign(bytes_of("version 0.1\n" + line)),
       "подпись не сошлась — отклонено"},
      {"empty", "0.1", "version 0.1\n", {}, "пустой манифест обновления"},
      {"dot-dot", "0.1", "version 0.1\n" + line + publish("../evil", "x"), {}, "небезопасный путь в манифесте: ../evil"},
      {"absolute", "0.1", "version 0.1\n" + line + publish((root_ / "outside/x").string(), "x"), {},
       "небезопасный путь в манифесте: " + (root_ / "outside/x").string()},
      {"through a link", "0.1", "version 0.1\n" + line + publish("linked/x", "x"), {},
       "небезопасный путь в манифесте: linked/x"},
      {"current", "0.1", "version 0.1\n" + publish("lib/data.txt", "same"), {}, "файлы уже актуальны"},
      {"wrong size", "0.1", "version 0.1\n" + publish("Mavo", "new", 4), {}, "Mavo: неверный размер обновления"},
      {"wrong digest", "0.1", "version 0.1\n" + publish("Mavo", "new", {}, std::string(64, '0')), {},
       "Mavo: контрольная сумма не сошлась — отклонено"},
  };
  // The recursive listing does not follow the linked folder, so the loop checks the outside folder
  // separately.
  auto before = listing(install());
  for (const auto& c : cases) {
    release(c.version, c.manifest, c.signature);
    auto r = update();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    fs::remove_all(install() / kStagingFolder);  // a download failure leaves what it staged
    EXPECT_EQ(listing(install()), before) << c.name;
    EXPECT_TRUE(fs::is_empty(root_ / "outside")) << c.name;
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << c.name;
  }
  // The first nine characters show that the old script is still in place. A replaced file would
  // begin with "new".
  EXPECT_EQ(read_all(install() / "Mavo").substr(0, 9), "#!/bin/sh");
}

TEST_F(SelfUpdate, UnreachableOrBrokenReleaseDescription) {
  auto s = settings();
  s.endpoint = server_.url("/missing");  // 404 with an empty body: not JSON
  auto r = run(apply_portable_update(s, http_, nullptr));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("манифест повреждён: ")) << r.error();
  // Nothing is expected to listen on port 1, so the connection itself fails. The error differs
  // from the one for an answer that is not JSON.
  s.endpoint = "http://127.0.0.1:1/latest.json";
  r = run(apply_portable_update(s, http_, nullptr));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("манифест недоступен: ")) << r.error();
  // This is valid JSON with a newer version but without a portable part, which gets its own
  // message.
  server_.put("/latest.json", R"({"version":"1.0"})");
  EXPECT_EQ(update().error(), "портативное обновление не опубликовано");
}

TEST_F(SelfUpdate, ScreenShareProgramIsFetchedIntoModules) {
  std::string program = "screen share program";
  // The entry that climbs out comes first and has a different body. If it were chosen, the content
  // check below or the check for a file in root_ would fail.
  release("9.9", "version 9.9\n" + publish("../mavo-screenshare", "evil") + publish("mavo-screenshare", program));
  auto r = run(screenshare_ensure(settings(), http_));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_all(install() / "modules/mavo-screenshare"), program);
  // The download goes through a ".part" name, and none may be left once the program is in place.
  EXPECT_FALSE(fs::exists(install() / "modules/mavo-screenshare.part"));
  EXPECT_FALSE(fs::exists(root_ / "mavo-screenshare"));
  EXPECT_EQ(fs::status(install() / "modules").permissions() & fs::perms::all, fs::perms::owner_all);

  // Present now: no request is made and the file is kept.
  int before = server_.requests();
  // The new release carries a different body, so the unchanged file and request count show that
  // presence alone decides and the digest is not compared again.
  release("9.9", "version 9.9\n" + publish("mavo-screenshare", "newer"));
  r = run(screenshare_ensure(settings(), http_));
  ASSERT_TRUE(r);
  EXPECT_EQ(server_.requests(), before);
  EXPECT_EQ(read_all(install() / "modules/mavo-screenshare"), program);
}

TEST_F(SelfUpdate, ScreenShareRefusals) {
  fs::create_directories(root_ / "outside");
  // Unlike an update, no newer version is required here, but the version in latest.json must equal
  // the manifest's text exactly: "v1" against "1" fails. The wrong-size case states 2 bytes for a
  // body of 1.
  struct Case {
    const char* name;
    std::string manifest;
    std::string version;
    std::string error;
  } cases[] = {
      {"only unsafe", "version 1\n" + publish("../mavo-screenshare", "x"), "1",
       "сайдкар захвата экрана отсутствует в манифесте"},
      {"no files", "version 1\n", "1", "сайдкар захвата экрана отсутствует в манифесте"},
      {"version text differs", "version 1\n" + publish("mavo-screenshare", "x"), "v1",
       "версия манифеста не совпала с latest.json"},
      {"wrong size", "version 1\n" + publish("mavo-screenshare", "x", 2), "1", "неверный размер сайдкара"},
      {"wrong digest", "version 1\n" + publish("modules/mavo-screenshare", "x", {}, std::string(64, 'a')), "1",
       "контрольная сумма сайдкара не сошлась — отклонено"},
  };
  for (const auto& c : cases) {
    release(c.version, c.manifest);
    auto r = run(screenshare_ensure(settings(), http_));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // A refused download must not leave even an empty modules folder behind.
    EXPECT_FALSE(fs::exists(install() / "modules")) << c.name;
  }
  // "modules" as a link out of the installation is refused before writing.
  fs::create_directory_symlink(root_ / "outside", install() / "modules");
  // This manifest is valid, so the link is the one thing that can make the call fail.
  release("1", "version 1\n" + publish("mavo-screenshare", "x"));
  auto r = run(screenshare_ensure(settings(), http_));
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

}  // namespace
}  // namespace mavo::desktop

namespace mavo::desktop {
namespace {

// A loopback port that records whether anything connected to it.
class Listener {
 public:
  Listener() {
    // Non-blocking mode lets connected() answer at once when nobody is waiting; a blocking accept
    // would hang the test.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The zeroed address leaves the port at 0, which asks the kernel for a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // After bind, getsockname tells which port was chosen. It comes in network byte order, hence
    // the ntohs below.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string at(const std::string& scheme, const std::string& path = "/x") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // A connection made and closed still waits in the backlog.
  bool connected() const {
    // Each call takes one waiting connection off the queue. With nobody waiting accept4 fails, and
    // this reads as not connected.
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(UpdateAddresses, OnlyHttpsAndInTestBuildsLoopbackHttp) {
  // Plain http passes for loopback hosts alone, by number, name or IPv6 address, because the test
  // servers speak it.
  for (const char* ok : {"https://dl.mavo.app/dl/latest.json", "http://127.0.0.1:8080/latest.json", "http://localhost/a",
                         "http://[::1]:9/a"}) {
    EXPECT_TRUE(check_update_url(ok)) << ok;
  }
  // Two of these only look like loopback: in one the number is the beginning of a longer host
  // name, in the other it is the user part before "@". An upper-case scheme and an https address
  // without a host are refused too.
  for (const char* bad : {"gopher://127.0.0.1:70/_x", "dict://127.0.0.1:2628/d:x", "file:///etc/passwd",
                          "ftp://127.0.0.1/a", "http://dl.mavo.app/latest.json", "http://127.0.0.1.evil.example/a",
                          "http://127.0.0.1@evil.example/a", "HTTPS://dl.mavo.app/", "https://", "", "//127.0.0.1/a"}) {
    auto r = check_update_url(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("адрес обновления не по https: ")) << r.error();
  }
}

// latest.json is unsigned: whatever it names must not reach a service with chosen bytes.
TEST_F(SelfUpdate, ForeignSchemesInTheReleaseDescriptionAreRefusedBeforeAnyConnection) {
  Listener trap;
  // Three addresses lead to the listener, so a connection would be noticed there. The file address
  // and the remote http address have no listener and are judged by the error text.
  const std::vector<std::string> addresses = {trap.at("gopher", "/_SET%20pwned%201"), trap.at("dict", "/d:x:y"),
                                              "file:///etc/passwd", "http://updates.example.org/manifest.txt",
                                              trap.at("ftp")};
  for (const auto& address : addresses) {
    nlohmann::json latest = {{"version", "9.9.9"},
                             {"portable", {{"linux-x86_64", {{"manifest", address}, {"manifestSignature", "x"}}}}}};
    server_.put("/latest.json", latest.dump());
    // The signature "x" could never verify, but the error names the address, so the address is
    // checked before the signature matters.
    auto r = update();
    ASSERT_FALSE(r) << address;
    EXPECT_TRUE(r.error().starts_with("не скачать манифест: адрес обновления не по https")) << r.error();
    auto s = run(screenshare_ensure(settings(), http_));
    ASSERT_FALSE(s) << address;
    EXPECT_TRUE(s.error().starts_with("не скачать манифест: адрес обновления не по https")) << s.error();
    // The check is made within the loop so that a failure names the address that got through.
    EXPECT_FALSE(trap.connected()) << address << " reached the listener";
  }
  // A signed manifest's file addresses are held to the same rule.
  release("0.0.31", "version 0.0.31\nfile lib/data.txt " + sha256_hex(bytes_of("new")) + " 3 " + trap.at("gopher") + "\n");
  // The manifest is properly signed and its size and digest fit the text "new", so the address is
  // the one reason left to refuse it.
  auto r = update();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("адрес обновления не по https"), std::string::npos) << r.error();
  EXPECT_FALSE(trap.connected());
  // The refused entry names an installed file, which must keep its old content.
  EXPECT_EQ(read_all(install() / "lib/data.txt"), "same");
}

// The HTTP client speaks only http and https, whoever calls it.
TEST(HttpClientSchemes, OtherSchemesAreNeverSpoken) {
  // Here the requests go straight to the client, past the address check of the update code, so the
  // client has to refuse these schemes by itself.
  Listener trap;
  auto http = core::HttpClient::build({});
  ASSERT_TRUE(http);
  for (const auto& url : {trap.at("gopher", "/_x"), trap.at("dict", "/d:x"), trap.at("telnet", ""), trap.at("smtp", ""),
                          std::string("file:///etc/hostname")}) {
    auto r = (*http)->perform(core::http_get(url));
    EXPECT_FALSE(r) << url;
    // A failed request alone would not be enough: the client could have connected, sent its bytes
    // and failed afterwards.
    EXPECT_FALSE(trap.connected()) << url << " reached the listener";
  }
}

}  // namespace
}  // namespace mavo::desktop
