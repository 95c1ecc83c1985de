/*
 * Tests TrayService and WindowService against recording doubles, and applyMenuItems against real
 * QMenu objects. RecordingFacility writes each facility call into the shared Calls log and keeps
 * the listener callbacks, so tests can fire buttons and menu choices directly. RecordingHost
 * writes window calls into the same log, so one list shows the order of facility, window and
 * callback activity. Each fixture test starts from resetForTesting with fresh doubles installed
 * before init. main selects the offscreen platform before the QApplication exists, so widget tests
 * run without a display.
 */
#include "services/tray_service.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QCoreApplication>
#include <QStringList>
#include <QWindow>

#include "platform/tray_facility.h"
#include "platform/window_host.h"

namespace app {
namespace {

// Shared by the facility, the host and the fixture. iconLoads and trayExists steer what the
// facility reports, and tests may flip them after init to simulate a tray that goes away.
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
    // A refused registration leaves onButton and onItemChosen empty, so tests on that path must
    // not call them.
    if (!_calls.trayExists) return false;
    _calls.onButton = std::move(onButton);
    _calls.onItemChosen = std::move(onItemChosen);
    return true;
  }
  bool setIcon(const QString& path) override {
    // Only the file name is logged, so expectations do not depend on the folder the program runs
    // from.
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
  // Reads Calls live, so iconShown follows flag changes made after init.
  bool isShown() const override { return _calls.trayExists && _calls.iconLoads; }
  bool showMessage(const QString& title, const QString& text) override {
    _calls.log << QStringLiteral("message ") + title + QStringLiteral(": ") + text;
    return true;
  }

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
  // The reset drops any facility, so the doubles must be installed after it and before init. init
  // only registers with the facility present at that time.
  void SetUp() override {
    TrayService::resetForTesting();
    TrayService::setFacility(std::make_unique<RecordingFacility>(calls));
    WindowService::setHost(std::make_unique<RecordingHost>(calls.log));
  }
  void TearDown() override {
    TrayService::resetForTesting();
    // A null host makes the next WindowService call create the desktop host.
    WindowService::setHost(nullptr);
  }
  void init() {
    TrayService::init([this](const QString& action) { calls.log << QStringLiteral("action ") + action; });
  }
  // Separators become "---", so a whole menu compares as one string list.
  static QStringList labels(const QList<TrayMenuEntry>& menu) {
    QStringList out;
    for (const TrayMenuEntry& e : menu) out << (e.separator ? QStringLiteral("---") : e.label);
    return out;
  }
  Calls calls;
};

TEST_F(TrayServiceTest, InitShowsTheIconAndTheDisconnectedMenuWithoutTooltip) {
  init();
  // There is no tooltip entry, because init passes none. The menu is built once, for the
  // disconnected state.
  EXPECT_EQ(calls.log, (QStringList{"register", "icon app_icon.ico", "menu"}));
  EXPECT_EQ(labels(TrayService::currentMenu()),
            (QStringList{"KelvraVPN — Disconnected", "---", "Connect", "Show Settings", "---", "Quit"}));
  ASSERT_EQ(calls.menu.size(), 6);
  EXPECT_TRUE(calls.menu[1].separator);
  // Separators go to the facility disabled; ordinary rows such as the header stay enabled.
  EXPECT_FALSE(calls.menu[1].enabled);
  EXPECT_TRUE(calls.menu[0].enabled);
}

TEST_F(TrayServiceTest, SyncBeforeInitDoesNothing) {
  TrayService::sync({.state = TrayVpnState::connected, .tooltip = QStringLiteral("t")});
  EXPECT_TRUE(calls.log.isEmpty());
}

// Every state gets the same three rows. Only the header and the Connect/Disconnect item change,
// and only connected offers Disconnect.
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
    // sync sets the tooltip just before rebuilding the menu, so the tooltip is second to last in
    // the log.
    EXPECT_EQ(calls.log.last(), "menu");
    EXPECT_EQ(calls.log[calls.log.size() - 2], "tooltip KelvraVPN — Connected\n192.0.2.10");
  }
}

