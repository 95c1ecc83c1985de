#include "platform/app_folders.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <string>

namespace app {
namespace {

struct NameCase {
  const char* name;
  QString input;
  QString expected;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class CleanFolderNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(CleanFolderNameTest, Cleans) {
  EXPECT_EQ(cleanFolderName(GetParam().input).toStdString(), GetParam().expected.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanFolderNameTest,
    ::testing::Values(NameCase{"plain", QStringLiteral("KelvraVPN"), QStringLiteral("KelvraVPN")},
                      NameCase{"reserved_characters", QStringLiteral("a<b>c:d\"e/f\\g|h?i*j"),
                               QStringLiteral("a_b_c_d_e_f_g_h_i_j")},
                      NameCase{"trailing_blanks_and_stops", QStringLiteral("Kelvra Inc. . "),
                               QStringLiteral("Kelvra Inc")},
                      NameCase{"only_stops", QStringLiteral("..."), QString()},
                      NameCase{"cut_to_255", QString(300, u'x'), QString(255, u'x')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppFolders, DataFolderIsBelowTheRedirectedBaseAndExists) {
  int argc = 1;
  char name[] = "app_folders_test";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  QStandardPaths::setTestModeEnabled(true);
  QCoreApplication::setOrganizationName(QStringLiteral("Kelvra: Labs."));
  QCoreApplication::setApplicationName(QStringLiteral("KelvraVPN"));
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  const QString folder = appDataFolder();
  EXPECT_EQ(folder, base + QStringLiteral("/Kelvra_ Labs/KelvraVPN"));
  EXPECT_TRUE(QDir(folder).exists());
  QDir(base + QStringLiteral("/Kelvra_ Labs")).removeRecursively();
}

}  // namespace
}  // namespace app
