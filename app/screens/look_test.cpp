// How the screens draw what the user must tell apart: the chosen item of a
// choice, spinners at their size, icons on the buttons that carry them,
// outlined buttons, the dim behind a dialog, the cards and fields, the log's
// lines and its end, and rows whose values are not configured.

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QWheelEvent>
#include <QQuickItem>
#include <QTemporaryDir>

#include <algorithm>
#include <vector>

#include "platform/preference_store.h"
#include "platform/test_event_loop.h"
#include "screens/screen_fixtures.h"
#include "services/test_backend.h"
#include "shell/screen_harness.h"
#include "view_models/fake_startup_port.h"

namespace app {
namespace {

QQuickItem* background(QQuickItem* control) {
  return control ? control->property("background").value<QQuickItem*>() : nullptr;
}
QColor colourOf(QQuickItem* item) { return item ? item->property("color").value<QColor>() : QColor(); }

// The first item under `root` whose class is `className`.
QQuickItem* findClass(QQuickItem* root, const char* className) {
  if (root == nullptr) return nullptr;
  if (root->inherits(className)) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findClass(child, className)) return found;
  }
  return nullptr;
}

class LookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::installTestSettings();
    test::fillConnected(vpn, account);
    ScreenServices::current() = {.vpn = &vpn, .account = &account, .preferences = &preferences,
                                 .documentsFolder = dir.path(), .startup = &startup};
  }
  void TearDown() override {
    ScreenServices::current() = {};
    test::installTestSettings();
  }
  // A role of the colours the loaded screen draws with.
  QColor scheme(const char* role) {
    return ui.screen()->property("pal").value<QObject*>()->property(role).value<QColor>();
  }

  QTemporaryDir dir;
  PreferenceStore preferences{dir.filePath(QStringLiteral("p.json"))};
  testing::FakeVpn vpn;
  testing::FakeAccount account;
  test::FakeStartupPort startup;
  test::ScreenHarness ui;
};

