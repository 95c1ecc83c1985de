// The program's command line, run for real: --help and --version answer
// without a display and without starting, a refused option says which and
// ends with 2, and the options of a start still start it.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace app {
namespace {

// The result of one run. exitCode stays -1 when the process did not start, did not end within the
// wait, or crashed, so any case expecting 0 or 2 fails then.
struct ProgramRun {
  int exitCode = -1;
  QString out;
  QString err;
  // True when the lock file exists in the data folder after the run, which the test treats as
  // proof of a start.
  bool instanceLockTaken = false;
  // Set when the data folder exists or the runtime folder is not empty.
  bool foldersTouched = false;
};

// Runs the program in a home of its own, without a display unless the
// arguments bring one.
ProgramRun runProgram(const QString& program, const QStringList& arguments) {
  // The temporary home is deleted when the function returns, so every file check must come before
  // the return.
  QTemporaryDir home;
  const QString runtime = home.filePath(QStringLiteral("run"));
  // The runtime folder is then limited to its owner (0700), the mode XDG_RUNTIME_DIR is expected
  // to have.
  EXPECT_TRUE(QDir().mkpath(runtime));
  ::chmod(QFile::encodeName(runtime).constData(), 0700);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // With these removed, the child has no display unless an argument names a platform, and finds
  // libraries without LD_LIBRARY_PATH.
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "LD_LIBRARY_PATH"}) {
    environment.remove(QString::fromLatin1(name));
  }
  // Every folder the program could create lands inside the temporary home, where the checks below
  // look.
  environment.insert(QStringLiteral("HOME"), home.path());
  environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
  environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
  environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
  QProcess process;
  process.setProcessEnvironment(environment);
  process.start(program, arguments);
  ProgramRun run;
  // A process that fails to start returns the default run, with exitCode -1 and empty output.
  if (!process.waitForStarted(10000)) return run;
  // A run still going after 30 seconds is killed and reported as not ended, with -1.
  if (!process.waitForFinished(30000)) {
    process.kill();
    process.waitForFinished(5000);
    return run;
  }
  // A crash counts as -1 instead of whatever exitCode reports.
  run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
  run.err = QString::fromLocal8Bit(process.readAllStandardError());
  // A start takes the instance lock in its data folder first; what ends
  // before it makes neither that folder nor anything in the runtime folder.
  run.instanceLockTaken = QFileInfo::exists(home.filePath(QStringLiteral("data/KelvraVPN/kelvravpn.lock")));
  // The run counts as having touched folders when the data folder exists or the runtime folder
  // holds anything.
  run.foldersTouched = QFileInfo::exists(home.filePath(QStringLiteral("data"))) || !QDir(runtime).isEmpty();
  return run;
}

// What a start logs once it is past the instance check.
const QRegularExpression kStarted(QStringLiteral("provisioning settings"));

// (?s) lets .* cross lines. The pattern requires the usage line and then the four options in this
// order, each indented by two spaces, followed by the Arguments section. \S* admits any path
// before app.
const QString kHelpPattern = QStringLiteral(
    "(?s)^Usage: \\S*app \\[options\\] \\[link\\]\\n.*"
    "\\n  -h, --help .*\\n  -v, --version .*\\n  --headless .*\\n  --quit-after-start .*"
    "\\nArguments:\\n  link +An xxkelvra: link");
// Exactly two lines ending in a newline: the version line, then the engine library with a
// three-part version number.
const QString kVersionPattern =
    QStringLiteral("^KelvraVPN 1\\.3\\.3\\nengine library libvarnel\\.so [0-9]+\\.[0-9]+\\.[0-9]+\\n$");

