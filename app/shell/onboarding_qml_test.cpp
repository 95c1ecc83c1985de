// The onboarding screen in the real window, driven by its buttons.

#include <QQuickItem>
#include <QTest>

#include "core/gtest_qt_printers.h"
#include "shell/qml_test_support.h"

namespace app {
namespace {

using test::ShellFixture;

class OnboardingTest : public ShellFixture {
 protected:
  // find returns null for an invisible item, which gives an invalid QVariant, so this reads 0 when
  // the screen is hidden.
  int pageIndex() { return property(find("onboardingScreen"), "currentIndex").toInt(); }
  QString buttonText() { return property(find("onboardingNext"), "text").toString(); }
  // find skips invisible items, so a hidden Skip button counts as not shown.
  bool skipShown() { return find("onboardingSkip") != nullptr; }
  void pressContinue() {
    const int before = pageIndex();
    click(find("onboardingNext"));
    // The page change may animate, so this polls for up to 3 s. The streamed `before` value tells
    // which page failed to advance.
    ASSERT_TRUE(test::spinUntil([&] { return pageIndex() == before + 1; }, 3000)) << before;
  }
};

TEST_F(OnboardingTest, SkipOnTheFirstPageCompletesAtOnce) {
  startShell();
  ASSERT_NE(waitFor("onboardingScreen"), nullptr);
  EXPECT_EQ(pageIndex(), 0);
  EXPECT_EQ(buttonText(), QStringLiteral("Continue"));
  EXPECT_EQ(property(find("onboardingTitle0"), "text").toString(), QStringLiteral("Simply VPN Which Always Works"));
  click(find("onboardingSkip"));
  EXPECT_EQ(application->phase(), VarnelApp::Main);
  EXPECT_EQ(preferences.getBool(u"onboarding_completed"), true);
  // After Skip the router stands at "/startup", the first location buildRouter chooses once
  // onboarding is completed.
  EXPECT_EQ(application->router()->location(), QStringLiteral("/startup"));
}

TEST_F(OnboardingTest, EachContinueMovesOnePageAndTheLastPressCompletes) {
  startShell();
  ASSERT_NE(waitFor("onboardingScreen"), nullptr);
  const char* titles[] = {"Simply VPN Which Always Works", "Works Everywhere", "Unlimited Speed", "Zero Logs Privacy"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(skipShown()) << i;
    EXPECT_EQ(buttonText(), QStringLiteral("Continue")) << i;
    pressContinue();
    // The dot of the page just reached (i + 1) must be at least 8 wide.
    EXPECT_EQ(property(find("onboardingDot" + QByteArray::number(i + 1)), "width").toReal() >= 8, true);
  }
  EXPECT_EQ(pageIndex(), 3);
  EXPECT_EQ(property(find("onboardingTitle3"), "text").toString(), QString::fromUtf8(titles[3]));
  EXPECT_FALSE(skipShown());
  EXPECT_EQ(buttonText(), QStringLiteral("Get Started"));
  EXPECT_EQ(application->phase(), VarnelApp::Onboarding);  // swiping and continuing never complete

  // Swiping back to the third page brings "Skip" and "Continue" back.
  QQmlProperty::write(find("onboardingPages"), QStringLiteral("currentIndex"), 2);
  // Lets the index write propagate through the bindings before visibility and button text are
  // read.
  settle();
  EXPECT_TRUE(skipShown());
  EXPECT_EQ(buttonText(), QStringLiteral("Continue"));
  pressContinue();

  // The last page's button reads "Get Started", so this press completes onboarding instead of
  // advancing.
  click(find("onboardingNext"));
  EXPECT_EQ(application->phase(), VarnelApp::Main);
  EXPECT_EQ(preferences.getBool(u"onboarding_completed"), true);
}

// A resized window keeps the current page where it stands: whole, and at
// the view's left edge.
TEST_F(OnboardingTest, AResizedWindowKeepsTheCurrentPageInView) {
  startShell();
  ASSERT_NE(waitFor("onboardingScreen"), nullptr);
  for (int i = 0; i < 3; ++i) pressContinue();
  // The last move has run its 400 ms.
  QTest::qWait(600);
  auto* view = qobject_cast<QQuickItem*>(find("onboardingPages"));
  ASSERT_NE(view, nullptr);
  // The window narrows and then widens, so both directions of resize are checked on the last page.
  for (int width : {420, 1000, 600}) {
    resizeWindow(width, 720);
    QTest::qWait(100);
    settle();
    auto* title = qobject_cast<QQuickItem*>(find("onboardingTitle3"));
    ASSERT_NE(title, nullptr) << width;
    // Puts the title's bounds in the view's coordinates, so the checks below compare against the
    // view's edges and centre.
    const QRectF shown = title->mapRectToItem(view, QRectF(0, 0, title->width(), title->height()));
    EXPECT_GE(shown.left(), 0) << width;
    EXPECT_LE(shown.right(), view->width()) << width;
    // The title must sit centred in the view to within one pixel.
    EXPECT_NEAR(shown.center().x(), view->width() / 2, 1) << width;
  }
}

}  // namespace
}  // namespace app