TEST_F(LookTest, TheChosenItemOfAChoiceIsFilled) {
  struct Case {
    const char* name;
    const char* file;
    const char* chosen;
    const char* other;
    const char* press;
  };
  const Case cases[] = {
      {"login kind", "SettingsScreen.qml", "authPassword", "authCertificate", nullptr},
      {"proxy type", "SettingsScreen.qml", "proxyHTTP", "proxyNone", "proxyHTTP"},
      {"log level", "LogScreen.qml", "levelChipWRN", "levelChipAll", "levelChipWRN"},
      {"every log level", "LogScreen.qml", "levelChipAll", "levelChipERR", nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_NE(ui.load(QLatin1String(c.file), {420, 3200}), nullptr) << c.name;
    if (c.press) ui.click(QLatin1String(c.press));
    const QColor chosen = colourOf(background(ui.item(QLatin1String(c.chosen))));
    const QColor other = colourOf(background(ui.item(QLatin1String(c.other))));
    EXPECT_EQ(chosen, scheme("secondaryContainer")) << c.name;
    EXPECT_EQ(other.alpha(), 0) << c.name << ": an item not chosen is not filled";
  }
}

TEST_F(LookTest, SpinnersDrawAtTheirSize) {
  vpn.vpnState = VpnState::connectingTcp;
  ASSERT_NE(ui.load(QStringLiteral("ConnectionScreen.qml"), {420, 900}), nullptr);
  QQuickItem* spinner = findClass(ui.item(QStringLiteral("cancelButton")), "QQuickBusyIndicator");
  ASSERT_NE(spinner, nullptr);
  auto* ring = spinner->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(ring, nullptr);
  EXPECT_GE(ring->width(), 18);
  EXPECT_GE(ring->height(), 18);
}

TEST_F(LookTest, ButtonsCarryTheirIcons) {
  struct Case {
    const char* name;
    VpnState state;
    const char* button;
    const char* icon;
  };
  const Case cases[] = {
      {"connect", VpnState::disconnected, "connectButton", "power_settings_new"},
      {"disconnect", VpnState::connected, "disconnectButton", "stop"},
  };
  for (const Case& c : cases) {
    vpn.vpnState = c.state;
    ASSERT_NE(ui.load(QStringLiteral("ConnectionScreen.qml"), {420, 900}), nullptr) << c.name;
    QQuickItem* button = ui.item(QLatin1String(c.button));
    ASSERT_NE(button, nullptr) << c.name;
    auto* icon = button->findChild<QQuickItem*>(QStringLiteral("buttonIcon"));
    ASSERT_NE(icon, nullptr) << c.name;
    EXPECT_TRUE(icon->isVisible()) << c.name;
    EXPECT_EQ(icon->property("name").toString(), QLatin1String(c.icon)) << c.name;
    // The icon font draws the icon as one character of its own.
    EXPECT_EQ(icon->property("text").toString().size(), 1) << c.name;
  }
}

TEST_F(LookTest, OutlinedAndFilledButtons) {
  ASSERT_NE(ui.load(QStringLiteral("WebViewScreen.qml"), {420, 900}), nullptr);
  QQuickItem* done = background(ui.item(QStringLiteral("doneButton")));
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(colourOf(done).alpha(), 0);
  EXPECT_EQ(done->property("border").value<QObject*>()->property("width").toInt(), 1);
  QQuickItem* open = background(ui.item(QStringLiteral("openBrowserButton")));
  EXPECT_EQ(colourOf(open), scheme("primary"));
  EXPECT_EQ(open->property("radius").toInt(), 12);
  EXPECT_GE(open->width(), 140);
  EXPECT_GE(open->height(), 48);
}

// A button's box is as high as the button: 48 at least, 52 where the
// screen makes it so (the style would draw it 12 pixels lower).
TEST_F(LookTest, ButtonsAreDrawnAtTheirHeight) {
  struct Case {
    const char* file;
    const char* button;
    qreal height;
  };
  const Case cases[] = {
      {"ConnectionScreen.qml", "disconnectButton", 52}, {"LoginScreen.qml", "scanButton", 52},
      {"LoginScreen.qml", "manualButton", 52},          {"OnboardingScreen.qml", "onboardingNext", 52},
      {"WebViewScreen.qml", "openBrowserButton", 48},   {"WebViewScreen.qml", "doneButton", 48},
  };
  for (const Case& c : cases) {
    ASSERT_NE(ui.load(QLatin1String(c.file), {420, 900}), nullptr) << c.button;
    QQuickItem* button = ui.item(QLatin1String(c.button));
    ASSERT_NE(button, nullptr) << c.button;
    QQuickItem* box = background(button);
    ASSERT_NE(box, nullptr) << c.button;
    EXPECT_GE(box->height(), c.height) << c.button;
    EXPECT_EQ(box->height(), button->height()) << c.button;
    EXPECT_EQ(box->width(), button->width()) << c.button;
  }
}

TEST_F(LookTest, TheDimBehindADialogKeepsADarkPageDark) {
  ASSERT_NE(ui.load(QStringLiteral("AccountScreen.qml"), {420, 900}), nullptr);
  ui.screen()->setProperty("dark", true);
  test::ScreenHarness::settle();
  QTest::qWait(50);
  const QColor before = ui.window()->grabWindow().pixelColor(10, 880);
  ui.click(QStringLiteral("logoutRow"));
  QTest::qWait(300);
  const QColor after = ui.window()->grabWindow().pixelColor(10, 880);
  EXPECT_LE(after.lightness(), before.lightness()) << before.name().toStdString() << " -> " << after.name().toStdString();
}

TEST_F(LookTest, CardsAreGlassOnTheDiagonalGradient) {
  ASSERT_NE(ui.load(QStringLiteral("AccountScreen.qml"), {420, 900}), nullptr);
  QQuickItem* card = ui.item(QStringLiteral("accountCard"));
  ASSERT_NE(card, nullptr);
  QQuickItem* box = card->childItems().value(0);
  ASSERT_NE(box, nullptr);
  const QColor fill = colourOf(box);
  const QColor surface = scheme("surface");
  EXPECT_EQ(fill.rgb(), surface.rgb());
  EXPECT_NEAR(fill.alphaF(), 0.06, 0.01);
  const QColor border = box->property("border").value<QObject*>()->property("color").value<QColor>();
  EXPECT_EQ(border.rgb(), scheme("outlineVariant").rgb());
  EXPECT_NEAR(border.alphaF(), 0.1, 0.01);
  EXPECT_TRUE(ui.shown(QStringLiteral("pageBackground")));
}

TEST_F(LookTest, TextFieldsKeepTheirTextOffTheEdge) {
  struct Case {
    const char* file;
    const char* press;
    std::vector<const char*> fields;
  };
  // The authentication section shows without the account's settings.
  account.info.reset();
  const Case cases[] = {
      {"SettingsScreen.qml", "proxyHTTP",
       {"mtuField", "usernameField", "passwordField", "connectTimeoutField", "readTimeoutField", "keepaliveField",
        "proxyServerField", "proxyPortField", "proxyUsernameField", "proxyPasswordField"}},
      {"SettingsScreen.qml", "authCertificate", {"certPemField", "keyPemField"}},
      {"RoutingScreen.qml", nullptr, {"ipv4IncludedField", "ipv4ExcludedField", "ipv6IncludedField", "ipv6ExcludedField"}},
      {"LogScreen.qml", nullptr, {"filterField"}},
  };
  for (const Case& c : cases) {
    ASSERT_NE(ui.load(QLatin1String(c.file), {420, 3200}), nullptr) << c.file;
    if (c.press) ui.click(QLatin1String(c.press));
    for (const char* name : c.fields) {
      QQuickItem* field = ui.item(QLatin1String(name));
      ASSERT_NE(field, nullptr) << name;
      EXPECT_TRUE(field->isVisible()) << name;
      EXPECT_GE(field->property("leftPadding").toReal(), 12) << name;
      EXPECT_GE(field->property("rightPadding").toReal(), 12) << name;
      EXPECT_GE(field->property("topPadding").toReal(), 8) << name;
    }
  }
}

// The certificate and key fields grow to four lines; a longer text
// scrolls inside them.
TEST_F(LookTest, PemFieldsAreAtMostFourLinesHigh) {
  account.info.reset();
  QStringList lines{QStringLiteral("-----BEGIN CERTIFICATE-----")};
  for (int i = 0; i < 20; ++i) lines.append(QStringLiteral("MIIB%1").arg(i));
  lines.append(QStringLiteral("-----END CERTIFICATE-----"));
  vpn.profileList.first().authType = VpnAuthType::certificate;
  vpn.profileList.first().certPem = lines.join(u'\n');
  vpn.profileList.first().keyPem = QStringLiteral("-----BEGIN PRIVATE KEY-----");
  ASSERT_NE(ui.load(QStringLiteral("SettingsScreen.qml"), {420, 3200}), nullptr);
  QQuickItem* area = ui.item(QStringLiteral("certPemField"));
  QQuickItem* cert = ui.item(QStringLiteral("certPemScroll"));
  QQuickItem* key = ui.item(QStringLiteral("keyPemScroll"));
  ASSERT_NE(area, nullptr);
  ASSERT_NE(cert, nullptr);
  ASSERT_NE(key, nullptr);
  const qreal line = QFontMetricsF(area->property("font").value<QFont>()).lineSpacing();
  const qreal paddings = area->property("topPadding").toReal() + area->property("bottomPadding").toReal();
  EXPECT_NEAR(cert->height(), 4 * line + paddings, 1);
  EXPECT_GT(area->property("contentHeight").toReal(), 20 * line) << "the whole text is in the field";
  // A one-line text keeps the field one line high.
  EXPECT_NEAR(key->height(), std::max(40.0, line + paddings), 1);
}

TEST_F(LookTest, TheLogOpensAtItsEndWithSpacedLinesWrappedBetweenWords) {
  const QDateTime at(QDate(2026, 12, 14), QTime(16, 5, 3));
  vpn.entries.clear();
  for (int i = 0; i < 200; ++i) {
    vpn.entries.append({at, LogLevel::info, QStringLiteral("line %1 of the session with several words in it").arg(i)});
  }
  ASSERT_NE(ui.load(QStringLiteral("LogScreen.qml"), {420, 900}), nullptr);
  QTest::qWait(100);
  QQuickItem* scroll = ui.item(QStringLiteral("logScroll"));
  ASSERT_NE(scroll, nullptr);
  const qreal contentHeight = scroll->property("contentHeight").toReal();
  ASSERT_GT(contentHeight, scroll->height());
  EXPECT_NEAR(scroll->property("contentY").toReal(), contentHeight - scroll->height(), 1.0);

  QQuickItem* text = ui.item(QStringLiteral("logText"));
  const int lines = text->property("lineCount").toInt();
  ASSERT_GT(lines, 200);
  const QFont font = text->property("font").value<QFont>();
  const qreal perLine = text->property("contentHeight").toReal() / lines;
  EXPECT_GE(perLine, 1.35 * QFontMetricsF(font).height()) << perLine;
  // No word of the first entry is split over two lines.
  const QString shown = text->property("text").toString();
  const QString first = shown.section(QLatin1Char('\n'), 0, 0);
  qsizetype start = 0;
  for (const QString& word : first.split(QLatin1Char(' '))) {
    QRectF a;
    QRectF b;
    QMetaObject::invokeMethod(text, "positionToRectangle", Q_RETURN_ARG(QRectF, a), Q_ARG(int, int(start)));
    QMetaObject::invokeMethod(text, "positionToRectangle", Q_RETURN_ARG(QRectF, b),
                              Q_ARG(int, int(start + word.size() - 1)));
    EXPECT_EQ(a.y(), b.y()) << word.toStdString();
    start += word.size() + 1;
  }
}

// The offline report with its diagnostic log expanded, 420 px wide.
QQuickItem* expandedDiagnostics(test::ScreenHarness& ui, test::FakeStartupPort& startup, const QStringList& lines,
                                int height = 760) {
  startup.stageValue = StartupStage::error;
  startup.error = QStringLiteral("Connection refused");
  startup.lines = lines;
  if (ui.load(QStringLiteral("ApiSetupScreen.qml"), {420, height}) == nullptr) return nullptr;
  test::ScreenHarness::settle();
  ui.click(QStringLiteral("diagnosticLogHeader"));
  test::ScreenHarness::settle();
  return ui.item(QStringLiteral("diagnosticLogLines"));
}

// The diagnostic lines wrap between words, as the log does: three words of
// which each fits a line and no two do take three lines.
TEST_F(LookTest, TheDiagnosticLogWrapsBetweenWords) {
  QQuickItem* log = expandedDiagnostics(ui, startup, {QStringLiteral("placeholder")});
  ASSERT_NE(log, nullptr);
  QQuickItem* line = findClass(log, "QQuickText");
  ASSERT_NE(line, nullptr);
  const QFontMetricsF metrics(line->property("font").value<QFont>());
  const QString unit = QStringLiteral("network");
  QString word;
  while (metrics.horizontalAdvance(word + unit) < 0.6 * line->width()) word += unit;
  const QStringList words{word + u'A', word + u'B', word + u'C'};
  ASSERT_GT(metrics.horizontalAdvance(words[0] + u' ' + words[1]), line->width());
  ASSERT_LT(metrics.horizontalAdvance(words.join(u' ')), 2 * line->width())
      << "broken anywhere, the words would take two lines";
  startup.lines = {words.join(u' ')};
  startup.enter(StartupStage::error);
  test::ScreenHarness::settle();
  line = findClass(ui.item(QStringLiteral("diagnosticLogLines")), "QQuickText");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->property("text").toString(), words.join(u' '));
  EXPECT_EQ(line->property("lineCount").toInt(), 3);
}

