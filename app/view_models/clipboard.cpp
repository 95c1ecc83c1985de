/*
 * Keeps the last text handed to setClipboardText in a function-local static and also puts it on
 * the system clipboard only when a QGuiApplication runs.
 */
#include "view_models/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace app {

namespace {
QString& lastText() {
  static QString text;
  return text;
}
}  // namespace

void setClipboardText(const QString& text) {
  lastText() = text;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
    QGuiApplication::clipboard()->setText(text);
  }
}

QString lastClipboardText() { return lastText(); }

}  // namespace app
