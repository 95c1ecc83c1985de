// The window and router loaded headless: the frames of the start, the
// home frame's layout and tabs, the not-found page and deep links.

#include <QFont>
#include <QImage>
#include <QQuickItem>
#include <QUrl>

#include <cstdlib>

#include "core/gtest_qt_printers.h"
#include "l10n/app_localizations.h"
#include "screens/contrast_check.h"
#include "shell/qml_test_support.h"
#include "shell/router.h"

namespace app {
namespace {

using test::ShellFixture;

class ShellTest : public ShellFixture {
 protected:
  void completeOnboardingBeforehand() { ASSERT_TRUE(preferences.setBool(u"onboarding_completed", true).ok()); }
};

TEST_F(ShellTest, FirstRunShowsOnlyOnboardingWithoutRouterOrTheme) {
  startShell(QStringLiteral("xxkelvra://payload"));
  EXPECT_EQ(application->phase(), VarnelApp::Onboarding);
  EXPECT_EQ(application->router(), nullptr);
  EXPECT_FALSE(application->hasPendingLink());  // the launch link is not examined
  EXPECT_EQ(application->theme(), nullptr);
  EXPECT_NE(find("onboardingFrame"), nullptr);
  EXPECT_EQ(find("routerStack"), nullptr);
}

TEST_F(ShellTest, CompletingOnboardingStoresItAndStartsAtStartup) {
  startShell();
  application->completeOnboarding();
  settle();
  EXPECT_EQ(preferences.getBool(u"onboarding_completed"), true);
  ASSERT_NE(application->router(), nullptr);
  EXPECT_EQ(application->router()->location(), QStringLiteral("/startup"));
  EXPECT_NE(waitFor("routerStack"), nullptr);
}

// The frames before the main one are English only; the main frame takes the
// default locale's language when it is one of "en" and "ja", else English.
TEST_F(ShellTest, TheMainFrameTakesTheLanguageOfTheLocale) {
  const std::pair<const char*, const char*> cases[] = {{"ja_JP", "ja"}, {"en_US", "en"}, {"fr_FR", "en"}};
  const QLocale before;
  for (const auto& [locale, language] : cases) {
    SCOPED_TRACE(locale);
    TearDown();
    QLocale::setDefault(QLocale(QString::fromLatin1(locale)));
    startShell();
    EXPECT_EQ(application->language(), QStringLiteral("en"));
    application->completeOnboarding();
    settle();
    EXPECT_EQ(application->language(), QString::fromLatin1(language));
    EXPECT_EQ(application->localizations()->localeName(), QString::fromLatin1(language));
    ASSERT_TRUE(preferences.remove(u"onboarding_completed").ok());
  }
  QLocale::setDefault(before);
}

TEST_F(ShellTest, LaterRunStartsAtStartup) {
  completeOnboardingBeforehand();
  startShell(QStringLiteral("/"));
  EXPECT_EQ(application->phase(), VarnelApp::Main);
  EXPECT_EQ(application->router()->location(), QStringLiteral("/startup"));
  EXPECT_NE(application->theme(), nullptr);
}

struct WidthCase {
  int width;
  bool rail;
};

TEST_F(ShellTest, HomeFrameLayoutFollowsTheWidth) {
  completeOnboardingBeforehand();
  startShell();
  application->router()->go(QStringLiteral("/home/log"));
  settle();
  for (WidthCase c : {WidthCase{719, false}, WidthCase{720, true}, WidthCase{1200, true}, WidthCase{400, false}}) {
    resizeWindow(c.width, 700);
    EXPECT_EQ(find("navigationRail") != nullptr, c.rail) << c.width;
    EXPECT_EQ(find("railLogo") != nullptr, c.rail) << c.width;
    EXPECT_EQ(find("themeToggle") != nullptr, c.rail) << c.width;
    EXPECT_EQ(find("navigationBar") != nullptr, !c.rail) << c.width;
  }
}

TEST_F(ShellTest, TabsSwapThePageInsideOneHomeFrame) {
  completeOnboardingBeforehand();
  startShell();
  resizeWindow(1000, 700);
  application->router()->go(QStringLiteral("/home/connection"));
  settle();
  QObject* frame = waitFor("homeScreen");
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(property(frame, "currentTabIndex").toInt(), 0);
  click(find("railTab3"));
  EXPECT_EQ(application->router()->location(), QStringLiteral("/home/settings"));
  EXPECT_EQ(find("homeScreen"), frame);  // the same frame
  EXPECT_EQ(property(frame, "currentTabIndex").toInt(), 3);
  EXPECT_TRUE(application->trayNavigationInstalled());

  // A page pushed over a tab closes with back; the tab page itself stays.
  application->router()->push(QStringLiteral("/history"));
  settle();
  EXPECT_EQ(application->router()->depth(), 2);
  EXPECT_TRUE(application->router()->back());
  EXPECT_FALSE(application->router()->back());
  settle();
  EXPECT_EQ(application->router()->location(), QStringLiteral("/home/settings"));
}

TEST_F(ShellTest, ThemeToggleCyclesAndShowsTheMode) {
  completeOnboardingBeforehand();
  startShell();
  resizeWindow(1000, 700);
  application->router()->go(QStringLiteral("/home/about"));
  settle();
  QObject* toggle = waitFor("themeToggle");
  ASSERT_NE(toggle, nullptr);
  const char* tips[] = {"Theme: Dark", "Theme: Light", "Theme: System"};
  for (const char* tip : tips) {
    click(toggle);
    EXPECT_EQ(property(toggle, "tipText").toString(), QString::fromLatin1(tip));
  }
  EXPECT_EQ(preferences.getString(u"theme_mode"), QStringLiteral("system"));
}

// Below 720 pixels of window width the connection screen's title bar has
// the theme button (the home frame has no rail then); it shows and changes
// the theme mode like the rail's.
TEST_F(ShellTest, ConnectionTitleBarThemeButtonBelowTheRailsWidth) {
  completeOnboardingBeforehand();
  startShell();
  application->router()->go(QStringLiteral("/home/connection"));
  settle();
  for (int width : {720, 760, 808, 1000}) {
    resizeWindow(width, 700);
    EXPECT_EQ(find("themeButton"), nullptr) << width;
  }
  resizeWindow(719, 700);
  QObject* button = waitFor("themeButton");
  ASSERT_NE(button, nullptr);
  const std::pair<const char*, const char*> steps[] = {
      {"Theme: Dark", "dark_mode"}, {"Theme: Light", "light_mode"}, {"Theme: System", "brightness_auto"}};
  EXPECT_EQ(property(button, "tipText").toString(), QStringLiteral("Theme: System"));
  for (const auto& [tip, icon] : steps) {
    click(button);
    EXPECT_EQ(property(button, "tipText").toString(), QString::fromLatin1(tip));
    EXPECT_EQ(property(property(button, "contentItem").value<QObject*>(), "name").toString(), QString::fromLatin1(icon));
  }
  EXPECT_EQ(preferences.getString(u"theme_mode"), QStringLiteral("system"));
}

// Labels show as written: the controls' style would put them in capitals.
TEST_F(ShellTest, ButtonLabelsAreNotCapitalised) {
  startShell();
  QObject* skip = waitFor("onboardingSkip");
  ASSERT_NE(skip, nullptr);
  EXPECT_EQ(property(skip, "font").value<QFont>().capitalization(), QFont::MixedCase);
  application->completeOnboarding();
  settle();
  application->router()->go(QStringLiteral("/nowhere"));
  QObject* back = waitFor("notFoundBack");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(property(back, "font").value<QFont>().capitalization(), QFont::MixedCase);
}

// In the dark theme the rail has the colour of the tab page beside it.
TEST_F(ShellTest, TheRailMatchesThePageInDark) {
  completeOnboardingBeforehand();
  ASSERT_TRUE(preferences.setString(u"theme_mode", QStringLiteral("dark")).ok());
  startShell();
  resizeWindow(1000, 700);
  application->router()->go(QStringLiteral("/home/about"));
  settle();
  QQuickItem* rail = qobject_cast<QQuickItem*>(waitFor("navigationRail"));
  ASSERT_NE(rail, nullptr);
  const QImage image = window()->grabWindow();
  // The tab page's gradient starts at its top-left corner, beside the rail.
  const QColor railColour = image.pixelColor(int(rail->width()) / 2, 2);
  const QColor page = image.pixelColor(int(rail->width()) + 3, 2);
  EXPECT_LE(std::abs(railColour.red() - page.red()) + std::abs(railColour.green() - page.green()) +
                std::abs(railColour.blue() - page.blue()),
            9)
      << railColour.name().toStdString() << " beside " << page.name().toStdString();
}

// The home frame's rail and bar, the title bar's theme button and a tab
// page beside them: every text and icon readable in both themes at both
// widths, and every label as written.
TEST_F(ShellTest, TheHomeFrameIsReadableInBothThemes) {
  completeOnboardingBeforehand();
  for (const char* mode : {"light", "dark"}) {
    TearDown();
    ASSERT_TRUE(preferences.setString(u"theme_mode", QString::fromLatin1(mode)).ok());
    startShell();
    for (const char* tab : {"/home/connection", "/home/settings", "/home/about"}) {
      application->router()->go(QString::fromLatin1(tab));
      for (int width : {420, 1000}) {
        resizeWindow(width, 760);
        settle();
        test::ContrastCheck check(window(), window()->grabWindow());
        const std::string where = std::string(mode) + " " + tab + " at " + std::to_string(width);
        for (const test::Finding& f : check.findings()) {
          ADD_FAILURE() << where << ": " << f.what.toStdString() << " is " << f.ratio << ":1, needs " << f.needed << ":1";
        }
        for (const QString& text : check.recased()) {
          ADD_FAILURE() << where << ": " << text.toStdString() << " is not shown as written";
        }
        for (const QString& icon : check.unknownIcons()) {
          ADD_FAILURE() << where << ": " << icon.toStdString() << " is no icon of the icon font";
        }
        for (const QString& text : check.unpinnedFonts(test::programFamilies())) {
          ADD_FAILURE() << where << ": " << text.toStdString() << " is in a family the program does not name";
        }
        EXPECT_GT(check.measured(), 5) << where;
      }
    }
  }
}

TEST_F(ShellTest, UnknownLocationShowsNotFoundWithoutThePayload) {
  completeOnboardingBeforehand();
  startShell();
  application->router()->go(QStringLiteral("/nowhere"));
  settle();
  QObject* shown = waitFor("notFoundLocation");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(property(shown, "text").toString(), QStringLiteral("/nowhere"));
}

struct LinkCase {
  const char* name;
  const char* link;
  bool handled;
  const char* payload;  // the login's extra value
};

// Links wait while the start-up screen provisions; once it has moved on (here
// to "/signup"), a link with a payload opens "/qr-import/..." and then
// "/login" with the payload, once.
TEST_F(ShellTest, LaunchLinkOpensLoginWithThePayloadOnceStartupHasMovedOn) {
  const LinkCase cases[] = {
      {"plain payload", "xxkelvra://abcDEF", true, "abcDEF"},
      {"slashes and pluses", "xxkelvra://a/b+c==", true, "a/b+c=="},
      {"three slashes", "xxkelvra:///xyz", true, "xyz"},
      {"root only", "/", false, ""},
      {"other scheme", "https://example.invalid/x", false, ""},
      {"empty payload", "xxkelvra://", false, ""},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    completeOnboardingBeforehand();
    startShell(QString::fromUtf8(c.link));
    EXPECT_EQ(application->router()->location(), QStringLiteral("/startup"));
    EXPECT_EQ(application->hasPendingLink(), c.handled);
    application->router()->go(QStringLiteral("/signup"));
    const QString expected = c.handled ? QStringLiteral("/login") : QStringLiteral("/signup");
    ASSERT_TRUE(test::spinUntil([&] { return application->router()->location() == expected; }, 3000))
        << application->router()->location().toStdString();
    settle();
    EXPECT_EQ(application->router()->location(), expected);
    EXPECT_EQ(application->router()->currentPage().value(QStringLiteral("extra")).toString(),
              QString::fromUtf8(c.payload));
    EXPECT_FALSE(application->hasPendingLink());
    // The login screen asks before the link's credentials go anywhere.
    if (c.handled) {
      EXPECT_TRUE(test::spinUntil([&] { return property(find("linkConfirmDialog"), "opened").toBool(); }, 3000));
    }
  }
}

// A link that comes while onboarding is due, at launch or pushed, is
// ignored: after onboarding and the start-up the user lands where the
// start-up leads.
TEST_F(ShellTest, ALinkDuringOnboardingIsIgnored) {
  for (const char* launchLink : {"", "xxkelvra://launched"}) {
    SCOPED_TRACE(launchLink);
    TearDown();
    ASSERT_TRUE(preferences.remove(u"onboarding_completed").ok());
    startShell(QString::fromUtf8(launchLink));
    EXPECT_FALSE(application->receiveLink(QStringLiteral("xxkelvra://abc")));
    settle();
    EXPECT_EQ(application->router(), nullptr);
    EXPECT_NE(find("onboardingFrame"), nullptr);
    EXPECT_FALSE(application->hasPendingLink());

    application->completeOnboarding();
    settle();
    EXPECT_EQ(application->router()->location(), QStringLiteral("/startup"));
    application->router()->go(QStringLiteral("/home/connection"));
    test::spinUntil([] { return false; }, 300);
    EXPECT_EQ(application->router()->location(), QStringLiteral("/home/connection"));
  }
}

TEST_F(ShellTest, PushedLinkWhileRunningGoesToLogin) {
  completeOnboardingBeforehand();
  startShell();
  application->router()->go(QStringLiteral("/home/log"));
  EXPECT_FALSE(application->receiveLink(QStringLiteral("xxkelvra://p%2Fq")));
  ASSERT_TRUE(test::spinUntil([&] { return application->router()->location() == u"/login"; }, 3000));
  EXPECT_EQ(application->router()->currentPage().value(QStringLiteral("extra")).toString(),
            QStringLiteral("p%2Fq"));
  // A later link replaces nothing pending and is handled at once too.
  EXPECT_FALSE(application->receiveLink(QStringLiteral("other://x")));
  EXPECT_FALSE(application->hasPendingLink());
}

// A no to the link's question leads back to the page the user was on, with
// what lay under it; Escape says no as well.
TEST_F(ShellTest, DecliningALinkReturnsToThePageItCameIn) {
  struct Case {
    const char* name;
    const char* location;
    const char* pushed;  // a page over it, or none
    bool escape;
    bool launchLink;  // the program was started with the link
    bool secondLink;  // another link comes while the first one's question is open
  };
  const Case cases[] = {
      {"a tab, Cancel", "/home/log", nullptr, false, false, false},
      {"a page over a tab, Escape", "/home/connection", "/history", true, false, false},
      {"where the start-up led, for a launch link", "/home/connection", nullptr, false, true, false},
      {"a second link before the first is answered, Cancel", "/home/log", nullptr, false, false, true},
      {"a second link over a page, Escape", "/home/account", "/history", true, false, true},
  };
  completeOnboardingBeforehand();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    startShell(c.launchLink ? QStringLiteral("xxkelvra://abc") : QString());
    application->router()->go(QString::fromLatin1(c.location));
    if (c.pushed) application->router()->push(QString::fromLatin1(c.pushed));
    settle();
    QStringList expected{QString::fromLatin1(c.location)};
    if (c.pushed) expected << QString::fromLatin1(c.pushed);
    if (!c.launchLink) {
      EXPECT_FALSE(application->receiveLink(QStringLiteral("xxkelvra://abc")));
    }
    ASSERT_TRUE(test::spinUntil([&] { return application->router()->location() == u"/login"; }, 3000));
    ASSERT_TRUE(test::spinUntil([&] { return property(find("linkConfirmDialog"), "opened").toBool(); }, 3000));
    if (c.secondLink) {
      EXPECT_FALSE(application->receiveLink(QStringLiteral("xxkelvra://def")));
      ASSERT_TRUE(test::spinUntil(
          [&] { return application->router()->currentPage().value(QStringLiteral("extra")).toString() == u"def"; },
          3000));
      settle();
      ASSERT_TRUE(test::spinUntil([&] { return property(find("linkConfirmDialog"), "opened").toBool(); }, 3000));
    }
    if (c.escape) {
      QTest::keyClick(window(), Qt::Key_Escape);
    } else {
      click(find("linkConfirmDialogCancel"));
    }
    ASSERT_TRUE(test::spinUntil([&] { return application->router()->location() != u"/login"; }, 3000));
    settle();
    QStringList locations;
    for (const QVariantMap& page : application->router()->pages()) locations << page.value("location").toString();
    EXPECT_EQ(locations, expected);
    // Nothing is left to go back to.
    EXPECT_FALSE(application->returnFromLink());
  }
}

// A yes to the link's question whose sign-in fails leaves the user on the
// login screen, which then still leads back to where the link came in: its
// back button or Escape. A login screen no link led to offers neither.
TEST_F(ShellTest, AFailedLinkSignInStillLeadsBack) {
  struct Case {
    const char* name;
    const char* location;
    const char* pushed;
    bool escape;
  };
  const Case cases[] = {
      {"a tab, the back button", "/home/log", nullptr, false},
      {"a page over a tab, Escape", "/home/account", "/history", true},
  };
  completeOnboardingBeforehand();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    startShell();
    application->router()->go(QString::fromLatin1(c.location));
    if (c.pushed) application->router()->push(QString::fromLatin1(c.pushed));
    settle();
    QStringList expected{QString::fromLatin1(c.location)};
    if (c.pushed) expected << QString::fromLatin1(c.pushed);
    EXPECT_FALSE(application->receiveLink(QStringLiteral("xxkelvra://abc")));
    ASSERT_TRUE(test::spinUntil([&] { return property(find("linkConfirmDialog"), "opened").toBool(); }, 3000));
    click(find("linkConfirmDialogConfirm"));
    // No backend to ask in this frame: the sign-in fails at once.
    // Closed, its dim over the page gone with it.
    ASSERT_TRUE(test::spinUntil([&] { return !property(find("linkConfirmDialog"), "visible").toBool(); }, 3000));
    settle();
    ASSERT_EQ(application->router()->location(), QStringLiteral("/login"));
    ASSERT_NE(find("welcomeView"), nullptr);
    EXPECT_TRUE(application->linkReturnAvailable());
    ASSERT_NE(find("linkBackButton"), nullptr) << "no way back after the failed sign-in";
    if (c.escape) {
      QTest::keyClick(window(), Qt::Key_Escape);
    } else {
      click(find("linkBackButton"));
    }
    ASSERT_TRUE(test::spinUntil([&] { return application->router()->location() != u"/login"; }, 3000));
    settle();
    QStringList locations;
    for (const QVariantMap& page : application->router()->pages()) locations << page.value("location").toString();
    EXPECT_EQ(locations, expected);
    EXPECT_FALSE(application->linkReturnAvailable());
  }
  // Where the start-up leads to the login screen, nothing lies behind it.
  application->router()->go(QStringLiteral("/login"));
  settle();
  EXPECT_EQ(find("linkBackButton"), nullptr);
  QTest::keyClick(window(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(application->router()->location(), QStringLiteral("/login"));
}

TEST_F(ShellTest, TrayHookFollowsTheHomeFrame) {
  completeOnboardingBeforehand();
  startShell();
  EXPECT_FALSE(application->trayNavigationInstalled());
  application->router()->go(QStringLiteral("/home/connection"));
  settle();
  EXPECT_TRUE(application->trayNavigationInstalled());
  application->router()->go(QStringLiteral("/startup"));  // as after a logout
  settle();
  EXPECT_FALSE(application->trayNavigationInstalled());
}

}  // namespace
}  // namespace app
