#include "platform/app_folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace app {

QString cleanFolderName(const QString& name) {
  QString cleaned = name;
  for (QChar& ch : cleaned) {
    if (QStringView(u"<>:\"/\\|?*").contains(ch)) ch = u'_';
  }
  while (!cleaned.isEmpty() && (cleaned.back().isSpace() || cleaned.back() == u'.')) cleaned.chop(1);
  return cleaned.left(255);
}

QString appDataFolder() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (base.isEmpty()) return {};
  QString path = base;
  const QString company = cleanFolderName(QCoreApplication::organizationName());
  if (!company.isEmpty()) path += u'/' + company;
  QString product = cleanFolderName(QCoreApplication::applicationName());
  if (product.isEmpty()) {
    product = cleanFolderName(QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
  }
  if (!product.isEmpty()) path += u'/' + product;
  if (!QDir().mkpath(path)) return {};
  return path;
}

QString documentsFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

}  // namespace app