// A wheel turn over the expanded log scrolls the log while it can move
// that way, and the page once it cannot (at its end, or when it has
// nothing to scroll).
TEST_F(LookTest, TheWheelOverTheDiagnosticLogScrollsItThenThePage) {
  struct Case {
    const char* name;
    int lines;
    int height;
    bool logScrolls;
  };
  const Case cases[] = {{"a log that fits", 4, 480, false}, {"a long log", 60, 760, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList lines{QStringLiteral("=== Startup Diagnostics ===")};
    for (int i = 0; i < c.lines; ++i) lines.append(QStringLiteral("Probe %1 of the API host failed: Connection refused").arg(i));
    QQuickItem* log = expandedDiagnostics(ui, startup, lines, c.height);
    ASSERT_NE(log, nullptr);
    QQuickItem* logView = findClass(log, "QQuickFlickable");
    QQuickItem* page = findClass(ui.item(QStringLiteral("offlineReport")), "QQuickFlickable");
    ASSERT_NE(logView, nullptr);
    ASSERT_NE(page, nullptr);
    ASSERT_GT(page->property("contentHeight").toReal(), page->height()) << "the page can scroll";
    ASSERT_EQ(logView->property("contentHeight").toReal() > logView->height(), c.logScrolls);
    const auto logAt = [&] { return logView->property("contentY").toReal(); };
    const auto pageAt = [&] { return page->property("contentY").toReal(); };
    const auto turn = [&](int times) {
      for (int i = 0; i < times; ++i) {
        // The log may have moved up the window with the page.
        const QPointF at = log->mapToScene(QPointF(log->width() / 2, log->height() / 2));
        QWheelEvent wheel(at, ui.window()->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        wheel.setTimestamp(quint64(QDateTime::currentMSecsSinceEpoch() & 0x7fffffff));
        QCoreApplication::sendEvent(ui.window(), &wheel);
        QTest::qWait(20);
      }
      QTest::qWait(300);  // the page's own move after a wheel turn
    };
    turn(1);
    if (c.logScrolls) {
      EXPECT_GT(logAt(), 0);
      EXPECT_EQ(pageAt(), 0);
      turn(30);
      EXPECT_NEAR(logAt(), logView->property("contentHeight").toReal() - logView->height(), 1);
    } else {
      EXPECT_EQ(logAt(), 0);
    }
    EXPECT_GT(pageAt(), 0);
  }
}

TEST_F(LookTest, RowsOfUnconfiguredValuesAreLeftOut) {
  struct Case {
    const char* name;
    const char* file;
    const char* row;
  };
  const Case cases[] = {
      {"settings support text", "SettingsScreen.qml", "supportRow"},
      {"account contact", "AccountScreen.qml", "supportRow"},
      {"account help page", "AccountScreen.qml", "faqRow"},
      {"about maker link", "AboutScreen.qml", "makerOpenIcon"},
  };
  for (bool configured : {true, false}) {
    ProvisioningSettings settings = test::testSettings();
    if (!configured) {
      settings.supportEmail.clear();
      settings.helpPageLink.clear();
      settings.makerSiteLink.clear();
    }
    ProvisioningSettings::setCurrent(settings);
    for (const Case& c : cases) {
      ASSERT_NE(ui.load(QLatin1String(c.file), {420, 3200}), nullptr) << c.name;
      EXPECT_EQ(ui.shown(QLatin1String(c.row)), configured) << c.name << (configured ? " configured" : " not configured");
    }
  }
}

// The session card's values stand beside their labels, never over them:
// with the platform's font, and with one half as large again (a desktop
// set to larger text), where a long value ("TLS (UDP: server's choice)")
// takes a second line instead.
TEST_F(LookTest, TheSessionCardKeepsEachValueBesideItsLabel) {
  vpn.profileList.first().udpAcceleration = true;
  vpn.active->udpAcceleration = true;
  const QFont platform = QGuiApplication::font();
  struct Restore {
    QFont font;
    ~Restore() { QGuiApplication::setFont(font); }
  } restore{platform};
  for (qreal scale : {1.0, 1.5}) {
    SCOPED_TRACE(scale);
    QFont font = platform;
    font.setPointSizeF(platform.pointSizeF() * scale);
    QGuiApplication::setFont(font);
    ASSERT_NE(ui.load(QStringLiteral("ConnectionScreen.qml"), {420, 1400}), nullptr);
    for (const char* label : {"Duration", "Reconnects", "Encryption", "Compression", "Tunnel Mode"}) {
      QQuickItem* row = ui.item(QStringLiteral("sessionRow_") + QLatin1String(label));
      ASSERT_NE(row, nullptr) << label;
      QQuickItem* name = row->childItems().value(0);
      auto* value = row->findChild<QQuickItem*>(QStringLiteral("sessionValue"));
      ASSERT_NE(name, nullptr) << label;
      ASSERT_NE(value, nullptr) << label;
      const QRectF nameRect = name->mapRectToScene(QRectF(0, 0, name->property("contentWidth").toReal(), name->height()));
      const qreal valueWidth = std::min(value->width(), value->property("contentWidth").toReal());
      const QRectF valueRect = value->mapRectToScene(QRectF(value->width() - valueWidth, 0, valueWidth, value->height()));
      EXPECT_LE(nameRect.right() + 8, valueRect.left()) << label << ": the value runs over its label";
      const QRectF rowRect = row->mapRectToScene(QRectF(QPointF(), row->size()));
      EXPECT_LE(valueRect.bottom(), rowRect.bottom() + 0.5) << label << ": the value runs out of its row";
      EXPECT_GE(valueRect.top(), rowRect.top() - 0.5) << label << ": the value runs out of its row";
    }
  }
}

// The screens' tests draw with the software scene graph, as the program
// does on a display whose OpenGL is drawn by the processor. It draws no
// shader effect, and the style draws some of its controls' parts through
// one (their shadow): each part is drawn there all the same, in its own
// colour, the switches' handles on and off and a choice's box and list.
TEST_F(LookTest, TheControlsDrawTheirPartsWithTheSoftwareSceneGraph) {
  struct Case {
    const char* name;
    const char* file;
    const char* control;
    const char* part;  // of the control: "handle" (a switch's), "background" or "popup"
  };
  const Case cases[] = {
      {"a switch that is on", "SettingsScreen.qml", "useEncryptionSwitch", "handle"},
      {"a switch that is off", "SettingsScreen.qml", "useCompressionSwitch", "handle"},
      {"the log's switch", "LogScreen.qml", "verboseSwitch", "handle"},
      {"a choice's box", "SettingsScreen.qml", "ipVersionBox", "background"},
      {"a choice's open list", "SettingsScreen.qml", "ipVersionBox", "popup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(ui.load(QLatin1String(c.file), {1000, 1600}), nullptr);
    QQuickItem* control = ui.item(QLatin1String(c.control));
    ASSERT_NE(control, nullptr);
    QQuickItem* part = nullptr;
    const QString partName = QLatin1String(c.part);
    if (partName == u"handle") {
      auto* indicator = control->property("indicator").value<QQuickItem*>();
      ASSERT_NE(indicator, nullptr);
      part = indicator->property("handle").value<QQuickItem*>();
    } else if (partName == u"popup") {
      auto* popup = control->property("popup").value<QObject*>();
      ASSERT_NE(popup, nullptr);
      QMetaObject::invokeMethod(popup, "open");
      ASSERT_TRUE(test::spinUntil([&] { return popup->property("opened").toBool(); }, 5000));
      part = popup->property("background").value<QQuickItem*>();
    } else {
      part = background(control);
    }
    ASSERT_NE(part, nullptr);
    const QColor colour = colourOf(part);
    ASSERT_EQ(colour.alpha(), 255);
    test::ScreenHarness::settle();
    // A spot of the part that nothing else draws on: below a switch's
    // track, in a box's top right corner, right of a list's last item (the
    // first is the chosen one, drawn in the highlight's colour).
    const QPointF spot = partName == u"handle" ? QPointF(part->width() / 2, part->height() - 2)
                         : partName == u"popup" ? QPointF(part->width() - 6, part->height() - 6)
                                                : QPointF(part->width() - 6, 6);
    const QPoint at = part->mapToScene(spot).toPoint();
    const QColor drawn = ui.window()->grabWindow().pixelColor(at);
    const auto near = [](int a, int b) { return std::abs(a - b) <= 8; };
    EXPECT_TRUE(near(drawn.red(), colour.red()) && near(drawn.green(), colour.green()) &&
                near(drawn.blue(), colour.blue()))
        << "drawn " << drawn.name().toStdString() << " where the part's colour is " << colour.name().toStdString();
  }
}

}  // namespace
}  // namespace app
