/*
 * Checks that applyMenuItems updates a QMenu in place. A second call with the same six-row shape
 * keeps the same action objects and only changes their text, and triggering an action reports its
 * index through the callback. A three-row menu then trims the end, and the reused second action
 * becomes a separator.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>

#include "platform/tray_facility.h"

namespace app {
namespace {

using Item = TrayFacility::MenuItem;

QList<Item> menuOf(const QString& header, const QString& duration, const QString& action) {
  // Rows 2 and 4 are disabled separators with no label.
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
  EXPECT_EQ(chosen, QList<int>{3});

  // Another shape (no information row) is rebuilt.
  applyMenuItems(menu,
                 {Item{false, QStringLiteral("KelvraVPN — Disconnected"), true}, Item{true, {}, false},
                  Item{false, QStringLiteral("Connect"), true}},
                 onChosen);
  // Going from six items to three removes the last three actions and keeps the first three.
  ASSERT_EQ(menu.actions().size(), 3);
  EXPECT_TRUE(menu.actions()[1]->isSeparator());
  menu.actions()[2]->trigger();
  EXPECT_EQ(chosen, (QList<int>{3, 2}));
}

}  // namespace
}  // namespace app

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // QMenu is a widget, so a QApplication is needed rather than a QCoreApplication.
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
