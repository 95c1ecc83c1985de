#include "services/tray_service.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QCoreApplication>
#include <QStringList>

#include "platform/tray_facility.h"
#include "platform/window_host.h"

namespace app {
namespace {

struct Calls {
  QStringList log;
  QList<TrayFacility::MenuItem> menu;
  std::function<void(TrayFacility::Button)> onButton;
  std::function<void(int)> onItemChosen;
  bool iconLoads = true;
  bool trayExists = true;
};

class RecordingFacility final : public TrayFacility {
 public:
  explicit RecordingFacility(Calls& calls) : _calls(calls) {}
  bool registerListener(std::function<void(Button)> onButton,
                        std::function<void(int)> onItemChosen) override {
    _calls.log << QStringLiteral("register");
    if (!_calls.trayExists) return false;
    _calls.onButton = std::move(onButton);
    _calls.onItemChosen = std::move(onItemChosen);
    return true;
  }
  bool setIcon(const QString& path) override {
    _calls.log << QStringLiteral("icon ") + path.section(QLatin1Char('/'), -1);
    return _calls.iconLoads;
  }
  bool setToolTip(const QString& text) override {
    _calls.log << QStringLiteral("tooltip ") + text;
    return _calls.trayExists;
  }
  bool setContextMenu(const QList<MenuItem>& items) override {
    _calls.log << QStringLiteral("menu");
    _calls.menu = items;
    return _calls.trayExists;
  }
  void popUpContextMenu() override { _calls.log << QStringLiteral("popup"); }
  bool isShown() const override { return _calls.trayExists && _calls.iconLoads; }

 private:
  Calls& _calls;
};

class RecordingHost final : public WindowHost {
 public:
  explicit RecordingHost(QStringList& log) : _log(log) {}
  bool show() override {
    _log << QStringLiteral("window show");
    return false;  // a failing host: the action still follows
  }
  bool quit() override {
    _log << QStringLiteral("window quit");
    return true;
  }

 private:
  QStringList& _log;
};

class TrayServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TrayService::resetForTesting();
    TrayService::setFacility(std::make_unique<RecordingFacility>(calls));
    WindowService::setHost(std::make_unique<RecordingHost>(calls.log));
  }
  void TearDown() override {
    TrayService::resetForTesting();
    WindowService::setHost(nullptr);
  }
  void init() {
    TrayService::init([this](const QString& action) { calls.log << QStringLiteral("action ") + action; });
  }
  static QStringList labels(const QList<TrayMenuEntry>& menu) {
    QStringList out;
    for (const TrayMenuEntry& e : menu) out << (e.separator ? QStringLiteral("---") : e.label);
    return out;
  }
  Calls calls;
};

TEST_F(TrayServiceTest, InitShowsTheIconAndTheDisconnectedMenuWithoutTooltip) {
  init();
  EXPECT_EQ(calls.log, (QStringList{"register", "icon app_icon.ico", "menu"}));
  EXPECT_EQ(labels(TrayService::currentMenu()),
            (QStringList{"KelvraVPN — Disconnected", "---", "Connect", "Show Settings", "---", "Quit"}));
  ASSERT_EQ(calls.menu.size(), 6);
  EXPECT_TRUE(calls.menu[1].separator);
  EXPECT_FALSE(calls.menu[1].enabled);
  EXPECT_TRUE(calls.menu[0].enabled);
}

TEST_F(TrayServiceTest, SyncBeforeInitDoesNothing) {
  TrayService::sync({.state = TrayVpnState::connected, .tooltip = QStringLiteral("t")});
  EXPECT_TRUE(calls.log.isEmpty());
}

