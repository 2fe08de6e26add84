/*
 * Runs the single-instance hand-over across real Unix sockets, then checks the launcher, URL
 * handler and autostart entries written below temporary XDG folders. The first acquire owns the
 * socket; a later one sends its arguments and working folder and counts as handed over only once
 * the owner has answered. Sender and owner therefore run on different threads here. Raw sockets
 * play the owners that have ended and the senders of malformed messages.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "mavo/desktop/platform/desktop_files.h"
#include "platform/single_instance.h"
#include "test_support.h"

namespace mavo::desktop {
namespace {
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SingleInstance, SecondStartHandsOverAndStaleSocketsAreTakenOver) {
  test::TempDir dir;
  fs::path sock = dir.path() / "instance.sock";
  auto first = SingleInstance::acquire(sock, {{"/bin/Mavo"}, "/"});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->first, SingleInstance::Role::Primary);
  auto& primary = first->second;

  std::optional<InstanceMessage> got;
  std::thread reader([&] {
    // accept_one has to run while the second acquire is waiting for its answer. It is retried
    // because it yields nothing until a message is there: 200 tries 10 ms apart, about two
    // seconds.
    for (int i = 0; i < 200 && !got; ++i) {
      got = primary->accept_one();
      if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // A newline also ends a message on the socket, so the one inside this argument must be escaped
  // and restored, like the quotes.
  auto second = SingleInstance::acquire(sock, {{"/bin/Mavo", "mavo://market-login/v1?x=\"1\"\n"}, "/home/u"});
  reader.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, SingleInstance::Role::Handed);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args, (std::vector<std::string>{"/bin/Mavo", "mavo://market-login/v1?x=\"1\"\n"}));
  EXPECT_EQ(got->cwd, "/home/u");

  // A program that ended left its socket behind: the next start takes the name over.
  primary.reset();
  {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock.c_str());
    // bind fails on a path that exists, so this also shows that resetting the primary removed its
    // socket file. Closing a raw socket leaves the file behind.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(s);  // bound, never listening
  }
  auto third = SingleInstance::acquire(sock, {{"/bin/Mavo"}, "/"});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first, SingleInstance::Role::Primary);
}

// A program that is ending still has its socket open: a start that meets it must not
// take the connection for a hand-over and quit, or no window opens at all.
TEST(SingleInstance, AnInstanceThatEndsWithoutAnsweringTookNothing) {
  test::TempDir dir;
  fs::path sock = dir.path() / "instance.sock";
  // The caller closes the returned descriptor. The name must be free at each call, so the instance
  // gained in the first half is reset before the second half binds again.
  auto listen_at = [&] {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock.c_str());
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s, 8), 0);
    return s;
  };
  // On a listener, readable means a pending connection; on an accepted socket, data or the end of
  // the stream.
  auto connection_waits = [](int s) {
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, 30'000) > 0;
  };

  // The message reaches it, unread, and it ends: the start becomes the instance.
  int ending = listen_at();
  std::optional<decltype(SingleInstance::acquire(sock, {}))> started;
  std::thread start([&] { started = SingleInstance::acquire(sock, {{"/bin/Mavo"}, "/"}); });
  EXPECT_TRUE(connection_waits(ending));
  int unread = ::accept(ending, nullptr, nullptr);
  // Peeking leaves the bytes queued, so the socket closes with the message unread; the newline
  // shows that all of it had arrived.
  for (char peek[4096]; connection_waits(unread);) {
    ssize_t n = ::recv(unread, peek, sizeof peek, MSG_PEEK);
    if (n <= 0 || std::memchr(peek, '\n', static_cast<size_t>(n))) break;
  }
  ::close(unread);
  ::close(ending);
  start.join();
  ASSERT_TRUE(started && *started) << (started ? (*started).error() : "");
  EXPECT_EQ((*started)->first, SingleInstance::Role::Primary);
  (*started)->second.reset();

  // It reads the message and ends before its answer: nothing was handed over.
  int reader = listen_at();
  std::optional<bool> handed;
  std::thread hand([&] { handed = SingleInstance::hand_over(sock, {{"/bin/Mavo"}, "/"}); });
  EXPECT_TRUE(connection_waits(reader));
  int c = ::accept(reader, nullptr, nullptr);
  char buf[4096];
  // Reads until the sender ends its writing side. The close that follows, without an answer, must
  // count as a failed hand-over.
  while (::read(c, buf, sizeof buf) > 0) {
  }
  ::close(c);
  hand.join();
  ::close(reader);
  EXPECT_EQ(handed, false);
}

TEST(SingleInstance, GarbageAndOversizedMessagesAreDropped) {
  test::TempDir dir;
  fs::path sock = dir.path() / "s";
  auto first = SingleInstance::acquire(sock, {{}, ""});
  ASSERT_TRUE(first && first->first == SingleInstance::Role::Primary);
  for (std::string payload : {std::string("not json\n"), std::string("{\"args\": [1], \"cwd\": \"/\"}\n"),
                              std::string(2 << 20, 'x') + "\n", std::string("{\"args\":[]}")}) {
    // A payload of 2 MiB may fill the socket buffer and block until the owner reads or closes,
    // hence the thread. MSG_NOSIGNAL turns an early close into an error instead of a SIGPIPE that
    // ends the test program.
    std::thread writer([&] {
      int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strcpy(a.sun_path, sock.c_str());
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        (void)::send(c, payload.data(), payload.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
      }
      ::close(c);
    });
    std::optional<InstanceMessage> m;
    bool accepted = false;
    // accepted is set only after poll reports a connection, so an empty m means a dropped message,
    // not a writer that never came. The limit is 300 polls of 20 ms, about six seconds.
    for (int i = 0; i < 300 && !accepted; ++i) {
      pollfd p{first->second->fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        m = first->second->accept_one();
        accepted = true;
      }
    }
    writer.join();
    EXPECT_TRUE(accepted);
    EXPECT_FALSE(m) << payload.substr(0, 40);
  }
  // An argument that is not valid UTF-8 must not break the encoding; only the number of arguments
  // is checked, not their bytes.
  EXPECT_EQ(decode_instance_message(encode_instance_message({{"a", "\xff"}, "/"}).substr(0, 200))->args.size(), 2u);
}

TEST(DesktopFiles, ExecLinesQuoteEveryPath) {
  EXPECT_EQ(*desktop_exec("/usr/bin/Mavo", "%u"), "\"/usr/bin/Mavo\" %u");
  EXPECT_EQ(*desktop_exec("/opt/My Apps/Mavo", ""), "\"/opt/My Apps/Mavo\"");
  // Quote, backtick, dollar and backslash are escaped, then the backslashes doubled.
  EXPECT_EQ(*desktop_exec("/x/a\"b`c$d\\e", ""), "\"/x/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e\"");
  // A percent sign starts a field code in an Exec line, so one in the path is doubled while the %u
  // argument stays bare.
  EXPECT_EQ(*desktop_exec("/x/100%/Mavo", "%u"), "\"/x/100%%/Mavo\" %u");
  // A newline would start another key in the entry, so the path is refused, not escaped.
  EXPECT_FALSE(desktop_exec("/x/a\nExec=/bin/sh", ""));
  EXPECT_FALSE(desktop_exec("/x/\xff", ""));
}

TEST(DesktopFiles, LauncherOnceHandlerAlwaysAndAutostart) {
  test::TempDir dir;
  setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  ASSERT_TRUE(ensure_launcher_entry("/first/Mavo"));
  // The second call succeeds but leaves the entry alone: the first path stays in it.
  ASSERT_TRUE(ensure_launcher_entry("/second/Mavo"));
  EXPECT_NE(read_file(dir.path() / "data/applications/Mavo.desktop").find("Exec=env MAVO_APP_LOCK=1 \"/first/Mavo\""), std::string::npos);

  fs::create_directories(dir.path() / "config");
  {
    std::ofstream out(dir.path() / "config/mimeapps.list");
    out << "[Added Associations]\ntext/plain=editor.desktop;\n[Default Applications]\nx-scheme-handler/mavo=old.desktop\n"
           "x-scheme-handler/http=browser.desktop\n";
  }
  ASSERT_TRUE(register_url_scheme("/second/Mavo", "mavo"));
  // Registering again must not add a second line: the old default is replaced in place and the
  // other entries keep their order.
  ASSERT_TRUE(register_url_scheme("/second/Mavo", "mavo"));
  std::string list = read_file(dir.path() / "config/mimeapps.list");
  EXPECT_EQ(list,
            "[Added Associations]\ntext/plain=editor.desktop;\n[Default Applications]\n"
            "x-scheme-handler/mavo=mavo-url-handler.desktop\nx-scheme-handler/http=browser.desktop\n");
  std::string handler = read_file(dir.path() / "data/applications/mavo-url-handler.desktop");
  EXPECT_NE(handler.find("Exec=\"/second/Mavo\" %u\n"), std::string::npos);
  EXPECT_NE(handler.find("MimeType=x-scheme-handler/mavo;\n"), std::string::npos);

  EXPECT_EQ(autostart_is_enabled(), false);
  ASSERT_TRUE(autostart_enable("/second/Mavo"));
  EXPECT_EQ(autostart_is_enabled(), true);
  ASSERT_TRUE(autostart_disable());
  EXPECT_EQ(autostart_is_enabled(), false);
  // Disabling what is already off counts as success.
  ASSERT_TRUE(autostart_disable());
}

}  // namespace
}  // namespace mavo::desktop