TEST_F(TrayServiceTest, ChoosingItemsRunsTheirActionsAndRowsDoNothing) {
  init();
  TrayService::sync({.state = TrayVpnState::connected, .profile = QStringLiteral("Home")});
  calls.log.clear();
  // The connected menu with a profile row is header, Home, separator, Disconnect, Show Settings,
  // separator, Quit. Of indices 0 to 6, only 3, 4 and 6 carry keys; 99 is out of range.
  for (int i = 0; i < calls.menu.size(); ++i) calls.onItemChosen(i);
  calls.onItemChosen(99);
  // Nothing runs while the menu still handles a choice.
  EXPECT_TRUE(calls.log.isEmpty());
  // processEvents runs the queued actions in the order they were chosen. Show Settings shows the
  // window before its callback.
  QCoreApplication::processEvents();
  EXPECT_EQ(calls.log, (QStringList{"action disconnect", "window show", "action showSettings",
                                    "action quit"}));
}

// The tray's own menu, as the system tray puts it up.
class MenuFacility final : public TrayFacility {
 public:
  // Button events are ignored here; only menu choices matter.
  bool registerListener(std::function<void(Button)>, std::function<void(int)> onItemChosen) override {
    _onItemChosen = std::move(onItemChosen);
    return true;
  }
  bool setIcon(const QString&) override { return true; }
  bool setToolTip(const QString&) override { return true; }
  bool setContextMenu(const QList<MenuItem>& items) override {
    // applyMenuItems reports a triggered QAction back through _onItemChosen as its index.
    applyMenuItems(menu, items, _onItemChosen);
    return true;
  }
  void popUpContextMenu() override {}
  bool isShown() const override { return true; }
  QAction* item(const QString& label) const {
    for (QAction* action : menu.actions()) {
      if (action->text() == label) return action;
    }
    return nullptr;
  }

  QMenu menu;

 private:
  std::function<void(int)> _onItemChosen;
};

