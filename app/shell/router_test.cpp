/*
 * Checks the router against the application's own table, built by
 * buildRouter(onboardingCompleted). That flag decides both the initial location and whether the
 * redirect rule is active. The tests cover which screen and shell each path reaches, the decoding
 * of path parameters, the onboarding redirect and its loop guard, and how go, push and back shape
 * the stack and its signals. They also check that a credential payload never reaches the log or
 * the display text, and how locations map to tab indices and tab labels.
 */
#include "shell/router.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QUrl>

#include <optional>

#include "core/console.h"
#include "core/gtest_qt_printers.h"
#include "shell/app_routes.h"

namespace app {
namespace {

// A missing key yields an empty string, so a not-found page compares equal to the empty screen and
// shell in the cases below.
QString screenOf(const QVariantMap& page) { return page.value(QStringLiteral("screen")).toString(); }
QString shellOf(const QVariantMap& page) { return page.value(QStringLiteral("shell")).toString(); }
// Reads the decoded value from the nested "params" map; an absent parameter gives an empty string.
QString paramOf(const QVariantMap& page, const char* name) {
  return page.value(QStringLiteral("params")).toMap().value(QString::fromLatin1(name)).toString();
}

struct RouteCase {
  const char* name;
  const char* location;
  const char* screen;  // empty: not found
  const char* shell;
};

// The edge cases show the matching rules. "/history/" still matches, but "/qr-import/" does not,
// because ":name" needs a non-empty segment. "/qr-import/a/b" has one segment too many, and
// "home/log" without a leading slash is not found. The location is kept as given, query included,
// as the third check shows.
TEST(RouterTest, RouteTableMatchesEveryPath) {
  const RouteCase cases[] = {
      {"onboarding", "/onboarding", "OnboardingScreen", ""},
      {"startup", "/startup", "ApiSetupScreen", ""},
      {"login", "/login", "LoginScreen", ""},
      {"signup", "/signup", "SignupScreen", ""},
      {"history", "/history", "HistoryScreen", ""},
      {"routing", "/settings/routing", "RoutingScreen", ""},
      {"qr import", "/qr-import/abc", "QrImportHandler", ""},
      {"connection tab", "/home/connection", "ConnectionScreen", "HomeScreen"},
      {"log tab", "/home/log", "LogScreen", "HomeScreen"},
      {"account tab", "/home/account", "AccountScreen", "HomeScreen"},
      {"settings tab", "/home/settings", "SettingsScreen", "HomeScreen"},
      {"about tab", "/home/about", "AboutScreen", "HomeScreen"},
      {"query ignored", "/home/log?x=1", "LogScreen", "HomeScreen"},
      {"trailing slash", "/history/", "HistoryScreen", ""},
      {"root", "/", "", ""},
      {"home alone", "/home", "", ""},
      {"unknown", "/nowhere", "", ""},
      {"qr import without payload", "/qr-import/", "", ""},
      {"qr import with two segments", "/qr-import/a/b", "", ""},
      {"relative", "home/log", "", ""},
      {"empty", "", "", ""},
  };
  // With onboarding completed the redirect leaves every location where it is, unknown ones too, so
  // only matching is under test here.
  std::unique_ptr<Router> router = buildRouter(true);
  for (const RouteCase& c : cases) {
    const QVariantMap page = router->resolve(QString::fromUtf8(c.location));
    EXPECT_EQ(screenOf(page), QString::fromUtf8(c.screen)) << c.name;
    EXPECT_EQ(shellOf(page), QString::fromUtf8(c.shell)) << c.name;
    EXPECT_EQ(page.value(QStringLiteral("location")).toString(), QString::fromUtf8(c.location)) << c.name;
  }
}

TEST(RouterTest, PathParameterIsDecodedWithItsSlashesAndPluses) {
  const char* payloads[] = {"abc", "a/b/c", "a+b==", "x y", "%41", "ü/+/%"};
  std::unique_ptr<Router> router = buildRouter(true);
  for (const char* payload : payloads) {
    const QString text = QString::fromUtf8(payload);
    // Each payload becomes a single segment. For example, "a/b/c" turns into "a%2Fb%2Fc", and the
    // literal "%41" turns into "%2541". Because the value is decoded exactly once, the parameter
    // comes back as the original text and not as a twice-decoded one.
    const QString location = QStringLiteral("/qr-import/") + QString::fromUtf8(QUrl::toPercentEncoding(text));
    const QVariantMap page = router->resolve(location);
    EXPECT_EQ(screenOf(page), QStringLiteral("QrImportHandler")) << payload;
    EXPECT_EQ(paramOf(page, "encrypted"), text) << payload;
  }
}

struct RedirectCase {
  const char* name;
  bool onboardingCompleted;
  const char* location;
  const char* reached;
};

// While onboarding is due, every target goes to "/onboarding", including unknown paths and
// "/onboarding?x", which reaches the bare path. Once onboarding is done, nothing is redirected.
TEST(RouterTest, RedirectRuleSendsEverythingToOnboardingUntilCompleted) {
  const RedirectCase cases[] = {
      {"due: onboarding stays", false, "/onboarding", "/onboarding"},
      {"due: startup", false, "/startup", "/onboarding"},
      {"due: a tab", false, "/home/connection", "/onboarding"},
      {"due: unknown", false, "/nowhere", "/onboarding"},
      {"due: onboarding with a query", false, "/onboarding?x", "/onboarding"},
      {"done: onboarding", true, "/onboarding", "/onboarding"},
      {"done: startup", true, "/startup", "/startup"},
      {"done: unknown", true, "/nowhere", "/nowhere"},
  };
  for (const RedirectCase& c : cases) {
    // A fresh router for each case, because the onboarding state is fixed when the router is
    // built.
    std::unique_ptr<Router> router = buildRouter(c.onboardingCompleted);
    EXPECT_EQ(router->resolve(QString::fromUtf8(c.location)).value(QStringLiteral("location")).toString(),
              QString::fromUtf8(c.reached))
        << c.name;
  }
}

TEST(RouterTest, InitialLocationFollowsOnboarding) {
  EXPECT_EQ(buildRouter(true)->initialLocation(), QStringLiteral("/startup"));
  EXPECT_EQ(buildRouter(false)->initialLocation(), QStringLiteral("/onboarding"));
  std::unique_ptr<Router> router = buildRouter(true);
  router->start();
  // start builds the stack only once; a second call would otherwise replace or grow it.
  router->start();  // a second start keeps the stack
  EXPECT_EQ(router->location(), QStringLiteral("/startup"));
  EXPECT_EQ(router->depth(), 1);
}

// The rule alternates between "/a" and "/b" forever. Redirection must stop after a bounded number
// of calls (at most 8 here) and still leave exactly one page on the stack.
TEST(RouterTest, RedirectsThatNeverSettleStop) {
  RouteTable routes;
  routes.add({QStringLiteral("/a"), QStringLiteral("A")});
  int calls = 0;
  Router router(routes, QStringLiteral("/a"), [&calls](const QString& location) -> std::optional<QString> {
    ++calls;
    return location == u"/a" ? QStringLiteral("/b") : QStringLiteral("/a");
  });
  router.go(QStringLiteral("/a"));
  EXPECT_LE(calls, 8);
  EXPECT_EQ(router.depth(), 1);
}

// Signal trace: go gives replaced 1, push gives pushed 1, and back gives popped 1. The refused
// back emits nothing. The second push gives pushed 2 and the final go gives replaced 2, dropping
// the pushed page.
TEST(RouterTest, GoReplacesPushStacksBackClosesButNeverTheLast) {
  std::unique_ptr<Router> router = buildRouter(true);
  QSignalSpy replaced(router.get(), &Router::replaced);
  QSignalSpy pushed(router.get(), &Router::pushed);
  QSignalSpy popped(router.get(), &Router::popped);

  router->go(QStringLiteral("/home/connection"));
  router->push(QStringLiteral("/history"));
  EXPECT_EQ(router->depth(), 2);
  EXPECT_EQ(router->location(), QStringLiteral("/history"));
  EXPECT_TRUE(router->back());
  EXPECT_EQ(router->location(), QStringLiteral("/home/connection"));
  EXPECT_FALSE(router->back());  // the tab page cannot be closed
  EXPECT_EQ(router->depth(), 1);

  router->push(QStringLiteral("/settings/routing"));
  router->go(QStringLiteral("/home/log"), QStringLiteral("extra"));
  EXPECT_EQ(router->depth(), 1);
  EXPECT_EQ(router->currentPage().value(QStringLiteral("extra")).toString(), QStringLiteral("extra"));
  EXPECT_EQ(replaced.count(), 2);
  EXPECT_EQ(pushed.count(), 2);
  EXPECT_EQ(popped.count(), 1);
}

TEST(RouterTest, CredentialPayloadIsNeverLoggedNorShown) {
  QStringList lines;
  // Captures every console line, and restores the previous sink before any assertion can return
  // early.
  ConsoleSink previous = setConsoleSink([&lines](const QString& line) { lines.append(line); });
  std::unique_ptr<Router> router = buildRouter(true);
  const QString location = QStringLiteral("/qr-import/SECRETPAYLOAD%2Bx");
  router->go(location);
  router->go(QStringLiteral("/nowhere"));
  setConsoleSink(previous);

  EXPECT_EQ(router->displayLocation(location), QStringLiteral("/qr-import/<hidden>"));
  EXPECT_EQ(router->displayLocation(QStringLiteral("/home/log")), QStringLiteral("/home/log"));
  // One line for each go. The second shows that an unmatched location is logged with a "(no
  // route)" marker.
  ASSERT_EQ(lines.size(), 2);
  EXPECT_FALSE(lines.join(u'\n').contains(u"SECRET")) << lines.join(u'\n').toStdString();
  EXPECT_TRUE(lines[1].contains(u"/nowhere (no route)"));
}

struct TabCase {
  const char* location;
  int index;
};

// Only the exact tab paths have their own index. Every other location, including "/home/log?x"
// with a query, gives 0. tabPath answers empty outside 0 to 4.
TEST(AppRoutesTest, TabIndexOfEveryLocation) {
  const TabCase cases[] = {
      {"/home/connection", 0}, {"/home/log", 1}, {"/home/account", 2}, {"/home/settings", 3},
      {"/home/about", 4},      {"/history", 0},  {"/", 0},             {"", 0},
      {"/home/log?x", 0},
  };
  for (const TabCase& c : cases) {
    EXPECT_EQ(AppRoutes::tabIndexFor(QString::fromUtf8(c.location)), c.index) << c.location;
  }
  const QStringList labels{"Connect", "Log", "Account", "Settings", "About"};
  ASSERT_EQ(AppRoutes::tabs().size(), labels.size());
  for (qsizetype i = 0; i < labels.size(); ++i) EXPECT_EQ(AppRoutes::tabs()[i].label, labels[i]);
  EXPECT_EQ(AppRoutes::tabPath(5), QString());
  EXPECT_EQ(AppRoutes::tabPath(-1), QString());
}

}  // namespace
}  // namespace app