TEST_F(TrayServiceTest, MenuForEachState) {
  struct Case {
    const char* name;
    TrayVpnState state;
    const char* header;
    const char* action;
  };
  const Case cases[] = {
      {"disconnected", TrayVpnState::disconnected, "KelvraVPN — Disconnected", "Connect"},
      {"connecting", TrayVpnState::connecting, "KelvraVPN — Connecting...", "Connect"},
      {"connected", TrayVpnState::connected, "KelvraVPN — Connected", "Disconnect"},
      {"error", TrayVpnState::error, "KelvraVPN — Error", "Connect"},
      {"disconnecting", TrayVpnState::disconnecting, "KelvraVPN — Disconnecting...", "Connect"},
  };
  init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrayService::sync({.state = c.state,
                       .address = QStringLiteral("192.0.2.10:443"),
                       .duration = QStringLiteral("00:01:02"),
                       .profile = QStringLiteral("Home"),
                       .tooltip = QStringLiteral("KelvraVPN — Connected\n192.0.2.10")});
    EXPECT_EQ(labels(TrayService::currentMenu()),
              (QStringList{c.header, "Home", "192.0.2.10:443", "00:01:02", "---", c.action,
                           "Show Settings", "---", "Quit"}));
    EXPECT_EQ(calls.log.last(), "menu");
    EXPECT_EQ(calls.log[calls.log.size() - 2], "tooltip KelvraVPN — Connected\n192.0.2.10");
  }
}

TEST_F(TrayServiceTest, ChoosingItemsRunsTheirActionsAndRowsDoNothing) {
  init();
  TrayService::sync({.state = TrayVpnState::connected, .profile = QStringLiteral("Home")});
  calls.log.clear();
  for (int i = 0; i < calls.menu.size(); ++i) calls.onItemChosen(i);
  calls.onItemChosen(99);
  EXPECT_EQ(calls.log, (QStringList{"action disconnect", "window show", "action showSettings",
                                    "action quit"}));
}

TEST_F(TrayServiceTest, ButtonsOpenTheMenuOrShowTheSettings) {
  init();
  calls.log.clear();
  calls.onButton(TrayFacility::Button::leftPressed);
  calls.onButton(TrayFacility::Button::rightReleased);
  EXPECT_TRUE(calls.log.isEmpty());
  calls.onButton(TrayFacility::Button::rightPressed);
  calls.onButton(TrayFacility::Button::leftReleased);
  EXPECT_EQ(calls.log, (QStringList{"popup", "window show", "action showSettings"}));
}

TEST_F(TrayServiceTest, HostCallsReachTheCallbackWithoutShowingTheWindow) {
  init();
  calls.log.clear();
  for (const char* method : {"connect", "disconnect", "showSettings", "quit"}) {
    const TrayService::NativeCallResult result = TrayService::_handleNativeCall(QString::fromLatin1(method));
    EXPECT_TRUE(result.success) << method;
  }
  EXPECT_EQ(calls.log, (QStringList{"action connect", "action disconnect", "action showSettings",
                                    "action quit"}));
  const TrayService::NativeCallResult other = TrayService::_handleNativeCall(QStringLiteral("reboot"));
  EXPECT_FALSE(other.success);
  EXPECT_EQ(other.errorCode, "UNKNOWN_METHOD");
  EXPECT_EQ(other.errorMessage, "Unhandled tray method: reboot");
}

TEST_F(TrayServiceTest, NoTrayOrNoIconLeavesTheProgramRunningAndSyncSilent) {
  calls.iconLoads = false;
  init();
  EXPECT_EQ(calls.log, (QStringList{"register", "icon app_icon.ico"}));
  TrayService::sync({.state = TrayVpnState::connecting, .tooltip = QStringLiteral("x")});
  TrayService::resetForTesting();
  calls = {};
  calls.trayExists = false;
  TrayService::setFacility(std::make_unique<RecordingFacility>(calls));
  init();
  EXPECT_EQ(calls.log, (QStringList{"register"}));
  TrayService::sync({.state = TrayVpnState::connecting});
  // The actions still work through the host channel.
  EXPECT_TRUE(TrayService::_handleNativeCall(QStringLiteral("connect")).success);
  EXPECT_EQ(calls.log.last(), "action connect");
}

// Closing the window hides it only while the icon can bring it back.
TEST_F(TrayServiceTest, TheIconCountsAsShownOnlyWhileATrayHoldsIt) {
  EXPECT_FALSE(TrayService::iconShown());  // before init
  struct Case {
    const char* name;
    bool trayExists;
    bool iconLoads;
    bool shown;
  } cases[] = {
      {"tray and icon", true, true, true},
      {"icon file that does not load", true, false, false},
      {"no tray", false, true, false},
  };
  for (const Case& c : cases) {
    TrayService::resetForTesting();
    calls = {};
    calls.trayExists = c.trayExists;
    calls.iconLoads = c.iconLoads;
    TrayService::setFacility(std::make_unique<RecordingFacility>(calls));
    init();
    EXPECT_EQ(TrayService::iconShown(), c.shown) << c.name;
  }
  calls.trayExists = false;  // the tray went away
  EXPECT_FALSE(TrayService::iconShown());
}