// A state change that arrives between a choice and its action rebuilds the
// menu with another shape (the connected one has a duration row); the item
// the user chose is still the one that runs.
TEST_F(TrayServiceTest, TheItemChosenRunsThoughTheMenuChangesBeforeItsAction) {
  // The raw pointer stays usable while TrayService owns the facility, which lasts until TearDown
  // resets it.
  auto owned = std::make_unique<MenuFacility>();
  MenuFacility* facility = owned.get();
  TrayService::setFacility(std::move(owned));
  init();
  // The connecting menu is header, Home, address, separator, Connect, Show Settings, separator,
  // Quit. The connected one adds the duration row, pushing every later item down one place.
  const TrayService::SyncArgs connecting{.state = TrayVpnState::connecting,
                                         .address = QStringLiteral("vpn.example:443"),
                                         .profile = QStringLiteral("Home")};
  TrayService::SyncArgs connected = connecting;
  connected.state = TrayVpnState::connected;
  connected.duration = QStringLiteral("1s");
  struct Case {
    const char* label;
    QStringList ran;
  } cases[] = {{"Show Settings", {"window show", "action showSettings"}}, {"Quit", {"action quit"}},
               {"Connect", {"action connect"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TrayService::sync(connecting);
    calls.log.clear();
    QAction* action = facility->item(QString::fromLatin1(c.label));
    ASSERT_NE(action, nullptr);
    // Triggering Show Settings reports index 5 of the connecting menu. In the connected menu
    // rebuilt next, index 5 is Disconnect, so the expected log shows the key was read at choice
    // time.
    action->trigger();
    TrayService::sync(connected);
    // The queued action runs only here, after the rebuild.
    QCoreApplication::processEvents();
    EXPECT_EQ(calls.log, c.ran) << calls.log.join(u", ").toStdString();
  }
}

TEST_F(TrayServiceTest, ButtonsOpenTheMenuOrShowTheSettings) {
  init();
  calls.log.clear();
  // A left press and a right release log nothing. A right press pops up the menu, and a left
  // release shows the window and then runs showSettings.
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
  // Host calls are answered at once, with nothing queued. showSettings reaches the callback with
  // no "window show" entry.
  for (const char* method : {"connect", "disconnect", "showSettings", "quit"}) {
    const TrayService::NativeCallResult result = TrayService::_handleNativeCall(QString::fromLatin1(method));
    EXPECT_TRUE(result.success) << method;
  }
  EXPECT_EQ(calls.log, (QStringList{"action connect", "action disconnect", "action showSettings",
                                    "action quit"}));
  // An unknown method never reaches the callback; only the error fields report it.
  const TrayService::NativeCallResult other = TrayService::_handleNativeCall(QStringLiteral("reboot"));
  EXPECT_FALSE(other.success);
  EXPECT_EQ(other.errorCode, "UNKNOWN_METHOD");
  EXPECT_EQ(other.errorMessage, "Unhandled tray method: reboot");
}

TEST_F(TrayServiceTest, NoTrayOrNoIconLeavesTheProgramRunningAndSyncSilent) {
  // With the icon refused, init ends before building a menu, so no "menu" entry is logged.
  calls.iconLoads = false;
  init();
  EXPECT_EQ(calls.log, (QStringList{"register", "icon app_icon.ico"}));
  TrayService::sync({.state = TrayVpnState::connecting, .tooltip = QStringLiteral("x")});
  TrayService::resetForTesting();
  // The reset destroyed the old facility, so Calls can be cleared in place. The new facility binds
  // to the same object.
  calls = {};
  calls.trayExists = false;
  TrayService::setFacility(std::make_unique<RecordingFacility>(calls));
  init();
  // A tray that refuses the listener stops init right after registration.
  EXPECT_EQ(calls.log, (QStringList{"register"}));
  TrayService::sync({.state = TrayVpnState::connecting});
  // The actions still work through the host channel.
  EXPECT_TRUE(TrayService::_handleNativeCall(QStringLiteral("connect")).success);
  EXPECT_EQ(calls.log.last(), "action connect");
}

// Closing the window hides it only while the icon can bring it back.
TEST_F(TrayServiceTest, TheIconCountsAsShownOnlyWhileATrayHoldsIt) {
  // Before init, initialised is false and no facility is created or asked.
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
    // A shown icon needs both the tray and a loaded icon. An unloaded icon also stops init before
    // isShown would count.
    EXPECT_EQ(TrayService::iconShown(), c.shown) << c.name;
  }
  // Only the flag changes. isShown reads it live, so iconShown turns false without another init.
  calls.trayExists = false;  // the tray went away
  EXPECT_FALSE(TrayService::iconShown());
}

// A message goes to the icon only while a tray shows it.
TEST_F(TrayServiceTest, AMessageIsShownAtTheIconOnlyWhileItIsShown) {
  // Before init the facility is never asked, so no message entry is logged.
  EXPECT_FALSE(TrayService::showMessage(QStringLiteral("KelvraVPN"), QStringLiteral("before init")));
  init();
  calls.log.clear();
  EXPECT_TRUE(TrayService::showMessage(QStringLiteral("KelvraVPN"), QStringLiteral("Connection lost")));
  calls.trayExists = false;
  // Once the tray is gone, iconShown fails first and the facility's showMessage is not called, so
  // the log holds only the one message.
  EXPECT_FALSE(TrayService::showMessage(QStringLiteral("KelvraVPN"), QStringLiteral("no tray")));
  EXPECT_EQ(calls.log, (QStringList{"message KelvraVPN: Connection lost"}));
}

TEST_F(TrayServiceTest, WindowQuitGoesToTheHost) {
  WindowService::quit();
  EXPECT_EQ(calls.log, (QStringList{"window quit"}));
}

// The real system tray on a session without one (offscreen): nothing is
// shown, nothing fails.
TEST(SystemTrayFacilityTest, CopesWithoutATray) {
  // No fake is installed, so init uses the real system facility. Whatever it refuses, init marks
  // the service initialised and sync builds the menu.
  TrayService::resetForTesting();
  TrayService::init([](const QString&) {});
  TrayService::sync({.state = TrayVpnState::connected, .tooltip = QStringLiteral("t")});
  ASSERT_FALSE(TrayService::currentMenu().isEmpty());
  EXPECT_EQ(TrayService::currentMenu().first().label, "KelvraVPN — Connected");
  TrayService::resetForTesting();
  std::unique_ptr<TrayFacility> f = makeSystemTrayFacility();
  // This session has no tray, so the icon and tooltip are refused; popping up the menu must simply
  // return.
  EXPECT_FALSE(f->setIcon(QStringLiteral("/nonexistent/app_icon.ico")));
  EXPECT_FALSE(f->setToolTip(QStringLiteral("x")));
  f->popUpContextMenu();
}

using Item = TrayFacility::MenuItem;

// Six items: header, one information row, separator, action, separator, Quit. Separators are
// disabled.
QList<Item> menuOf(const QString& header, const QString& duration, const QString& action) {
  return {Item{false, header, true}, Item{false, duration, true}, Item{true, {}, false},
          Item{false, action, true}, Item{true, {}, false}, Item{false, QStringLiteral("Quit"), true}};
}

TEST(TrayMenuTest, UpdatesReuseTheActionsAndChoicesArriveAtOnce) {
  QMenu menu;
  QList<int> chosen;
  const auto onChosen = [&chosen](int index) { chosen.append(index); };
  applyMenuItems(menu, menuOf("KelvraVPN — Connected", "00:00:01", "Disconnect"), onChosen);
  const QList<QAction*> before = menu.actions();
  ASSERT_EQ(before.size(), 6);

  applyMenuItems(menu, menuOf("KelvraVPN — Connected", "00:00:02", "Disconnect"), onChosen);
  // The item count is unchanged, so applyMenuItems relabels the existing QAction objects in place.
  // A trigger still reports the item's position.
  EXPECT_EQ(menu.actions(), before);  // the same actions, not new ones
  EXPECT_EQ(menu.actions()[1]->text(), QStringLiteral("00:00:02"));
  menu.actions()[3]->trigger();
  EXPECT_EQ(chosen, QList<int>{3});

  // Another shape (no information row) keeps the actions it still needs.
  applyMenuItems(menu,
                 {Item{false, QStringLiteral("KelvraVPN — Disconnected"), true}, Item{true, {}, false},
                  Item{false, QStringLiteral("Connect"), true}},
                 onChosen);
  // Shrinking to three items keeps the first three actions and turns the second into a separator.
  // A trigger then reports the new index, 2.
  ASSERT_EQ(menu.actions().size(), 3);
  EXPECT_EQ(menu.actions(), before.mid(0, 3));
  EXPECT_TRUE(menu.actions()[1]->isSeparator());
  EXPECT_EQ(menu.actions()[2]->text(), QStringLiteral("Connect"));
  menu.actions()[2]->trigger();
  EXPECT_EQ(chosen, (QList<int>{3, 2}));
}

// A choice changes the state, and with it the menu's shape: the menu is
// updated from the choice's handling, growing ("Connect") or shrinking so
// that the chosen item itself goes ("Quit" of a connected menu).
TEST(TrayMenuTest, AChoiceThatChangesTheMenusShape) {
  // small has three items and large has six. Choice 2 is Connect in small, and choice 5 is Quit in
  // large, which is gone once the menu shrinks to three.
  const QList<Item> small = {Item{false, QStringLiteral("KelvraVPN — Disconnected"), true}, Item{true, {}, false},
                             Item{false, QStringLiteral("Connect"), true}};
  const QList<Item> large = menuOf("KelvraVPN — Connecting...", "Home", "Connect");
  struct Case {
    const char* name;
    QList<Item> before;
    int choice;
    QList<Item> after;
  } cases[] = {{"grows", small, 2, large}, {"shrinks past the chosen item", large, 5, small}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QMenu menu;
    QList<int> chosen;
    // The menu is rebuilt from inside the trigger, replacing or removing the very action that
    // fired. The choice must still be reported exactly once.
    std::function<void(int)> onChosen = [&](int index) {
      chosen.append(index);
      applyMenuItems(menu, c.after, onChosen);
    };
    applyMenuItems(menu, c.before, onChosen);
    menu.actions()[c.choice]->trigger();
    // Anything deferred by the rebuild runs here, and no second choice may follow from it.
    QCoreApplication::processEvents();
    EXPECT_EQ(chosen, QList<int>{c.choice});
    ASSERT_EQ(menu.actions().size(), c.after.size());
    EXPECT_EQ(menu.actions()[0]->text(), c.after[0].label);
  }
}

// The tray's menu as the state changes while the user has it open: every
// shape follows every other, and the open menu stays shown all along (a
// menu that is emptied on the way is unmapped, and its grabs are lost).
TEST(TrayMenuTest, AnOpenMenuStaysShownThroughEveryChangeOfShape) {
  const QList<Item> disconnected = {Item{false, QStringLiteral("KelvraVPN — Disconnected"), true},
                                    Item{true, {}, false}, Item{false, QStringLiteral("Connect"), true},
                                    Item{false, QStringLiteral("Show Settings"), true}, Item{true, {}, false},
                                    Item{false, QStringLiteral("Quit"), true}};
  // This set of steps moves between six-, eight- and nine-item menus, in both directions.
  const QList<Item> connected = menuOf("KelvraVPN — Connected", "1s", "Disconnect");
  QList<Item> connecting = disconnected;
  connecting[0].label = QStringLiteral("KelvraVPN — Connecting...");
  connecting.insert(1, Item{false, QStringLiteral("Home"), true});
  connecting.insert(2, Item{false, QStringLiteral("vpn.example:443"), true});
  struct Step {
    const char* name;
    QList<Item> items;
  } steps[] = {{"connecting, with rows", connecting}, {"connected", connected},
               {"disconnected, no rows", disconnected}, {"connected again", connected},
               {"connecting again", connecting}};

  QMenu menu;
  QList<int> chosen;
  applyMenuItems(menu, disconnected, [&chosen](int index) { chosen.append(index); });
  // An offscreen popup still gets a window, whose visibleChanged signal counts any hide the
  // updates cause.
  menu.popup(QPoint(10, 10));
  ASSERT_TRUE(menu.isVisible());
  ASSERT_NE(menu.windowHandle(), nullptr);
  int hidden = 0;
  QObject::connect(menu.windowHandle(), &QWindow::visibleChanged, &menu, [&hidden](bool visible) {
    if (!visible) ++hidden;
  });
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Each step reapplies the items over the open menu, and every action must then match its
    // item's kind and label.
    applyMenuItems(menu, step.items, [&chosen](int index) { chosen.append(index); });
    QCoreApplication::processEvents();
    EXPECT_EQ(hidden, 0) << "the open menu was hidden by the update";
    EXPECT_TRUE(menu.isVisible());
    const QList<QAction*> actions = menu.actions();
    ASSERT_EQ(actions.size(), step.items.size());
    for (qsizetype i = 0; i < actions.size(); ++i) {
      EXPECT_EQ(actions[i]->isSeparator(), step.items[i].separator) << i;
      if (!step.items[i].separator) {
        EXPECT_EQ(actions[i]->text(), step.items[i].label) << i;
      }
    }
  }
  // The last item is chosen as what it is now.
  menu.actions().last()->trigger();
  // The last step is the eight-item connecting menu, so Quit reports index 7.
  EXPECT_EQ(chosen, QList<int>{static_cast<int>(connecting.size() - 1)});
}

}  // namespace
}  // namespace app

int main(int argc, char** argv) {
  // This must be set before QApplication is constructed, since the platform plugin is chosen then.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