TEST(CommandLineTest, AnswersOrRefusesWithoutStartingAndStartsOnItsOptions) {
  struct Case {
    const char* name;
    QStringList arguments;
    int exitCode;
    // A null pattern means the output is not checked.
    QString out;  // a pattern of the whole standard output
    // Searched anywhere unless the pattern is anchored with ^ or $.
    QString err;  // a pattern the error output must match
    bool starts;
  } cases[] = {
      {"help", {QStringLiteral("--help")}, 0, kHelpPattern, QStringLiteral("^$"), false},
      {"short help", {QStringLiteral("-h")}, 0, kHelpPattern, QStringLiteral("^$"), false},
      {"help among the options of a start",
       {QStringLiteral("--headless"), QStringLiteral("xxkelvra://payload"), QStringLiteral("--help")},
       0, kHelpPattern, QStringLiteral("^$"), false},
      {"version", {QStringLiteral("--version")}, 0, kVersionPattern, QStringLiteral("^$"), false},
      {"short version", {QStringLiteral("-v")}, 0, kVersionPattern, QStringLiteral("^$"), false},
      {"unknown option", {QStringLiteral("--bogus")}, 2, QStringLiteral("^$"),
       QStringLiteral("^app: Unknown option 'bogus'\\.\\nRun app --help for the options\\.\\n$"), false},
      {"unknown option among the options of a start",
       {QStringLiteral("--headless"), QStringLiteral("-x"), QStringLiteral("xxkelvra://payload")}, 2,
       QStringLiteral("^$"), QStringLiteral("^app: Unknown option 'x'\\."), false},
      {"unknown option beside help", {QStringLiteral("--help"), QStringLiteral("--bogus")}, 2, QStringLiteral("^$"),
       QStringLiteral("Unknown option 'bogus'"), false},
      {"a value for a flag", {QStringLiteral("--headless=yes")}, 2, QStringLiteral("^$"),
       QStringLiteral("Unexpected value after '--headless'"), false},
      {"a Qt option without its value", {QStringLiteral("-platform")}, 2, QStringLiteral("^$"),
       QStringLiteral("Missing value after '-platform'"), false},
      {"no display", {}, 2, QStringLiteral("^$"), QStringLiteral("^no display available .*--headless"), false},
      {"headless start with a link",
       {QStringLiteral("--headless"), QStringLiteral("--quit-after-start"), QStringLiteral("xxkelvra://payload")}, 0,
       QString(), kStarted.pattern(), true},
      {"headless start with Qt's options and other arguments",
       {QStringLiteral("-reverse"), QStringLiteral("-qwindowtitle"), QStringLiteral("a title"),
        QStringLiteral("--headless"), QStringLiteral("/"), QStringLiteral("--quit-after-start")},
       0, QString(), kStarted.pattern(), true},
      {"a start on the platform named by Qt's option, without a display",
       {QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("--quit-after-start")}, 0, QString(),
       kStarted.pattern(), true},
      {"a link after the end of the options",
       {QStringLiteral("--headless"), QStringLiteral("--quit-after-start"), QStringLiteral("--"),
        QStringLiteral("xxkelvra://payload")}, 0,
       QString(), kStarted.pattern(), true},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh home, so a lock or folders left by one case cannot change the next.
    const ProgramRun run = runProgram(QStringLiteral(VARNEL_PROGRAM), c.arguments);
    // The full output of both streams is attached to every failure message for this case.
    const std::string seen = "out: " + run.out.toStdString() + "\nerr: " + run.err.toStdString();
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << seen;
    // A null pattern (the start cases) skips the output check; "^$" instead requires empty output.
    if (!c.out.isNull()) {
      EXPECT_TRUE(QRegularExpression(c.out).match(run.out).hasMatch()) << c.name << "\n" << seen;
    }
    EXPECT_TRUE(QRegularExpression(c.err).match(run.err).hasMatch()) << c.name << "\n" << seen;
    // Both checks use starts: a start must leave the lock file and the folders, and a case that
    // answers or refuses must leave neither.
    EXPECT_EQ(run.instanceLockTaken, c.starts) << c.name << "\n" << seen;
    EXPECT_EQ(run.foldersTouched, c.starts) << c.name << "\n" << seen;
    if (!c.starts) {
      // Without a start, neither stream may contain the line a start logs.
      EXPECT_FALSE(kStarted.match(run.out + run.err).hasMatch()) << c.name << "\n" << seen;
    }
  }
}

// Without the engine library beside it or on the system's search, --version
// says why in the engine's line and still ends with 0.
TEST(CommandLineTest, VersionSaysWhyTheEngineLibraryIsMissing) {
  // The copy sits alone in a temporary folder, and runProgram removes LD_LIBRARY_PATH, so the
  // engine library is not found beside it or through that variable.
  QTemporaryDir folder;
  const QString program = folder.filePath(QStringLiteral("app"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(VARNEL_PROGRAM), program));
  const ProgramRun run = runProgram(program, {QStringLiteral("--version")});
  EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^KelvraVPN 1\\.3\\.3\\nengine library libvarnel\\.so: not loaded "
                                                "\\(Failed to load dynamic library 'libvarnel\\.so': .+\\)\\n$"))
                  .match(run.out)
                  .hasMatch())
      << run.out.toStdString();
  // Even when the library fails to load, --version creates no folders.
  EXPECT_FALSE(run.foldersTouched);
}

}  // namespace
}  // namespace app
