#include "platform/link_channel.h"

#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QSignalSpy>
#include <QUuid>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "models/gtest_qt_printers.h"
#include "platform/test_event_loop.h"

namespace app {
namespace {

QString uniqueName() { return QStringLiteral("varnel-link-test-") + QUuid::createUuid().toString(QUuid::Id128); }

// Runs `work` on another thread while the event loop of this one keeps
// running (the channel's receiving end lives on it) until the work is done.
// The receiver is never starved by a join that comes too early.
void runBesideEventLoop(const std::function<void()>& work) {
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    work();
    finished = true;
  });
  EXPECT_TRUE(test::spinUntil([&] { return finished.load(); }, 30000));
  worker.join();
}

// Sends from another thread so that the receiving event loop keeps running.
bool sendFromThread(const QString& link, const QString& name) {
  bool sent = false;
  runBesideEventLoop([&] { sent = LinkChannel::send(link, name); });
  return sent;
}

TEST(LinkChannelTest, LinksReachTheRunningInstanceAndOthersAreDropped) {
  const QString name = uniqueName();
  LinkChannel channel(name);
  ASSERT_TRUE(channel.listen());
  QSignalSpy received(&channel, &LinkChannel::linkReceived);

  struct Case {
    const char* name;
    QString text;
    bool accepted;
  } cases[] = {
      {"link", QStringLiteral("xxkelvra://abc+/=="), true},
      {"link with blanks", QStringLiteral("  xxkelvra://x  "), true},
      {"other scheme", QStringLiteral("https://example.invalid/"), false},
      {"plain text", QStringLiteral("hello"), false},
      {"too long", QStringLiteral("xxkelvra://") + QString(LinkChannel::kMaxLinkBytes, u'a'), false},
  };
  for (const Case& c : cases) {
    received.clear();
    sendFromThread(c.text, name);
    test::spinUntil([&] { return !received.isEmpty(); }, c.accepted ? 3000 : 200);
    EXPECT_EQ(received.size(), c.accepted ? 1 : 0) << c.name;
    if (c.accepted && !received.isEmpty()) EXPECT_EQ(received[0][0].toString(), c.text.trimmed()) << c.name;
  }
}

TEST(LinkChannelTest, ASecondInstanceDoesNotTakeTheChannel) {
  const QString name = uniqueName();
  LinkChannel first(name);
  ASSERT_TRUE(first.listen());
  LinkChannel second(name);
  bool listened = true;
  runBesideEventLoop([&] { listened = second.listen(); });
  EXPECT_FALSE(listened);
  EXPECT_FALSE(LinkChannel::send(QStringLiteral("xxkelvra://a"), uniqueName(), 200));  // nobody listens
}

TEST(LinkChannelTest, AnUnterminatedFloodIsCutOff) {
  const QString name = uniqueName();
  LinkChannel channel(name);
  ASSERT_TRUE(channel.listen());
  QSignalSpy received(&channel, &LinkChannel::linkReceived);
  bool cut = false;
  runBesideEventLoop([&] {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(2000)) return;
    const QByteArray chunk(8192, 'x');
    for (int i = 0; i < 64 && socket.state() == QLocalSocket::ConnectedState; ++i) {
      socket.write(chunk);
      socket.waitForBytesWritten(200);
    }
    cut = socket.state() != QLocalSocket::ConnectedState || socket.waitForDisconnected(2000);
  });
  EXPECT_TRUE(cut);
  EXPECT_TRUE(received.isEmpty());
}

TEST(LinkChannelTest, AnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const QString name = uniqueName();
  LinkChannel channel(name);
  ASSERT_TRUE(channel.listen());
  QSignalSpy received(&channel, &LinkChannel::linkReceived);
  const pid_t child = ::fork();
  if (child == 0) {
    // The user "nobody"; the channel refuses it whether the socket's mode or
    // the peer check stops it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(LinkChannel::send(QStringLiteral("xxkelvra://intruder"), name, 1000) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  test::spinUntil([&] { return !received.isEmpty(); }, 1500);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(received.isEmpty());
  EXPECT_NE(WEXITSTATUS(status), 3);
}

}  // namespace
}  // namespace app
