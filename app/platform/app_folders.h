#pragma once

// The per-user folders the program keeps its files in. Tests redirect them
// with QStandardPaths::setTestModeEnabled or give the stores a folder of
// their own.

#include <QString>

namespace app {

// The base data folder, then the organization name and then the application
// name of QCoreApplication, each cleaned by cleanFolderName; an empty
// organization name leaves out that level, an empty application name is
// replaced by the program's file name without its extension. Created when
// missing; empty when it cannot be created.
QString appDataFolder();

// The user's Documents folder (log file and log exports).
QString documentsFolder();

// A folder name made safe: each of < > : " / \ | ? * becomes '_', trailing
// white space and full stops are removed, and the result is cut to 255
// characters.
QString cleanFolderName(const QString& name);

}  // namespace app