TEST_F(TrayServiceTest, WindowQuitGoesToTheHost) {
  WindowService::quit();
  EXPECT_EQ(calls.log, (QStringList{"window quit"}));
}

// The real system tray on a session without one (offscreen): nothing is
// shown, nothing fails.
TEST(SystemTrayFacilityTest, CopesWithoutATray) {
  TrayService::resetForTesting();
  TrayService::init([](const QString&) {});
  TrayService::sync({.state = TrayVpnState::connected, .tooltip = QStringLiteral("t")});
  ASSERT_FALSE(TrayService::currentMenu().isEmpty());
  EXPECT_EQ(TrayService::currentMenu().first().label, "KelvraVPN — Connected");
  TrayService::resetForTesting();
  std::unique_ptr<TrayFacility> f = makeSystemTrayFacility();
  EXPECT_FALSE(f->setIcon(QStringLiteral("/nonexistent/app_icon.ico")));
  EXPECT_FALSE(f->setToolTip(QStringLiteral("x")));
  f->popUpContextMenu();
}

using Item = TrayFacility::MenuItem;

QList<Item> menuOf(const QString& header, const QString& duration, const QString& action) {
  return {Item{false, header, true}, Item{false, duration, true}, Item{true, {}, false},
          Item{false, action, true}, Item{true, {}, false}, Item{false, QStringLiteral("Quit"), true}};
}

TEST(TrayMenuTest, SameShapeIsUpdatedInPlaceAndChoicesStillArrive) {
  QMenu menu;
  QList<int> chosen;
  const auto onChosen = [&chosen](int index) { chosen.append(index); };
  applyMenuItems(menu, menuOf("KelvraVPN — Connected", "00:00:01", "Disconnect"), onChosen);
  const QList<QAction*> before = menu.actions();
  ASSERT_EQ(before.size(), 6);

  applyMenuItems(menu, menuOf("KelvraVPN — Connected", "00:00:02", "Disconnect"), onChosen);
  EXPECT_EQ(menu.actions(), before);  // the same actions, not new ones
  EXPECT_EQ(menu.actions()[1]->text(), QStringLiteral("00:00:02"));
  menu.actions()[3]->trigger();
  // A choice arrives once the menu has done with it, as what it starts may
  // rebuild the menu.
  EXPECT_TRUE(chosen.isEmpty());
  QCoreApplication::processEvents();
  EXPECT_EQ(chosen, QList<int>{3});

  // Another shape (no information row) is rebuilt.
  applyMenuItems(menu,
                 {Item{false, QStringLiteral("KelvraVPN — Disconnected"), true}, Item{true, {}, false},
                  Item{false, QStringLiteral("Connect"), true}},
                 onChosen);
  ASSERT_EQ(menu.actions().size(), 3);
  EXPECT_TRUE(menu.actions()[1]->isSeparator());
  menu.actions()[2]->trigger();
  QCoreApplication::processEvents();
  EXPECT_EQ(chosen, (QList<int>{3, 2}));
}

// Choosing "Connect" changes the state, and with it the menu's shape: the
// menu is rebuilt from the choice's handling, its chosen item removed.
TEST(TrayMenuTest, AChoiceThatRebuildsTheMenu) {
  QMenu menu;
  QList<int> chosen;
  std::function<void(int)> onChosen = [&](int index) {
    chosen.append(index);
    applyMenuItems(menu, menuOf("KelvraVPN — Connecting...", "Home", "Connect"), onChosen);
  };
  applyMenuItems(menu,
                 {Item{false, QStringLiteral("KelvraVPN — Disconnected"), true}, Item{true, {}, false},
                  Item{false, QStringLiteral("Connect"), true}},
                 onChosen);
  menu.actions()[2]->trigger();
  QCoreApplication::processEvents();
  EXPECT_EQ(chosen, QList<int>{2});
  ASSERT_EQ(menu.actions().size(), 6);
  EXPECT_EQ(menu.actions()[0]->text(), QStringLiteral("KelvraVPN — Connecting..."));
}

}  // namespace
}  // namespace app

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
